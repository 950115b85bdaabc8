// LpTranslator: LP text or files into models, models into LP text or files.
#include <string>

#include "py_bindings/frame.hpp"
#include "py_bindings/py_model.hpp"
#include "translator/model/lp/reader.hpp"
#include "translator/model/lp/writer.hpp"

namespace mv::py {

namespace {

const ArgSpec to_zeltik_spec{"LpTranslator", "to_zeltik", {"file"}, 1};
// The closing number counts the required arguments: model must be given, while filepath may be
// left out and then arrives as a null pointer.
const ArgSpec from_zeltik_spec{"LpTranslator", "from_zeltik", {"model", "filepath"}, 1};

// Sorts the argument into a str or a path first, since the two are treated differently: a path is
// read as a file without question, a str may be the LP text itself.
Result<PyRef> lp_to_zeltik(PyObject*, Args args) {
    PyObject* a[1] = {};
    MV_TRY(parse_args(to_zeltik_spec, args, a));
    // A str is read where it lies (the argument outlives the call).
    std::string_view str;
    // Holds the path, not LP text, when the argument is a path object; is_path tells which of the
    // two variables is in use.
    std::string text;
    bool is_path = false;
    if (PyUnicode_Check(a[0])) {
        str = MV_TRY(extract_str_view(a[0]));
    } else {
        auto path = extract_path_arg(a[0]);
        if (!path.ok()) {
            // An interruption is handed on before the error is cleared. Any other failure is
            // replaced by one message that names both accepted kinds of argument.
            if (is_stop(path.error())) return std::move(path).error();
            PyErr_Clear();
            return err::type_error("file must be either a Path object or the LP String");
        }
        text = std::move(path).value();
        is_path = true;
    }
    return call_guarded([&]() -> Result<PyRef> {
        // Ends up holding the file's contents, or empty when str is itself the text. An existing
        // "model.lp" given as a str is read here; a str with a line break stays text.
        std::optional<std::string> file =
            is_path ? std::optional<std::string>(MV_TRY(lp::read_lp_file(text))) : MV_TRY(lp::lp_file_named_by(str));
        // File contents are moved into the reader, which can then own them; text from the argument
        // is parsed where it lies, without a copy.
        Model m = MV_TRY(file ? lp::read_lp_model_owned(std::move(*file)) : lp::read_lp_model(str));
        return create_model_object(new_model_value(std::move(m)));
    });
}

Result<PyRef> lp_from_zeltik(PyObject*, Args args) {
    PyObject* a[2] = {};
    MV_TRY(parse_args(from_zeltik_spec, args, a));
    auto me = MV_TRY(label(extract_model_ref(a[0]), "model"));
    std::optional<std::string> path;
    // None counts as left out, so both forms return the text.
    if (a[1] && a[1] != Py_None) path = MV_TRY(label(extract_path_arg(a[1]), "filepath"));
    return call_guarded([&]() -> Result<PyRef> {
        // The read lock lasts for the whole call, so the output describes a single state of the
        // model.
        auto out = MV_TRY(lp::model_to_lp(*me->model.lock_read(), path));
        // No text comes back when the model went to a file, and Python then gets None.
        if (!out) return PyRef::none();
        return to_py(*out);
    });
}

// --- docs

constexpr const char* kLpTranslatorClassDoc = R"doc(Utility class for converting between LP files and symbolic models.

``to_zeltik`` reads a model from an LP file or text; ``from_zeltik`` writes a model as
LP text or into an LP file.

Examples
--------
>>> import morvane as mv
>>> model = mv.translator.LpTranslator.to_zeltik("model.lp"))doc";
constexpr const char* kToZeltikDoc =
    "Convert an LP file into a symbolic `Model`.\n\n"
    "Parameters\n----------\nfile : str or os.PathLike\n"
    "    The LP text, or the path of an LP file. A str holding a line break is LP\n"
    "    text; any other str names a regular file to read when one exists, and is\n"
    "    LP text otherwise. A path object is always read as a file.\n\n"
    "Returns\n-------\nModel\n    A new model on an environment of its own.\n\n"
    "Raises\n------\nTypeError\n    If `file` is neither a str nor a path.\n"
    "TranslationError\n    If the file cannot be read or the text is not valid LP.";
constexpr const char* kFromZeltikDoc =
    "Convert a symbolic model to an LP file representation.\n\n"
    "Parameters\n----------\nmodel : Model\n    The model to write.\n"
    "filepath : str or os.PathLike, optional\n"
    "    The file to write (created or truncated). The text is returned when it is\n    None.\n\n"
    "Returns\n-------\nstr or None\n    The LP text when no path is given, otherwise None.\n\n"
    "Raises\n------\nTranslationError\n"
    "    If the model cannot be written as LP (higher-order terms, spin variables,\n"
    "    names or values LP text cannot carry) or the file cannot be written.";

// No value type is set with ClassMembers::of, unlike in classes whose objects carry data: both
// methods are static and ignore their self argument.
ClassMembers lp_translator_members() {
    ClassMembers m;
    m.methods = {
        static_method<lp_to_zeltik>(to_zeltik_spec, kToZeltikDoc),
        static_method<lp_from_zeltik>(from_zeltik_spec, kFromZeltikDoc),
    };
    return m;
}

ClassRegistration reg(ClassId::LpTranslator, {.doc = kLpTranslatorClassDoc}, lp_translator_members);

}  // namespace

}  // namespace mv::py
