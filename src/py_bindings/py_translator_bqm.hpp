// What BqmTranslator and QuboTranslator share: a model's BQM arrays and the
// errors of from_zeltik.
#pragma once

#include <string>

#include "py_bindings/py_model.hpp"
#include "translator/model/matrix_translator.hpp"

namespace mv::py {

// The BQM arrays of a model; the model is released before this returns, so
// before any Python code runs.
inline Result<BqmArrays> locked_bqm_arrays(const Borrow<ModelValue>& model) {
    auto g = model->model.lock_read();
    return model_to_bqm_arrays(*g);
}

// The doc of a from_zeltik: its summary, then the errors both raise.
inline std::string from_zeltik_doc(const char* summary) {
    return std::string(summary) + "\n\n" + R"doc(Raises
------
ModelNotQuadraticError
    If the objective has higher-order terms.
ModelNotUnconstrainedError
    If the model has constraints.
ModelSenseNotMinimizeError
    If the model maximizes.
ModelVtypeError
    If the variables are not all binary or all spin.)doc";
}

}  // namespace mv::py
