// Registration of the module-level functions of the utils submodule.
#pragma once

#include "py_bindings/frame.hpp"

namespace mv::py {

struct FunctionRegistration {
    explicit FunctionRegistration(PyMethodDef* def);
};

const char* exception_name(ExcClass cls);

}  // namespace mv::py
