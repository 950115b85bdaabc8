/*
 * Names and prints what passes record, and keeps the analysis cache that execution fills. Keys
 * stay in the order of first insertion, and the listing follows that order. fmt_analysis_cache
 * picks the formatter by the type held in each value and leaves Python objects to a callback,
 * whose failure ends the listing.
 */
#include "transformations/pass_manager/analysis.hpp"

#include <array>

#include "utils/debug_fmt.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

// Indexed by the numeric value of ActionType, so the order must follow the enum. The array's size
// also sets the limit in action_type_from_byte.
constexpr std::array<std::string_view, 6> kActionNames = {
    "DidTransform", "DidAnalysis", "DidAnalysisTransform", "DidIfElse", "DidPipeline", "DidNothing",
};

size_t count_code_points(std::string_view s) {
    size_t n = 0;
    // Skips UTF-8 continuation bytes, whose top two bits are 10. For the bytes C3 A9 the first is
    // counted and the second is not, giving 1.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::string_view action_type_name(ActionType a) { return at(kActionNames, static_cast<size_t>(a)); }

std::optional<ActionType> action_type_from_byte(uint64_t b) {
    if (b >= kActionNames.size()) return std::nullopt;
    return static_cast<ActionType>(b);
}

std::string fmt_max_bias(const MaxBias& m) { return "MaxBias(val=" + dbg::float_debug(m.val) + ")"; }

std::string fmt_binary_spin_info(const BinarySpinInfo& info) {
    std::string out = "BinarySpinInfo(map={";
    bool first = true;
    for (const auto& [k, v] : info.map) {
        if (!first) out += ", ";
        first = false;
        out += dbg::str_debug(k);
        out += ": ";
        out += dbg::str_debug(v);
    }
    out += "}, old_vtype=";
    out += vtype_name(info.old_vtype);
    out += ", new_vtype=";
    out += vtype_name(info.new_vtype);
    out += ")";
    return out;
}

std::string fmt_if_else_info(const IfElseInfo& info) {
    return std::string("IfElseInfo(fulfilled_condition=") + (info.fulfilled_condition ? "true" : "false") + ")";
}

const AnalysisValue* AnalysisCache::find(std::string_view key) const { return entries_.find(std::string(key)); }

void AnalysisCache::insert(std::string key, AnalysisValue value) { entries_.insert(std::move(key), std::move(value)); }

void AnalysisCache::merge(AnalysisCache other) {
    // Goes through insert, so a key present in both takes other's value but keeps its old
    // position; new keys go to the end.
    for (const auto& [k, v] : other.entries_) insert(k, v);
}

Result<std::string> fmt_analysis_cache(const AnalysisCache& cache,
                                       const std::function<Result<std::string>(const PyAnalysisValue&)>& py_text) {
    size_t width = 0;
    for (const auto& [k, v] : cache.entries()) width = std::max(width, k.size());
    // Leaves at least one space before the colon. Keys "a" and "max" give width 4, so "a" gets
    // three spaces and "max" gets one.
    width += 1;
    if (!cache.empty() && width > 65535) panic("Formatting argument out of range");
    std::string out;
    bool first = true;
    for (const auto& [k, v] : cache.entries()) {
        if (!first) out += "\n";
        first = false;
        out += k;
        size_t cps = count_code_points(k);
        // The width comes from bytes but the padding from code points, so a lone two-byte letter
        // has width 3 and gets two spaces.
        if (cps < width) out.append(width - cps, ' ');
        out += ": ";
        if (const auto* m = std::get_if<MaxBias>(&v)) {
            out += fmt_max_bias(*m);
        } else if (const auto* b = std::get_if<BinarySpinInfo>(&v)) {
            out += fmt_binary_spin_info(*b);
        } else if (const auto* i = std::get_if<IfElseInfo>(&v)) {
            out += fmt_if_else_info(*i);
        } else {
            out += MV_TRY(py_text(std::get<PyAnalysisValue>(v)));
        }
    }
    return out;
}

}  // namespace mv
