// The environment that the expression and constraint targets decode onto:
// every variable type and one removed slot.
#pragma once

#include "core/environment/environment.hpp"

namespace fuzz {

inline const mv::SharedEnvironment& target_environment() {
    static const mv::SharedEnvironment env = [] {
        mv::SharedEnvironment e = mv::new_environment();
        const char* names[] = {"b", "s", "i", "r", "gone", "j"};
        mv::Vtype types[] = {mv::Vtype::Binary, mv::Vtype::Spin, mv::Vtype::Integer,
                             mv::Vtype::Real,   mv::Vtype::Binary, mv::Vtype::Integer};
        for (int k = 0; k < 6; ++k) mv::add_variable(e, names[k], types[k], std::nullopt).unwrap();
        mv::remove_variable(e, mv::VariableRef{e, 4});
        return e;
    }();
    return env;
}

}  // namespace fuzz
