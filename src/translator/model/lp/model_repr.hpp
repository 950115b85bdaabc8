// The repr() text of a model: its objective through the LP expression tree.
#pragma once

#include <string>

#include "core/model/model.hpp"

namespace mv::lp {

// "Model(name=..., sense=Minimize, objective=..., constraints=[...])"; the
// caller holds the model's lock.
std::string model_repr_text(const Model& m);

}  // namespace mv::lp
