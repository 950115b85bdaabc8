// Debug and display texts of records and values: a plain one-line form and a
// pretty form that puts every field on its own line, indented by four blanks
// per level.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mv::dbg {

// "1.0", "0.5", "1e16", "1.5e-5", "NaN", "inf", "-0.0"
std::string float_debug(double x);
// "1", "0.5", "0.0000001", "100000000000000000000", "-0"
std::string float_display(double x);
// A double-quoted string with escapes: \t \r \n \0 \\ \" and \u{...} for
// grapheme extenders and control, format, surrogate, private, unassigned and
// separator characters (the ASCII space excepted).
std::string str_debug(std::string_view s);

// Nested values are rendered first (with the same Fmt) and passed in as text.
struct Fmt {
    bool pretty = false;

    std::string record(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields) const;
    std::string tuple(std::string_view name, const std::vector<std::string>& fields) const;
    std::string list(const std::vector<std::string>& elems) const;
    std::string map(const std::vector<std::pair<std::string, std::string>>& entries) const;
    std::string some(std::string v) const { return tuple("Some", {std::move(v)}); }
};

inline constexpr Fmt kPlain{false};
inline constexpr Fmt kPretty{true};

}  // namespace mv::dbg
