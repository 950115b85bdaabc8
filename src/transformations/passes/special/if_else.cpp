/*
 * Evaluates a condition on the analysis cache, hands the model to one of two pipelines, and later
 * sends the solution back through that same pipeline. run_if_else only returns its IfElseInfo
 * beside the branch's IR, so the record must be in ir.cache under the pass's name before
 * if_else_backwards can find it. The rest lays out both branch listings as text columns, measured
 * in terminal cells.
 */
#include "transformations/passes/special/if_else.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "utils/errors.hpp"

namespace mv {

namespace {

// The result has at least one element: an empty text gives one empty line, and "a\n" gives "a" and
// an empty line.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

// The count is signed so that a negative difference gives an empty text instead of a huge size.
std::string repeat(std::string_view unit, long long n) {
    std::string out;
    if (n <= 0) return out;
    out.reserve(unit.size() * static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) out += unit;
    return out;
}

// The row prefix of line k of a column.
std::string_view prefix(const std::vector<std::string>& col, size_t k) {
    // An empty line gets no sign. The size test comes before col[k + 1] to stay in range; {"a",
    // "b", ""} gives a tee, a corner and nothing.
    if (col[k].empty()) return "";
    if (k + 1 == col.size() || col[k + 1].empty()) return "\u2514";
    return "\u251C";
}

}  // namespace

size_t display_width(std::string_view s) {
    size_t width = 0;
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // U8_NEXT gives a negative value for ill-formed bytes but still advances i, so the loop
        // ends.
        if (c < 0) {
            width += 1;
            continue;
        }
        const int8_t cat = u_charType(c);
        if (cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR || c == 0) continue;
        if (c >= 0x1160 && c <= 0x11FF) continue;  // Hangul medial vowels and final consonants
        const int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
        width += (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
    }
    return width;
}

std::string pad_to_width(std::string s, long long w) {
    const long long have = static_cast<long long>(display_width(s));
    if (have < w) s.append(static_cast<size_t>(w - have), ' ');
    return s;
}

Result<IfElseRun> run_if_else(const IfElsePass& p, Model model, const AnalysisCache& cache,
                              const std::vector<PassEntry>& top) {
    Result<bool> cond = p.condition->evaluate(cache);
    if (!cond.ok()) {
        // Wrapping builds a new runtime error, so a stop is passed on as it is and callers can
        // still recognise it.
        if (is_stop(cond.error())) return std::move(cond).error();
        return err::runtime_error("Compilation Error: " + cond.error().msg);
    }
    const bool value = cond.value();
    const PipelineOps& branch = value ? *p.then : *p.otherwise;
    Result<IR> r = branch.run(std::move(model), cache, top);
    if (!r.ok()) {
        if (is_stop(r.error())) return std::move(r).error();
        return err::runtime_error("Compilation Error: " + r.error().msg);
    }
    return IfElseRun{std::move(r).value(), IfElseInfo{value}};
}

Result<Solution> if_else_backwards(const IfElsePass& p, Solution solution, const IR& ir,
                                   const std::vector<LogElement>& components) {
    const AnalysisValue* v = ir.cache.find(p.name);
    const auto* info = v ? std::get_if<IfElseInfo>(v) : nullptr;
    if (!info) return solution;
    // The recorded choice decides, without evaluating the condition again, since the cache may
    // hold other values by now.
    const PipelineOps& branch = info->fulfilled_condition ? *p.then : *p.otherwise;
    return branch.backwards(std::move(solution), ir, components);
}

std::string if_else_display(const IfElsePass& p) {
    if (p.then->len() == 0 && p.otherwise->len() == 0) return "\u2754 " + p.name + " (empty)";
    std::vector<std::string> a = split_lines(p.then->describe());
    std::vector<std::string> b = split_lines(p.otherwise->describe());
    size_t w = 0;
    for (const auto& l : a) w = std::max(w, l.size());
    const size_t n = std::max(a.size(), b.size());
    // Equal lengths let one index walk both columns; the added lines are empty.
    a.resize(n);
    b.resize(n);
    const long long W = static_cast<long long>(w);
    std::vector<std::string> t(n);
    for (size_t k = 0; k < n; ++k) t[k] = pad_to_width(a[k], W);
    // The right-hand name starts at column 5 + (W - 1) + 5 + 3 = W + 12, the same as the
    // right-hand row sign at 8 + 2 + W + 2.
    const std::string h_then = pad_to_width("\u2714  " + p.then->name(), W - 1);
    const std::string h_else = pad_to_width("\u274C " + p.otherwise->name(), W);

    // With W = 10 and the name "abc" this draws 10 - 3 + 6 = 13 dashes, putting the corner above
    // the cross; a name longer than W + 6 bytes gets none.
    std::string out = "\u2754 " + p.name + " " + repeat("\u2500", W - static_cast<long long>(p.name.size()) + 6) +
                      "\u2510\n";
    out += "   \u2514 " + h_then + "     " + h_else + "\n";
    for (size_t k = 0; k < n; ++k) {
        out += "        ";
        out += prefix(t, k);
        out += ' ';
        out += t[k];
        out += "  ";
        out += prefix(b, k);
        out += ' ';
        out += b[k];
        if (k + 1 < n) out += '\n';
    }
    return out;
}

}  // namespace mv
