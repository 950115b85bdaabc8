/*
 * Renders doubles, strings and nested records as text. Finite numbers go through decompose, which
 * yields digits and an exponent; positional and exponential then place the sign, point and zeros,
 * with float_debug choosing between them by magnitude. The Fmt methods answer empty input
 * themselves and otherwise hand their delimiters to delimited, which computes the output size
 * first and then writes a one-line or an indented form. Nested values arrive as finished text, so
 * deeper indentation comes from PadWriter indenting their lines again at every enclosing level.
 */
#include "utils/debug_fmt.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace mv::dbg {

namespace {

// Shortest round-trip digits of a finite |x|: digits without point and the
// decimal exponent of the first digit. Zero gives "0" and 0.
struct Decimal {
    char digits[32];
    int len = 0;
    int exp = 0;
};

// Takes the digits from the scientific form of std::to_chars. 0.00015 prints as "1.5e-04", which
// gives digits "15", len 2 and exp -4. The sign of x is dropped here, so callers must write it
// themselves; NaN and infinity must be filtered out first by special.
Decimal decompose(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    // "d[.ddd]e[+-]xx"
    Decimal d;
    const char* p = buf;
    const char* end = res.ptr;
    while (p < end && *p != 'e') {
        if (*p != '.') d.digits[d.len++] = *p;
        ++p;
    }
    if (p < end) ++p;  // 'e'
    bool neg = false;
    // std::from_chars rejects a leading plus sign, so the sign is consumed by hand and applied
    // afterwards.
    if (p < end && (*p == '+' || *p == '-')) neg = (*p++ == '-');
    int e = 0;
    std::from_chars(p, end, e);
    d.exp = neg ? -e : e;
    return d;
}

// Returns true when x is NaN or infinite and out holds the complete text; on false out is
// untouched and x is fit for decompose.
bool special(double x, std::string& out) {
    if (std::isnan(x)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(x)) {
        out = x < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// Positional digits; `fraction` forces ".0" on integral values.
std::string positional(double x, bool fraction) {
    Decimal d = decompose(x);
    // signbit rather than x < 0, so that negative zero keeps its minus sign.
    const bool neg = std::signbit(x);
    std::string out;
    if (d.exp >= 0) {
        // Digits that belong before the point. 12.5 has digits "125" and exp 1, so int_len is 2
        // and one digit is left for the fraction.
        const int int_len = d.exp + 1;
        const int frac_len = d.len > int_len ? d.len - int_len : 0;
        out.reserve(neg + int_len + (frac_len ? frac_len + 1 : fraction ? 2 : 0));
        if (neg) out += '-';
        if (d.len <= int_len) {
            out.append(d.digits, d.len);
            // Fills up to the decimal point when the digits run out early: 1500 has digits "15"
            // and exp 3, so two zeros follow.
            out.append(int_len - d.len, '0');
            if (fraction) out += ".0";
        } else {
            out.append(d.digits, int_len);
            out += '.';
            out.append(d.digits + int_len, frac_len);
        }
    } else {
        // Zeros between the point and the first digit: 0.05 has exp -2, hence one zero and "0.05".
        const int zeros = -d.exp - 1;
        out.reserve(neg + 2 + zeros + d.len);
        if (neg) out += '-';
        out += "0.";
        out.append(zeros, '0');
        out.append(d.digits, d.len);
    }
    return out;
}

// A single digit gets no point, so 1e16 stays "1e16" while 0.000015 becomes "1.5e-5";
// std::to_string writes the exponent without a plus sign or padding zeros.
std::string exponential(double x) {
    Decimal d = decompose(x);
    std::string out;
    if (std::signbit(x)) out += '-';
    out += d.digits[0];
    if (d.len > 1) {
        out += '.';
        out.append(d.digits + 1, d.len - 1);
    }
    out += 'e';
    out += std::to_string(d.exp);
    return out;
}

bool needs_unicode_escape(UChar32 c) {
    // Tested apart from the categories below because combining marks are not among them, yet would
    // visually merge with the character before them.
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
    constexpr uint32_t kEscapedCategories = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK |
                                            U_GC_CN_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
    return (U_MASK(u_charType(c)) & kEscapedCategories) != 0;
}

void append_unicode_escape(std::string& out, uint32_t c) {
    char hex[8];
    auto res = std::to_chars(hex, hex + sizeof hex, c, 16);
    out += "\\u{";
    out.append(hex, res.ptr);
    out += '}';
}

// The indenting writer: four blanks before every line that a piece begins.
struct PadWriter {
    std::string& out;
    bool on_newline = true;

    void write(std::string_view s) {
        while (!s.empty()) {
            // Indentation is written only when more text follows, so the line feed that ends an
            // item leaves no trailing blanks. Because on_newline lasts between calls, a key, its
            // ": " and the value share one indented line.
            if (on_newline) out.append(4, ' ');
            size_t nl = s.find('\n');
            size_t n = nl == std::string_view::npos ? s.size() : nl + 1;
            out.append(s.data(), n);
            on_newline = nl != std::string_view::npos;
            s.remove_prefix(n);
        }
    }
};

// Extra bytes that padding adds to a piece ending in a line feed.
size_t pad_extra(std::string_view s) {
    size_t n = 0;
    for (char ch : s) n += ch == '\n';
    return 4 * n;
}

}  // namespace

std::string float_debug(double x) {
    std::string out;
    if (special(x, out)) return out;
    const double a = std::fabs(x);
    // Zero is admitted by name since it lies below the 1e-4 limit. The upper limit is exclusive:
    // 1e15 is written out in full, 1e16 goes to exponential.
    if (a == 0.0 || (a >= 1e-4 && a < 1e16)) return positional(x, true);
    return exponential(x);
}

std::string float_display(double x) {
    std::string out;
    if (special(x, out)) return out;
    return positional(x, false);
}

std::string str_debug(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < len) {
        const uint8_t b = p[i];
        // Printable ASCII is settled here without decoding. This is also why the ASCII space is
        // never escaped, although its category is in the mask of needs_unicode_escape.
        if (b >= 0x20 && b < 0x7f) {
            if (b == '"' || b == '\\') out += '\\';
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        switch (b) {
            case '\t': out += "\\t"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\0': out += "\\0"; ++i; continue;
            default: break;
        }
        // U8_NEXT moves i past the sequence it reads, so the start is kept to copy the original
        // bytes unchanged below. On ill-formed input it sets c negative and still advances, which
        // lets the loop finish.
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) {
            // Not UTF-8: write the replacement character.
            out += "\xEF\xBF\xBD";
        } else if (needs_unicode_escape(c)) {
            append_unicode_escape(out, static_cast<uint32_t>(c));
        } else {
            out.append(s.data() + start, static_cast<size_t>(i - start));
        }
    }
    out += '"';
    return out;
}

namespace {

// The parts of an item in writing order. They are views into the item, which must outlive them;
// delimited uses them while its items vector is alive.
std::array<std::string_view, 1> pieces(const std::string& v) { return {v}; }
template <class K>
std::array<std::string_view, 3> pieces(const std::pair<K, std::string>& kv) {
    return {kv.first, ": ", kv.second};
}

// The pretty opening carries its own line feed, while the pretty closing is a single character
// because the last item has already ended its line.
struct Delimiters {
    std::string_view open_pretty, open_flat, close_flat;
    char close_pretty;
};

// name and the items between the delimiters, separated by ", " (pretty: one
// per line, indented, each with a trailing comma). Items is not empty.
template <class Item>
std::string delimited(std::string_view name, const Delimiters& d, const std::vector<Item>& items, bool pretty) {
    std::string out;
    size_t size = name.size();
    if (pretty) {
        size += d.open_pretty.size() + 1;
        for (const auto& item : items)
            for (std::string_view p : pieces(item)) size += p.size() + pad_extra(p);
        // Each item adds ",\n" (2 bytes) and the indentation of its first line (4); pad_extra has
        // counted the further lines. Record S with field a = 1 takes 1 + 3 + 1 + 4 + 6 = 15 bytes,
        // the exact length of its pretty text.
        size += items.size() * (2 + 4);
        out.reserve(size);
        out.append(name);
        out.append(d.open_pretty);
        for (const auto& item : items) {
            // A fresh writer for each item starts with on_newline set, so the item's first line is
            // indented.
            PadWriter w{out};
            for (std::string_view p : pieces(item)) w.write(p);
            w.write(",\n");
        }
        out += d.close_pretty;
    } else {
        // Counts one separator fewer than items. With no items the unsigned subtraction would
        // wrap, which is why the callers return early on empty input.
        size += d.open_flat.size() + d.close_flat.size() + 2 * (items.size() - 1);
        for (const auto& item : items)
            for (std::string_view p : pieces(item)) size += p.size();
        out.reserve(size);
        out.append(name);
        out.append(d.open_flat);
        bool first = true;
        for (const auto& item : items) {
            if (!first) out += ", ";
            first = false;
            for (std::string_view p : pieces(item)) out.append(p);
        }
        out.append(d.close_flat);
    }
    return out;
}

}  // namespace

// Without fields only the name is written, with no braces, in both forms.
std::string Fmt::record(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields) const {
    if (fields.empty()) return std::string(name);
    return delimited(name, {" {\n", " { ", " }", '}'}, fields, pretty);
}

std::string Fmt::tuple(std::string_view name, const std::vector<std::string>& fields) const {
    if (fields.empty()) return std::string(name);
    return delimited(name, {"(\n", "(", ")", ')'}, fields, pretty);
}

std::string Fmt::list(const std::vector<std::string>& elems) const {
    if (elems.empty()) return "[]";
    return delimited("", {"[\n", "[", "]", ']'}, elems, pretty);
}

std::string Fmt::map(const std::vector<std::pair<std::string, std::string>>& entries) const {
    if (entries.empty()) return "{}";
    return delimited("", {"{\n", "{", "}", '}'}, entries, pretty);
}

}  // namespace mv::dbg
