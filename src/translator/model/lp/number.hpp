// Number texts of LP text: the shortest positional decimal of a double, and
// the two number grammars the reader accepts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mv::lp {

// Room for any number text: 309 integer digits of the largest double, or
// "0." and 323 zeros before the digits of the smallest, plus a sign.
inline constexpr size_t kNumberTextMax = 400;

// Shortest digits that read back as x, positional, no exponent: "3", "-2",
// "2.5", "0.0000001"; "NaN", "inf", "-inf", "-0". Returns the length written.
size_t number_text(double x, char* buf);
std::string number_text(double x);
size_t number_text_size(double x);

// The float syntax of right-hand sides and bound values: an optional sign,
// then digits with at most one "." (digits on at least one side), an optional
// exponent, or "inf", "infinity", "nan" in any case. Overflow gives
// infinity. Anything else is none.
std::optional<double> parse_float(std::string_view s);

// An unsigned decimal literal already checked by the scanner: digits with at
// most one "." and an optional exponent. None when the text does not convert.
std::optional<double> parse_unsigned_decimal(std::string_view s);

}  // namespace mv::lp
