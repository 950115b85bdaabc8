// Classes whose own file is not written yet: their docs, so that their type
// objects exist. A class's file takes its row from here when it is built.
#include "py_bindings/frame.hpp"

namespace mv::py {

namespace {

ClassRegistration value_source_reg(ClassId::ValueSource, ClassDoc{});

}  // namespace

}  // namespace mv::py
