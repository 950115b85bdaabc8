// The binding frame: class registry and type objects, instance layout with
// borrow flags, argument parsing, extraction of plain values, entry routines
// and the raising of errors.
//
// A class file reads like a table. See py_vtype.cpp for a complete example:
//
//   static Result<PyRef> env_get_variable(PyObject* self, Args args) {
//       static const ArgSpec spec{"Environment", "get_variable", {"name"}, 1};
//       PyObject* a[1];
//       MV_TRY(parse_args(spec, args, a));
//       auto me = MV_TRY(borrow_ref<EnvValue>(self, ClassId::Environment));
//       auto name = MV_TRY(label(extract_str(a[0]), "name"));
//       return call_guarded([&]() -> Result<PyRef> { ... });
//   }
//   ...
//   ClassMembers environment_members() {
//       ClassMembers m = ClassMembers::of<EnvValue>();
//       m.methods = {method<env_get_variable>("get_variable"), ...};
//       m.slots = {slot<Py_tp_new, env_new>(), ...};
//       return m;
//   }
//   ClassRegistration reg(ClassId::Environment, {.text_signature = "Environment()", .doc = "..."},
//                         environment_members);
//
// A new class is one MV_CLASS row in classes.def plus its own file.
#pragma once

#include "py_bindings/frame_classes.hpp"
#include "py_bindings/frame_errors.hpp"
#include "py_bindings/frame_args.hpp"
#include "py_bindings/frame_cells.hpp"
#include "py_bindings/frame_entry.hpp"
#include "py_bindings/frame_extract.hpp"
#include "py_bindings/frame_to_py.hpp"
#include "py_bindings/frame_enums.hpp"

#include "utils/panic.hpp"
