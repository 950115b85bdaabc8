#include "translator/model/lp/reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <span>
#include <tuple>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/constraints/collection.hpp"
#include "translator/model/lp/exprtree.hpp"
#include "translator/model/lp/number.hpp"
#include "utils/errors.hpp"
#include "utils/hashing.hpp"
#include "utils/slot_index.hpp"

namespace mv::lp {

namespace {

Error fail(std::string msg) { return err::translation(std::move(msg)); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The character at i and the index after it (U+FFFD for malformed bytes).
UChar32 char_at(std::string_view s, size_t i, size_t& after) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        after = i + 1;
        return b;
    }
    int32_t k = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, static_cast<int32_t>(s.size()), c);
    after = static_cast<size_t>(k);
    return c < 0 ? 0xFFFD : c;
}

// Splits at runs of white space, calling f on each word.
template <class F>
void for_each_word(std::string_view s, F&& f) {
    size_t i = 0, n = s.size();
    while (i < n) {
        size_t after;
        while (i < n && is_unicode_space(char_at(s, i, after))) i = after;
        if (i >= n) break;
        size_t start = i;
        while (i < n && !is_unicode_space(char_at(s, i, after))) i = after;
        f(s.substr(start, i - start));
    }
}

// The first six words of a bounds line, and how many there are (six meaning
// six or more): apart by white space, or (bound_tokens) with each run of
// "<", ">" and "=" a token of its own ("x<=3" is x, <=, 3).
struct Words {
    std::string_view w[6];
    size_t n = 0;
    size_t size() const { return n; }
    std::string_view operator[](size_t i) const { return w[i]; }
};
Words first_words(std::string_view s) {
    Words out;
    size_t i = 0, n = s.size();
    while (i < n && out.n < 6) {
        size_t after;
        while (i < n && is_unicode_space(char_at(s, i, after))) i = after;
        if (i >= n) break;
        size_t start = i;
        while (i < n && !is_unicode_space(char_at(s, i, after))) i = after;
        out.w[out.n++] = s.substr(start, i - start);
    }
    return out;
}
bool is_comparison_char(char c) { return c == '<' || c == '>' || c == '='; }
Words bound_tokens(std::string_view s) {
    Words out;
    size_t i = 0, n = s.size();
    while (i < n && out.n < 6) {
        size_t after;
        while (i < n && is_unicode_space(char_at(s, i, after))) i = after;
        if (i >= n) break;
        size_t start = i;
        if (is_comparison_char(s[i])) {
            while (i < n && is_comparison_char(s[i])) ++i;
        } else {
            while (i < n && !is_comparison_char(s[i]) && !is_unicode_space(char_at(s, i, after))) i = after;
        }
        out.w[out.n++] = s.substr(start, i - start);
    }
    return out;
}

// The first word of a line: up to white space, ":" or the end.
size_t word_end(std::string_view s, size_t i) {
    size_t after;
    while (i < s.size() && s[i] != ':' && !is_unicode_space(char_at(s, i, after))) i = after;
    return i;
}
size_t skip_space(std::string_view s, size_t i) {
    size_t after;
    while (i < s.size() && is_unicode_space(char_at(s, i, after))) i = after;
    return i;
}

enum class Key : uint8_t { Preamble, ObjMin, ObjMax, Constraints, Bounds, Binary, General, Semi, Sos, End, None };

// A header line: the key and the text after the keyword.
struct Header {
    Key key;
    std::string_view rest;
};

// Blanks (space or tab) from i.
size_t skip_blanks(std::string_view s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// A keyword followed by ":" (after blanks) is a label, not a header.
bool label_follows(std::string_view line, size_t i) {
    i = skip_blanks(line, i);
    return i < line.size() && line[i] == ':';
}

std::optional<Header> header_of(std::string_view line) {
    size_t e1 = word_end(line, 0);
    if (e1 == 0 || label_follows(line, e1)) return std::nullopt;
    std::string w = lower_ascii(line.substr(0, e1));
    auto one = [&](Key k) { return Header{k, line.substr(e1)}; };
    if (w == "end") return one(Key::End);
    if (w == "minimize" || w == "minimum" || w == "min") return one(Key::ObjMin);
    if (w == "maximize" || w == "maximum" || w == "max") return one(Key::ObjMax);
    if (w == "st" || w == "st." || w == "s.t.") return one(Key::Constraints);
    if (w == "subject" || w == "such") {
        size_t s2 = skip_space(line, e1);
        if (s2 == e1) return std::nullopt;
        size_t e2 = word_end(line, s2);
        std::string w2 = lower_ascii(line.substr(s2, e2 - s2));
        if (label_follows(line, e2)) return std::nullopt;
        if ((w == "subject" && w2 == "to") || (w == "such" && w2 == "that")) return Header{Key::Constraints, line.substr(e2)};
        return std::nullopt;
    }
    if (w == "bounds" || w == "bound") return one(Key::Bounds);
    if (w == "binary" || w == "binaries" || w == "bin") return one(Key::Binary);
    if (w == "general" || w == "generals" || w == "gen" || w == "integer" || w == "integers") return one(Key::General);
    if (w == "semi-continuous" || w == "semis" || w == "semi") return one(Key::Semi);
    if (w == "sos") return one(Key::Sos);
    return std::nullopt;
}

// The first word of a trimmed content line (up to white space, ":" or a
// character of terms and comparators) is a section keyword, and no label.
// Where a line may begin with a number (a bound, a right-hand side), the
// spellings of infinity and NaN are numbers.
bool indented_keyword(std::string_view trimmed, Key section) {
    // every keyword begins with one of these letters
    switch (ascii_lower(trimmed.empty() ? '\0' : trimmed[0])) {
        case 'b': case 'e': case 'f': case 'g': case 'i': case 'm': case 'n': case 's': break;
        default: return false;
    }
    size_t e = 1, after;
    while (e < trimmed.size() && e <= 8) {  // no keyword is longer
        const char c = trimmed[e];
        if (c == ':' || c == '+' || c == '-' || c == '*' || c == '/' || c == '^' || c == '<' || c == '>' ||
            c == '=' || c == '[' || c == ']' || c == '(' || c == ')' || is_unicode_space(char_at(trimmed, e, after)))
            break;
        e = after;
    }
    if (e > 8 || label_follows(trimmed, e)) return false;
    char buf[8];
    for (size_t i = 0; i < e; ++i) buf[i] = ascii_lower(trimmed[i]);
    const std::string_view w(buf, e);
    if (w == "s.t." || w == "st.") return true;
    if (!is_lp_keyword(w)) return false;
    if (section == Key::Bounds || section == Key::Constraints) return w != "inf" && w != "infinity" && w != "nan";
    return true;
}

struct Positioned {
    std::string_view text;
    size_t pos;  // line number, for the order of variable creation
};

// A stretch of a constraints section: the text after its header, or its
// lines up to the next header (comment and blank lines among them).
struct ConstraintSpan {
    std::string_view text;
    bool header_rest;
};

// What the first pass files: views of the text, which outlives them. The
// objective and each constraint are pieces of lines, read joined by one
// blank; a constraint's pieces are found again in its section's spans, each
// piece with a ":" beginning the next constraint.
struct LpSections {
    std::optional<std::string> name;
    bool has_min = false, has_max = false;
    // The first header, and whether content came before it.
    Key first_header = Key::None;
    bool preamble_content = false;
    bool has_objective = false;
    std::vector<std::string_view> objective;
    std::vector<ConstraintSpan> constraint_spans;
    size_t num_constraints = 0;
    std::vector<Positioned> bounds;
    std::vector<Positioned> binary, general;
};

Result<void> add_section_line(LpSections& s, Key key, std::string_view line, size_t pos) {
    switch (key) {
        case Key::Preamble:
        case Key::End:
        case Key::None: return Unit{};
        case Key::ObjMin:
        case Key::ObjMax: {
            size_t c = line.find(':');
            s.objective.push_back(c == std::string_view::npos ? line : line.substr(c + 1));
            s.has_objective = true;
            return Unit{};
        }
        case Key::Constraints:
            if (line.find(':') != std::string_view::npos) {
                ++s.num_constraints;
            } else if (s.num_constraints == 0) {
                return fail("constraint without a name: " + std::string(line));
            }
            return Unit{};
        case Key::Bounds: s.bounds.push_back(Positioned{line, pos}); return Unit{};
        // A model has neither; an empty such section is skipped.
        case Key::Semi: return fail("cannot read semi-continuous variables into a model: " + std::string(line));
        case Key::Sos: return fail("cannot read SOS sets into a model: " + std::string(line));
        case Key::Binary:
        case Key::General: {
            auto& list = key == Key::Binary ? s.binary : s.general;
            for_each_word(line, [&](std::string_view w) { list.push_back(Positioned{w, pos}); });
            return Unit{};
        }
    }
    return Unit{};
}

// The lines of a text as the first pass sees them: without the line break
// and a CR before it.
struct LineCursor {
    std::string_view text;
    size_t i = 0;
    bool next(std::string_view& line) {
        if (i >= text.size()) return false;
        size_t nl = text.find('\n', i);
        if (nl == std::string_view::npos) {
            line = text.substr(i);
            i = text.size();
        } else {
            line = text.substr(i, nl - i);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            i = nl + 1;
        }
        return true;
    }
};

// A line that only a comment or white space: the first pass skips it.
bool skipped_line(std::string_view line, std::string_view trimmed) { return trimmed.empty() || line[0] == '\\'; }

Result<LpSections> first_pass(std::string_view text) {
    LpSections s;
    Key current = Key::Preamble;
    size_t lineno = 0;
    bool span_open = false;  // the last constraint span takes further lines
    LineCursor lines{text};
    std::string_view line;
    while (lines.next(line)) {
        ++lineno;
        std::string_view trimmed = trim_unicode(line);
        if (skipped_line(line, trimmed)) {
            // Comment; it may carry the model name.
            size_t k = line.find("Problem name:");
            if (k != std::string_view::npos) {
                s.name = std::string(trim_unicode(line.substr(k + 13)));
            } else if ((k = line.find("Model")) != std::string_view::npos) {
                s.name = std::string(trim_unicode(line.substr(k + 5)));
            }
            continue;
        }
        if (auto h = header_of(line)) {
            if (h->key == Key::End) break;
            current = h->key;
            span_open = false;
            if (s.first_header == Key::None) s.first_header = current;
            // A repeated header continues its section; a model has one objective.
            if (current == Key::ObjMin || current == Key::ObjMax) {
                if (s.has_min || s.has_max) {
                    std::string_view word = trim_unicode(line.substr(0, line.size() - h->rest.size()));
                    return fail("cannot have multiple objectives in model: second objective header '" +
                                std::string(word) + "'");
                }
                (current == Key::ObjMin ? s.has_min : s.has_max) = true;
            }
            std::string_view rest = trim_unicode(h->rest);
            if (!rest.empty()) {
                auto r = add_section_line(s, current, rest, lineno);
                if (!r.ok()) return std::move(r).error();
                if (current == Key::Constraints) s.constraint_spans.push_back(ConstraintSpan{rest, true});
            }
            continue;
        }
        if (trimmed.data() != line.data()) {
            // An indented line is content: one that begins with a section
            // keyword is refused rather than read as names.
            if (indented_keyword(trimmed, current))
                return fail("section keyword on an indented line: " + std::string(trimmed));
        }
        if (current == Key::Preamble) s.preamble_content = true;
        auto r = add_section_line(s, current, trimmed, lineno);
        if (!r.ok()) return std::move(r).error();
        if (current == Key::Constraints) {
            if (span_open) {
                std::string_view& span = s.constraint_spans.back().text;
                span = std::string_view(span.data(), static_cast<size_t>(line.data() + line.size() - span.data()));
            } else {
                s.constraint_spans.push_back(ConstraintSpan{line, false});
                span_open = true;
            }
        }
    }
    return s;
}

// A bound value of a float token: the four lower-case spellings of infinity
// are unbounded, any other float is its value. An infinity on the wrong side
// of its variable (a lower +inf, an upper -inf) is refused.
enum class Side : uint8_t { Lower, Upper };
Result<Bound> parse_bound_value(std::string_view tok, double v, Side side, std::string_view line) {
    if (std::isinf(v) && (v > 0) == (side == Side::Lower))
        return fail("infinite bound on the wrong side: " + std::string(line));
    const bool canonical = tok == "inf" || tok == "-inf" || tok == "infinity" || tok == "-infinity";
    return canonical ? Bound::none() : Bound::of(v);
}

// One bounds line in tokens: the variable's name (a view into the line) and
// the sides it names (a side it does not name is left out) put in out; false
// for a line of another shape.
using NamedBounds = std::pair<std::string_view, LazyBounds>;
Result<bool> bound_of_tokens(const Words& t, std::string_view line, NamedBounds& out) {
    auto bad = [] { return false; };
    auto named = [&](std::string_view name, std::optional<Bound> lo, std::optional<Bound> up) {
        out = NamedBounds{name, LazyBounds{lo, up}};
        return true;
    };
    if (t.size() == 2) {
        // "free" drops the lower side; the upper side stays as other lines set it.
        if (lower_ascii(t[1]) != "free") return bad();
        return named(t[0], Bound::none(), std::nullopt);
    }
    if (t.size() == 3) {
        const std::string_view op = t[1];
        if (const auto v = parse_float(t[2])) {
            if (op == "<=") return named(t[0], std::nullopt, MV_TRY(parse_bound_value(t[2], *v, Side::Upper, line)));
            if (op == ">=") return named(t[0], MV_TRY(parse_bound_value(t[2], *v, Side::Lower, line)), std::nullopt);
            if (op == "=") {
                auto lo = MV_TRY(parse_bound_value(t[2], *v, Side::Lower, line));
                auto up = MV_TRY(parse_bound_value(t[2], *v, Side::Upper, line));
                return named(t[0], lo, up);
            }
            return bad();
        }
        // The value first: "3 <= x", "3 >= x", "3 = x".
        if (const auto v = parse_float(t[0])) {
            if (op == "<=") return named(t[2], MV_TRY(parse_bound_value(t[0], *v, Side::Lower, line)), std::nullopt);
            if (op == ">=") return named(t[2], std::nullopt, MV_TRY(parse_bound_value(t[0], *v, Side::Upper, line)));
            if (op == "=") {
                auto lo = MV_TRY(parse_bound_value(t[0], *v, Side::Lower, line));
                auto up = MV_TRY(parse_bound_value(t[0], *v, Side::Upper, line));
                return named(t[2], lo, up);
            }
        }
        return bad();
    }
    // "l <= x <= u", "u >= x >= l"
    if (t.size() == 5 && t[1] == t[3] && (t[1] == "<=" || t[1] == ">=")) {
        const auto a = parse_float(t[0]);
        const auto b = a ? parse_float(t[4]) : std::nullopt;
        if (!b) return bad();
        const bool up_first = t[1] == ">=";
        auto lo = MV_TRY(up_first ? parse_bound_value(t[4], *b, Side::Lower, line)
                                  : parse_bound_value(t[0], *a, Side::Lower, line));
        auto up = MV_TRY(up_first ? parse_bound_value(t[0], *a, Side::Upper, line)
                                  : parse_bound_value(t[4], *b, Side::Upper, line));
        return named(t[2], lo, up);
    }
    return bad();
}

// A bounds line: its words apart by white space, or else its tokens with
// comparators apart ("x<=3").
Result<NamedBounds> parse_bound_line(std::string_view line) {
    NamedBounds b;
    if (MV_TRY(bound_of_tokens(first_words(line), line, b)) || MV_TRY(bound_of_tokens(bound_tokens(line), line, b)))
        return b;
    return fail("malformed bound: " + std::string(line));
}

// A listed binary's bounds lines, the defaults filling unset sides: allowing
// 0 and 1 it stays binary; allowing one of them it is an integer fixed there;
// allowing neither it is refused (none).
std::optional<std::pair<Vtype, std::optional<LazyBounds>>> binary_from_bounds(const LazyBounds& given) {
    const Bounds b = *resolve_bounds(Vtype::Real, given);
    auto allows = [&](double v) {
        return (b.lower.unbounded || b.lower.value <= v) && (b.upper.unbounded || v <= b.upper.value);
    };
    const bool zero = allows(0.0), one = allows(1.0);
    if (zero && one) return std::make_pair(Vtype::Binary, std::optional<LazyBounds>{});
    if (!zero && !one) return std::nullopt;
    const Bound v = Bound::of(zero ? 0.0 : 1.0);
    return std::make_pair(Vtype::Integer, std::optional<LazyBounds>{LazyBounds{v, v}});
}

// An ASCII character other than white space and control characters.
bool is_ascii_visible(char c) { return c > ' ' && c < 0x7f; }

// White space off the start, or off the end, of a text.
std::string_view trim_start(std::string_view s) {
    if (!s.empty() && is_ascii_visible(s.front())) return s;
    size_t i = 0, after;
    while (i < s.size() && is_unicode_space(char_at(s, i, after))) i = after;
    return s.substr(i);
}
std::string_view trim_end(std::string_view s) {
    if (!s.empty() && is_ascii_visible(s.back())) return s;
    size_t e = s.size();
    while (e > 0) {
        int32_t k = static_cast<int32_t>(e);
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, k, c);
        if (c < 0 || !is_unicode_space(c)) break;
        e = static_cast<size_t>(k);
    }
    return s.substr(0, e);
}

// Pieces read joined by one blank, trimmed of white space at both ends of the
// joined text: pieces that are all white space go, the outer ones are cut.
void trim_pieces(std::vector<std::string_view>& p) {
    size_t b = 0;
    while (b < p.size() && trim_start(p[b]).empty()) ++b;
    p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(b));
    while (!p.empty() && trim_end(p.back()).empty()) p.pop_back();
    if (p.empty()) return;
    p.front() = trim_start(p.front());
    p.back() = trim_end(p.back());
}

std::string join_pieces(const std::vector<std::string_view>& p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (i) out += ' ';
        out += p[i];
    }
    return out;
}

// A constraint (pieces joined by one blank) split at its first ":" and its
// first comparator. One is reused from row to row.
struct ConstraintParts {
    std::string name;
    std::vector<std::string_view> lhs, rhs;
    Comparator cmp = Comparator::Eq;
    bool malformed = false;
};

void split_constraint(std::span<const std::string_view> text, ConstraintParts& p) {
    p.lhs.clear();
    p.rhs.clear();
    p.cmp = Comparator::Eq;
    p.malformed = false;
    std::string_view first = text[0];
    size_t colon = first.find(':');
    // Blanks before the colon are no part of the key.
    size_t name_end = colon;
    while (name_end > 0 && (first[name_end - 1] == ' ' || first[name_end - 1] == '\t')) --name_end;
    p.name.assign(first.data(), name_end);
    // The first "<=", ">=" or "="; it never spans a joint.
    size_t len = 0;
    for (size_t k = 0; k < text.size() && len == 0; ++k) {
        std::string_view rest = k == 0 ? first.substr(colon + 1) : text[k];
        size_t q = 0;
        for (; q < rest.size(); ++q) {
            char c = rest[q];
            if ((c == '<' || c == '>') && q + 1 < rest.size() && rest[q + 1] == '=') {
                p.cmp = c == '<' ? Comparator::Le : Comparator::Ge;
                len = 2;
                break;
            }
            if (c == '=') {
                p.cmp = Comparator::Eq;
                len = 1;
                break;
            }
        }
        if (len == 0) {
            p.lhs.push_back(rest);
            continue;
        }
        p.lhs.push_back(rest.substr(0, q));
        p.rhs.push_back(rest.substr(q + len));
        for (size_t j = k + 1; j < text.size(); ++j) p.rhs.push_back(text[j]);
    }
    if (len == 0) {
        p.malformed = true;
        return;
    }
    trim_pieces(p.lhs);
    trim_pieces(p.rhs);
}

// Room taken ahead where it is at hand; without it the tables grow as
// they fill, and only a failure then is the read's.
template <class F>
void reserve_if_possible(F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
    }
}

// Storage filled from end to end at once: its whole 2 MiB pages are taken
// as huge pages where the system allows, one fault each instead of 512; a
// hint only.
void advise_huge_pages(const void* p, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
}

// Frees a container's storage; assigning {} would keep a vector's.
template <class T>
void release(T& v) {
    v = T();
}

// Starts loading the table slots of the ASCII names in a short text, so
// that the lookups of one row overlap; a hint only.
void prefetch_names(const LpVariableTable& table, std::span<const std::string_view> pieces) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t bytes = 0;
    for (std::string_view t : pieces) bytes += t.size();
    if (bytes > 1024) return;
    for (std::string_view t : pieces) {
        size_t i = 0;
        while (i < t.size()) {
            if (digit(t[i]) || t[i] == '.') {
                while (i < t.size() && (digit(t[i]) || t[i] == '.')) ++i;
            } else if (letter(t[i])) {
                size_t b = i;
                while (i < t.size() && (letter(t[i]) || digit(t[i]) || t[i] == '_')) ++i;
                table.prefetch(t.substr(b, i - b));
            } else {
                ++i;
            }
        }
    }
}

// A right-hand side: a float, or a sign apart from an unsigned float by white
// space ("- 1"), the sign possibly ending the line before.
std::optional<double> rhs_value(const std::vector<std::string_view>& pieces) {
    if (pieces.size() == 1) {
        const std::string_view t = pieces[0];
        if (auto v = parse_float(t)) return v;
        if (t.size() < 3 || (t[0] != '-' && t[0] != '+')) return std::nullopt;
        const std::string_view num = trim_start(t.substr(1));
        if (num.size() == t.size() - 1) return std::nullopt;
        if (num.empty() || num[0] == '-' || num[0] == '+') return std::nullopt;
        const auto v = parse_float(num);
        return v && t[0] == '-' ? std::optional<double>(-*v) : v;
    }
    // joined pieces hold a blank: only the sign of the first may stand apart
    if (pieces.size() != 2 || (pieces[0] != "-" && pieces[0] != "+")) return std::nullopt;
    const std::string_view num = pieces[1];
    if (num.empty() || num[0] == '-' || num[0] == '+') return std::nullopt;
    const auto v = parse_float(num);
    return v && pieces[0] == "-" ? std::optional<double>(-*v) : v;
}

Result<void> read_constraint(Model& m, std::span<const std::string_view> text, LpVariableTable& table,
                             ConstraintParts& p) {
    split_constraint(text, p);
    if (p.malformed) return fail("malformed constraint: " + p.name);
    // a single piece is most often a plain sum, whose reading loads its slots ahead itself
    if (p.lhs.size() != 1) prefetch_names(table, p.lhs);
    Expression lhs(m.environment);
    auto r = parse_lp_expression_into(lhs, std::span<const std::string_view>(p.lhs), table);
    if (!r.ok()) return std::move(r).error();
    const std::optional<double> rhs = rhs_value(p.rhs);
    if (!rhs) return fail("cannot convert rhs to f64: " + join_pieces(p.rhs));
    if (auto reason = check_constraint_name(std::string_view(p.name))) return fail(*reason);
    auto c = MV_TRY(new_constraint(std::move(lhs), p.cmp, p.name, *rhs));
    if (!insert_constraint(m.constraints, std::move(c)).ok()) return fail("duplicate constraint name used: " + p.name);
    return Unit{};
}

}  // namespace

bool is_unicode_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_unicode(std::string_view s) {
    size_t i = 0, after;
    while (i < s.size() && is_unicode_space(char_at(s, i, after))) i = after;
    size_t e = s.size();
    while (e > i) {
        const unsigned char b = static_cast<unsigned char>(s[e - 1]);
        if (b < 0x80) {
            if (!is_unicode_space(b)) break;
            --e;
            continue;
        }
        int32_t k = static_cast<int32_t>(e);
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(i), k, c);
        if (c < 0 || !is_unicode_space(c)) break;
        e = static_cast<size_t>(k);
    }
    return s.substr(i, e - i);
}

bool is_lp_keyword(std::string_view word) {
    static constexpr std::string_view kKeywords[] = {
        "minimize", "minimise", "minimum", "min",      "maximize", "maximise", "maximum",  "max",
        "subject",  "such",     "st",      "bound",    "bounds",   "bin",      "binary",   "binaries",
        "gen",      "general",  "generals", "int",     "integer",  "integers", "semi",     "semis",
        "sos",      "free",     "end",      "inf",     "infinity", "nan"};
    if (word.size() < 2 || word.size() > 8) return false;
    switch (ascii_lower(word[0])) {  // the first letters of the keywords
        case 'b': case 'e': case 'f': case 'g': case 'i': case 'm': case 'n': case 's': break;
        default: return false;
    }
    char low[8];
    for (size_t i = 0; i < word.size(); ++i) low[i] = ascii_lower(word[i]);
    const std::string_view l(low, word.size());
    for (std::string_view k : kKeywords)
        if (l == k) return true;
    return false;
}

bool valid_utf8(std::string_view s) {
    int32_t i = 0, n = static_cast<int32_t>(s.size());
    if (s.size() > static_cast<size_t>(INT32_MAX)) {
        // Check in pieces that end on character boundaries.
        size_t pos = 0;
        while (pos < s.size()) {
            size_t len = std::min<size_t>(s.size() - pos, 1u << 30);
            while (pos + len < s.size() && (static_cast<unsigned char>(s[pos + len]) & 0xC0) == 0x80) --len;
            if (len == 0 || !valid_utf8(s.substr(pos, len))) return false;
            pos += len;
        }
        return true;
    }
    while (i < n) {
        // ASCII eight bytes at a time
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string os_error_text(int e) {
    char buf[256];
    const char* msg = strerror_r(e, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(e) + ")";
}

namespace {

// The pages of a text the read owns that it has read for the last time,
// handed back to the system as the read moves on.
class PageDropper {
public:
    explicit PageDropper(std::string_view text)
        : begin_(reinterpret_cast<uintptr_t>(text.data())), end_(begin_ + text.size()) {
        const long ps = ::sysconf(_SC_PAGESIZE);
        page_ = ps > 0 ? static_cast<uintptr_t>(ps) : 4096;
        from_ = (begin_ + page_ - 1) / page_ * page_;
    }
    // Every byte before p is read for the last time.
    void drop_before(const char* p) {
        const uintptr_t to = std::min(reinterpret_cast<uintptr_t>(p), end_) / page_ * page_;
        if (to < from_ + (uintptr_t{1} << 18)) return;  // 256 KiB at a time
        ::madvise(reinterpret_cast<void*>(from_), to - from_, MADV_DONTNEED);
        from_ = to;
    }
    // Every byte from p on is read for the last time.
    void drop_from(const char* p) {
        const uintptr_t a = std::max((reinterpret_cast<uintptr_t>(p) + page_ - 1) / page_ * page_, from_);
        const uintptr_t b = end_ / page_ * page_;
        if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_DONTNEED);
        end_ = std::min(end_, std::max(a, begin_));
    }

private:
    uintptr_t begin_, end_, page_, from_;
};

Result<Model> read_model(std::string_view text, PageDropper* dropper);

}  // namespace

Result<Model> read_lp_model(std::string_view text) { return read_model(text, nullptr); }

Result<Model> read_lp_model_owned(std::string text) {
    PageDropper dropper(text);
    return read_model(text, &dropper);
}

namespace {

// One name's bounds lines: the sides they set, the line of the first.
struct BoundRecord {
    const char* name;
    size_t pos;
    double lower, upper;
    size_t len;
    // kLower/kUpper: the side is set; kLowerFree/kUpperFree: set unbounded
    uint8_t flags;
    static constexpr uint8_t kLower = 1, kLowerFree = 2, kUpper = 4, kUpperFree = 8, kClaimed = 16;

    std::string_view text() const { return {name, len}; }
    bool claimed() const { return flags & kClaimed; }
    void claim() { flags |= kClaimed; }
    void set(const LazyBounds& b) {
        if (b.lower) {
            flags = static_cast<uint8_t>((flags & ~kLowerFree) | kLower | (b.lower->unbounded ? kLowerFree : 0));
            lower = b.lower->value;
        }
        if (b.upper) {
            flags = static_cast<uint8_t>((flags & ~kUpperFree) | kUpper | (b.upper->unbounded ? kUpperFree : 0));
            upper = b.upper->value;
        }
    }
    LazyBounds lazy() const {
        LazyBounds out;
        if (flags & kLower) out.lower = Bound{(flags & kLowerFree) != 0, lower};
        if (flags & kUpper) out.upper = Bound{(flags & kUpperFree) != 0, upper};
        return out;
    }
};

struct BoundProbe {
    absl::string_view key;
    uint32_t hash;
    const std::vector<BoundRecord>* records;
    bool matches(size_t pos) const {
        const std::string_view k = (*records)[pos].text();
        return absl::string_view(k.data(), k.size()) == key;
    }
};
BoundProbe bound_probe(const std::vector<BoundRecord>& records, std::string_view name) {
    const absl::string_view v(name.data(), name.size());
    return BoundProbe{v, slot_hash32(absl::Hash<absl::string_view>{}(v)), &records};
}

Result<Model> read_model(std::string_view text, PageDropper* dropper) {
    if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    auto secs = first_pass(text);
    if (!secs.ok()) return std::move(secs).error();
    LpSections& s = secs.value();

    Model m = new_model(s.name ? std::optional<std::string>(*s.name) : std::nullopt, 0);
    const SharedEnvironment& env = m.environment;
    LpVariableTable table;
    table.work_left = 64 * static_cast<uint64_t>(text.size()) + (uint64_t{1} << 16);

    // Bounds table: a line sets the sides it names; a later line for a side
    // replaces the earlier one. One record per name, in the order names first
    // stand in the section.
    std::vector<BoundRecord> bounds;
    SlotIndex<BoundProbe> bound_index;
    reserve_if_possible([&] {
        bounds.reserve(s.bounds.size());
        bound_index.reserve(s.bounds.size());
    });
    for (const auto& line : s.bounds) {
        auto b = parse_bound_line(line.text);
        if (!b.ok()) return std::move(b).error();
        auto& [name, sides] = b.value();
        const BoundProbe probe = bound_probe(bounds, name);
        if (auto at = bound_index.find(probe)) {
            bounds[*at].set(sides);
        } else {
            bound_index.make_room(1);
            BoundRecord r{name.data(), line.pos, 0.0, 0.0, name.size(), 0};
            r.set(sides);
            bounds.push_back(r);
            bound_index.insert_new(probe, bounds.size() - 1);
        }
    }
    release(s.bounds);

    // Variables of the type sections and the bounds table, created in the
    // order their names first stand in the text. Written text reads back to
    // the same variables (names, types, bounds), objective and constraints;
    // ids, and so the order of variables and terms in a text written again,
    // may differ.
    enum class Given : uint8_t { None, Table, Zero, One, Refused };
    struct Item {
        const char* name;
        size_t len;
        size_t rank;
        size_t record;  // the bounds record, for Given::Table
        Vtype vtype;
        Given given;
        std::string_view text() const { return {name, len}; }
    };
    std::vector<Item> items;
    reserve_if_possible([&] { items.reserve(s.binary.size() + s.general.size() + bounds.size()); });
    // Type words in the order they stand (the sections' lists are each in
    // text order and share no line); the first word of a name with bounds
    // lines takes them.
    constexpr size_t kAhead = 8;
    {
        size_t ib = 0, ig = 0;
        const size_t nb = s.binary.size(), ng = s.general.size();
        while (ib < nb || ig < ng) {
            const bool from_binary = ig >= ng || (ib < nb && s.binary[ib].pos <= s.general[ig].pos);
            const Positioned& w = from_binary ? s.binary[ib++] : s.general[ig++];
            const Vtype vt = from_binary ? Vtype::Binary : Vtype::Integer;
            Item it{w.text.data(), w.text.size(), w.pos, 0, vt, Given::None};
            if (auto at = bound_index.find(bound_probe(bounds, w.text))) {
                BoundRecord& b = bounds[*at];
                if (!b.claimed()) {
                    b.claim();
                    it.rank = std::min(it.rank, b.pos);
                    if (vt == Vtype::Integer) {
                        it.given = Given::Table;
                        it.record = *at;
                    } else if (auto typed = binary_from_bounds(b.lazy())) {
                        it.vtype = typed->first;
                        if (typed->second) it.given = typed->second->lower->value == 0.0 ? Given::Zero : Given::One;
                    } else {
                        it.given = Given::Refused;
                    }
                }
            }
            items.push_back(it);
        }
    }
    release(s.binary);
    release(s.general);
    bound_index.clear();
    release(bound_index);
    for (size_t k = 0; k < bounds.size(); ++k) {
        BoundRecord& b = bounds[k];
        if (b.claimed()) continue;
        items.push_back(Item{b.name, b.len, b.pos, k, Vtype::Real, Given::Table});
    }
    auto by_rank = [](const Item& a, const Item& b) { return a.rank < b.rank; };
    if (!std::is_sorted(items.begin(), items.end(), by_rank)) std::stable_sort(items.begin(), items.end(), by_rank);
    reserve_if_possible([&] {
        size_t with_values = 0;
        for (const Item& it : items) with_values += it.given != Given::None;
        reserve_variables(env, items.size(), with_values);
        table.reserve(items.size());
    });
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        if (i + kAhead < items.size()) table.prefetch(items[i + kAhead].text());
        if (is_lp_keyword(it.text())) return fail("keyword used as a variable name: " + std::string(it.text()));
        if (it.given == Given::Refused)
            return fail("bounds of binary variable '" + std::string(it.text()) + "' allow neither 0 nor 1");
        std::optional<LazyBounds> given;
        switch (it.given) {
            case Given::Table: given = bounds[it.record].lazy(); break;
            case Given::Zero: given = LazyBounds{Bound::of(0.0), Bound::of(0.0)}; break;
            case Given::One: given = LazyBounds{Bound::of(1.0), Bound::of(1.0)}; break;
            default: break;
        }
        auto v = add_variable_id(env, it.text(), it.vtype, given);
        if (!v.ok()) return fail(v.error().msg);
        table.insert(it.text(), v.value());
    }
    release(items);
    release(bounds);

    // Constraints without an objective section (as dimod writes a model
    // without an objective) minimise 0; any other text needs an objective.
    const bool constraints_only = s.first_header == Key::Constraints && !s.preamble_content;
    if (!s.has_min && !s.has_max && !constraints_only) return fail("must have an objective in model");
    m.sense = s.has_max ? Sense::Max : Sense::Min;
    if (s.has_objective) {
        auto r = parse_lp_expression_into(m.objective, std::span<const std::string_view>(s.objective), table);
        if (!r.ok()) return std::move(r).error();
        release(s.objective);
        pack_quadratic(m.objective);
    }
    // Room for every constraint at once, when it is at hand (a refused read
    // may never need it).
    reserve_if_possible([&] { m.constraints.map.reserve(s.num_constraints); });
    {
        const auto& es = m.constraints.entries();
        advise_huge_pages(es.data(), es.capacity() * sizeof(*es.data()));
    }
    // From here on only the constraints' spans are read, in the order they
    // stand in the text; the last one's lines are read again to their
    // untrimmed ends.
    if (dropper && !s.constraint_spans.empty()) {
        const std::string_view last = s.constraint_spans.back().text;
        dropper->drop_from(last.data() + last.size());
    }
    ConstraintParts parts;
    std::vector<std::string_view> pieces;  // of one constraint
    auto read_pieces = [&]() -> Result<void> {
        if (dropper) dropper->drop_before(pieces[0].data());
        return read_constraint(m, pieces, table, parts);
    };
    auto take = [&](std::string_view piece) -> Result<void> {
        if (piece.find(':') != std::string_view::npos && !pieces.empty()) {
            MV_TRY(read_pieces());
            pieces.clear();
        }
        pieces.push_back(piece);
        return Unit{};
    };
    for (const ConstraintSpan& span : s.constraint_spans) {
        if (span.header_rest) {
            MV_TRY(take(span.text));
            continue;
        }
        LineCursor lines{span.text};
        std::string_view line;
        while (lines.next(line)) {
            const std::string_view trimmed = trim_unicode(line);
            if (!skipped_line(line, trimmed)) MV_TRY(take(trimmed));
        }
    }
    if (!pieces.empty()) MV_TRY(read_pieces());
    return m;
}

}  // namespace

namespace {

// A path for a message: bytes that are not UTF-8 become U+FFFD.
std::string display_path(std::string_view p) {
    if (valid_utf8(p)) return std::string(p);
    std::string out;
    int32_t i = 0, n = static_cast<int32_t>(p.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(p.data()), i, n, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(p.data() + start, static_cast<size_t>(i - start));
    }
    return out;
}

}  // namespace

Result<std::string> read_lp_file(const std::string& raw_path) {
    const std::string path = display_path(raw_path);
    if (raw_path.find('\0') != std::string::npos)
        return fail("couldn't open " + path + ": file name contained an unexpected NUL byte");
    int fd = ::open(raw_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("couldn't open " + path + ": " + os_error_text(errno));
    auto read_fail = [&](std::string why) {
        ::close(fd);
        return fail("couldn't read " + path + ": " + why);
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return read_fail(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return read_fail(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return read_fail("not a regular file");
    std::string text;
    if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0) {
            if (errno == EINTR) continue;
            return read_fail(os_error_text(errno));
        }
        if (k == 0) break;
        text.append(buf, static_cast<size_t>(k));
    }
    ::close(fd);
    if (!valid_utf8(text)) return fail("couldn't read " + path + ": stream did not contain valid UTF-8");
    return text;
}

Result<std::optional<std::string>> lp_file_named_by(std::string_view s) {
    if (s.find('\n') != std::string_view::npos || s.find('\0') != std::string_view::npos)
        return std::optional<std::string>();
    const std::string path(s);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::optional<std::string>(MV_TRY(read_lp_file(path)));
    return std::optional<std::string>();
}

Result<std::string> lp_text_from_str(std::string s) {
    auto file = MV_TRY(lp_file_named_by(s));
    if (file) return std::move(*file);
    return s;
}

}  // namespace mv::lp
