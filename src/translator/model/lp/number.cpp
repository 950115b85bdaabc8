/*
 * Turns doubles into plain decimal text and back. Writing takes the shortest scientific digits
 * from std::to_chars and places the point by hand in the caller's buffer; the string and size
 * variants run the same code on a local buffer. Reading starts in parse_float, which handles the
 * sign and the words for infinity and NaN, and passes the rest to parse_unsigned_decimal. That one
 * checks the grammar first, then converts by one division, by std::from_chars, or, when the value
 * is out of range, by choosing infinity or zero itself.
 */
#include "translator/model/lp/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace mv::lp {

namespace {

// The second argument must already be lower case: only a is folded, and only its ASCII letters.
bool ieq(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// No terminating NUL is written, so callers must use the returned length. The room in buf is not
// checked; kNumberTextMax bytes are expected.
size_t number_text(double x, char* buf) {
    if (std::isnan(x)) {
        std::memcpy(buf, "NaN", 3);
        return 3;
    }
    if (std::isinf(x)) {
        if (x < 0) {
            std::memcpy(buf, "-inf", 4);
            return 4;
        }
        std::memcpy(buf, "inf", 3);
        return 3;
    }
    // Shortest digits in scientific form: "d[.ddd]e[+-]xx".
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(x), std::chars_format::scientific);
    char digits[24];
    int len = 0;
    const char* p = sci;
    while (p < res.ptr && *p != 'e') {
        if (*p != '.') digits[len++] = *p;
        ++p;
    }
    int exp = 0;
    if (p < res.ptr) {
        ++p;
        bool neg = *p == '-';
        // std::from_chars accepts no leading plus, so the sign is stepped over here and applied
        // afterwards.
        if (*p == '+' || *p == '-') ++p;
        std::from_chars(p, res.ptr, exp);
        if (neg) exp = -exp;
    }
    char* o = buf;
    if (std::signbit(x)) *o++ = '-';
    if (exp >= 0) {
        const int int_len = exp + 1;
        // No digit falls right of the point: 1500 is 1.5e+03, digits 15 and int_len 4, so two
        // zeros are added. 2.5 has int_len 1 and takes the other branch.
        if (len <= int_len) {
            std::memcpy(o, digits, len);
            o += len;
            std::memset(o, '0', int_len - len);
            o += int_len - len;
        } else {
            std::memcpy(o, digits, int_len);
            o += int_len;
            *o++ = '.';
            std::memcpy(o, digits + int_len, len - int_len);
            o += len - int_len;
        }
    } else {
        *o++ = '0';
        *o++ = '.';
        // 0.00025 is 2.5e-04, so three zeros follow the point before the digits 25.
        const int zeros = -exp - 1;
        std::memset(o, '0', zeros);
        o += zeros;
        std::memcpy(o, digits, len);
        o += len;
    }
    return static_cast<size_t>(o - buf);
}

std::string number_text(double x) {
    char buf[kNumberTextMax];
    return std::string(buf, number_text(x, buf));
}

size_t number_text_size(double x) {
    char buf[kNumberTextMax];
    return number_text(x, buf);
}

std::optional<double> parse_unsigned_decimal(std::string_view s) {
    // Grammar: digits [ "." digits ] with a digit on some side, then an
    // optional exponent.
    size_t i = 0, n = s.size();
    size_t int_digits = 0, frac_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++int_digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    bool exp_neg = false;
    size_t exp_start = n;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) exp_neg = s[i++] == '-';
        exp_start = i;
        if (i == n || !is_digit(s[i])) return std::nullopt;
        while (i < n && is_digit(s[i])) ++i;
    }
    if (i != n) return std::nullopt;
    // exp_start still equals n only when there is no exponent, since an exponent needs a digit.
    // For 2.50, w is 250 and frac_digits 2, giving 250 / 100.
    if (exp_start == n && int_digits + frac_digits <= 15 && frac_digits <= 22) {
        // Up to 15 digits are an exact integer and 10^k (k <= 22) an exact
        // power: the one rounded division is the correctly rounded value.
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        uint64_t w = 0;
        for (size_t k = 0; k < n; ++k)
            if (s[k] != '.') w = w * 10 + static_cast<uint64_t>(s[k] - '0');
        return static_cast<double>(w) / kPow10[frac_digits];
    }
    double v = 0.0;
    auto r = std::from_chars(s.data(), s.data() + n, v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == s.data() + n) return v;
    if (r.ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range: overflow when the leading digit sits far above the
    // point, underflow otherwise.
    long long e10 = 0;
    {
        // position of the first non-zero digit relative to the point
        size_t k = 0;
        // pos ends up such that the digits read as 0.d... times ten to the pos: 12 gives 2, 0.001
        // gives -2.
        long long pos = static_cast<long long>(int_digits);
        bool found = false;
        for (; k < n && s[k] != 'e' && s[k] != 'E'; ++k) {
            if (s[k] == '.') continue;
            if (s[k] != '0') {
                found = true;
                break;
            }
            --pos;
        }
        // With only zero digits the value is zero whatever the exponent.
        if (!found) return 0.0;
        e10 = pos;
    }
    long long ex = 0;
    for (size_t k = exp_start; k < n; ++k) {
        ex = ex * 10 + (s[k] - '0');
        // Stopping here keeps a very long exponent from overflowing ex.
        if (ex > 100000) break;
    }
    e10 += exp_neg ? -ex : ex;
    return e10 > 0 ? HUGE_VAL : 0.0;
}

std::optional<double> parse_float(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool neg = false;
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    double v;
    if (ieq(body, "inf") || ieq(body, "infinity")) {
        v = HUGE_VAL;
    } else if (ieq(body, "nan")) {
        v = std::nan("");
    } else {
        if (body.empty() || !(is_digit(body[0]) || body[0] == '.')) return std::nullopt;
        auto d = parse_unsigned_decimal(body);
        if (!d) return std::nullopt;
        v = *d;
    }
    // Negating last makes "-0" a negative zero and "-inf" negative infinity.
    return neg ? -v : v;
}

}  // namespace mv::lp
