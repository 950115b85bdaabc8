/*
 * Builds, renames, copies, compares and prints single constraints. A name handed to new_constraint
 * or set_constraint_name goes through check_constraint_name before anything is stored, so a
 * refusal leaves nothing half made. Copies skip that check, which lets the unnamed marker travel
 * with them. The display text is written piece by piece into a ModelWriter, while the debug text
 * is assembled from dbg helpers.
 */
#include "core/constraints/constraint.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

std::string_view comparator_symbol(Comparator c) {
    switch (c) {
        case Comparator::Eq: return "==";
        case Comparator::Le: return "<=";
        case Comparator::Ge: return ">=";
    }
    // Reached only when the enum holds a number other than 0, 1 or 2, which a cast can produce.
    panic("invalid comparator");
}

std::string_view comparator_name(Comparator c) {
    switch (c) {
        case Comparator::Eq: return "Eq";
        case Comparator::Le: return "Le";
        case Comparator::Ge: return "Ge";
    }
    panic("invalid comparator");
}

std::optional<Comparator> comparator_from_value(uint64_t v) {
    // The bound is tested on the full 64 bits before the cast narrows to uint8_t: 256 would
    // otherwise wrap to 0 and come out as Eq.
    if (v > 2) return std::nullopt;
    return static_cast<Comparator>(v);
}

namespace {

// Full Unicode lower-case mapping (root locale).
std::string to_lower_full(std::string_view s) {
    // Opened on the first call and kept for the life of the process; the language runs this
    // initializer once even when threads arrive together.
    static UCaseMap* const map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) panic(std::string("failed to open the case map: ") + u_errorName(status));
        return m;
    }();
    // Lower-casing can lengthen text: U+0130 takes two bytes and becomes three. The spare bytes
    // let short names finish in one pass.
    std::string out(s.size() + 8, '\0');
    for (;;) {
        // Reset on each pass, because ICU calls return at once when handed a failed status.
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                         static_cast<int32_t>(s.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the full length needed, so the second pass fits.
            out.resize(static_cast<size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) panic(std::string("failed to lower-case a name: ") + u_errorName(status));
        out.resize(static_cast<size_t>(n));
        return out;
    }
}

// The bytes of the first n characters.
std::string_view first_chars(std::string_view s, int n) {
    // i counts bytes while n counts characters: for "éab1" and n = 3 the result is the 4 bytes of
    // "éab". A shorter string is returned whole.
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    for (; n > 0 && i < len; --n) U8_FWD_1(s.data(), i, len);
    return s.substr(0, static_cast<size_t>(i));
}

// Needs a non-empty name, since U8_NEXT reads a byte without checking. first is set even when the
// answer is false, so the caller can quote the character it refuses.
bool starts_with_alphabetic(std::string_view name, std::string_view& first) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(name.data(), i, static_cast<int32_t>(name.size()), c);
    first = name.substr(0, static_cast<size_t>(i));
    if (c < 0) return false;  // not UTF-8
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    // U+00AA is the lowest alphabetic character above ASCII, so anything below it is settled
    // without the property lookup.
    return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

}  // namespace

std::optional<std::string> check_constraint_name(std::optional<std::string_view> name) {
    if (!name) return std::nullopt;
    if (name->empty()) return std::string("constraint names cannot be empty strings");
    std::string_view first;
    if (!starts_with_alphabetic(*name, first))
        return "constraint names must start with an alphabetical character, is " + std::string(first);
    // Every character lower-cases to at least one, so the first three
    // characters decide the first three of the lower-cased name.
    char ascii[3];
    // Declared outside the branches because lv may still view it, or ascii, after they end.
    std::string lower;
    std::string_view lv;
    // Counts bytes, yet that is enough: three ASCII bytes are three whole characters, and a byte
    // from 0x80 up sends the name to the Unicode path. "INFlow" gives "inf" and is refused; "In"
    // gives "in" and passes.
    const size_t n = std::min<size_t>(name->size(), 3);
    if (std::all_of(name->begin(), name->begin() + static_cast<std::ptrdiff_t>(n),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // ASCII characters lower-case one to one
        for (size_t i = 0; i < n; ++i) {
            const char c = (*name)[i];
            ascii[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        lv = std::string_view(ascii, n);
    } else {
        lower = to_lower_full(first_chars(*name, 3));
        lv = lower;
    }
    if (lv.starts_with("inf") || lv.starts_with("nan"))
        return "constraint names cannot start with one of 'inf, nan', is " + std::string(*name);
    return std::nullopt;
}

Result<Constraint> new_constraint(Expression lhs, Comparator comparator, std::optional<std::string> name, double rhs) {
    if (auto reason = check_constraint_name(name ? std::optional<std::string_view>(*name) : std::nullopt))
        return err::illegal_constraint_name(std::move(*reason));
    // Read before lhs is moved from. For x + 5 <= 8, k is 5, so the stored offset is 0 and the rhs
    // 3.
    double k = lhs.offset;
    Constraint c;
    c.lhs = std::move(lhs);
    // Gives 0.0 for a finite k but NaN for an infinite or NaN one, so such a constant still shows
    // in the lhs.
    c.lhs.offset = k - k;
    c.rhs = rhs - k;
    c.comparator = comparator;
    c.name = name ? std::move(*name) : std::string(UNNAMED_CONSTRAINT_NAME);
    return c;
}

std::optional<std::string> set_constraint_name(Constraint& c, std::string name) {
    // The check views name, so the move must come after it. The unnamed marker starts with '<' and
    // is refused, so a constraint cannot be made unnamed again this way.
    if (auto reason = check_constraint_name(std::string_view(name))) return reason;
    c.name = std::move(name);
    return std::nullopt;
}

Constraint clone_constraint(const Constraint& c) {
    // The values follow the field order of Constraint. key_held must be false: a copied true would
    // make RowMap::key_at look for a side key that the copy does not have.
    return Constraint{clone_expression(c.lhs), c.rhs, c.comparator, false, c.name};
}

bool constraints_equal(const Constraint& a, const Constraint& b) {
    // The cheap comparisons come first, so the expressions are walked only when both agree. 0.0
    // and -0.0 count as equal.
    return a.comparator == b.comparator && a.rhs == b.rhs && expressions_equal(a.lhs, b.lhs);
}

bool constraints_equal_contents(const Constraint& a, const Constraint& b) {
    // This memo serves one comparison; a caller with many pairs passes its own, as
    // constraint_collections_equal does.
    EnvironmentContentsMemo envs;
    return constraints_equal_contents(a, b, envs);
}

bool constraints_equal_contents(const Constraint& a, const Constraint& b, EnvironmentContentsMemo& envs) {
    return expressions_equal_contents(a.lhs, b.lhs, envs) && a.rhs == b.rhs && a.comparator == b.comparator &&
           a.name == b.name;
}

void write_constraint(ModelWriter& w, const Constraint& c) {
    write_expression(w, c.lhs);
    write_token(w, comparator_symbol(c.comparator));
    append_text(w, dbg::float_display(c.rhs));
}

std::string fmt_constraint(const Constraint& c) {
    ModelWriter w;
    write_constraint(w, c);
    // A member is not moved implicitly on return, so without std::move the text would be copied.
    return std::move(w.out);
}

std::string fmt_constraint_debug(const Constraint& c, const dbg::Fmt& f) {
    return f.record("Constraint", {{"lhs", fmt_expression_debug(c.lhs, f)},
                                   {"rhs", dbg::float_debug(c.rhs)},
                                   {"comparator", std::string(comparator_name(c.comparator))},
                                   {"name", dbg::str_debug(c.name)}});
}

}  // namespace mv
