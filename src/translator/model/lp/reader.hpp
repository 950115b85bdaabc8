// The LP reader: LP text (or an LP file) into a new Model on a fresh
// environment of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "utils/result.hpp"

namespace mv::lp {

// Failures are translation errors (err::translation); the read keeps nothing.
Result<Model> read_lp_model(std::string_view text);
// The same for a text the read may consume: the pages it has read for the
// last time go back to the system as it moves on.
Result<Model> read_lp_model_owned(std::string text);

// The whole file as UTF-8 text. Only a regular file is read; failures are
// translation errors "couldn't open {path}: {reason}" and
// "couldn't read {path}: {reason}".
Result<std::string> read_lp_file(const std::string& path);

// The file a str argument names: a str with a line break or NUL is LP text
// (none); otherwise a regular file of that name is read; any other str is LP
// text (none).
Result<std::optional<std::string>> lp_file_named_by(std::string_view s);
// The LP text a str argument stands for: the file it names, or itself.
Result<std::string> lp_text_from_str(std::string s);

// Helpers shared with the writer.
// A word LP readers take for a section or bound keyword, or for a number,
// in any case: never a variable name.
bool is_lp_keyword(std::string_view word);
bool is_unicode_space(char32_t c);
std::string_view trim_unicode(std::string_view s);
bool valid_utf8(std::string_view s);
// The system's text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace mv::lp
