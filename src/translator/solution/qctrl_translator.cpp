/*
 * Decodes a distribution of digit strings into a Solution. Keys with a bracketed number give a map
 * from variable number to string position; each string is split into digits, reordered through
 * that map and pushed as one row with its count. Malformed keys or strings panic, while rows that
 * do not fit the environment come back as errors.
 */
#include "translator/solution/qctrl_translator.hpp"

#include <charconv>

#include "utils/errors.hpp"

namespace mv::translate {

std::optional<std::string_view> first_bracketed(std::string_view key) {
    // For "x[][3]" the empty first pair is skipped and the search resumes at the next '[', giving
    // "3". For "a[[3]" the result is "[3", since an inner '[' counts as ordinary text.
    for (size_t open = key.find('['); open != std::string_view::npos; open = key.find('[', open + 1)) {
        const size_t close = key.find(']', open + 1);
        if (close == std::string_view::npos) return std::nullopt;  // no later '[' can close either
        if (close > open + 1) return key.substr(open + 1, close - open - 1);
    }
    return std::nullopt;
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
    // std::from_chars does not accept a leading plus, so it is removed here; a second one fails
    // the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Digits alone can still overflow: 18446744073709551616 is one past the largest uint64_t and
    // yields none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

void collect_bracket_indices(std::string_view key, uint64_t position, KeyIndexMap& map) {
    auto inner = first_bracketed(key);
    if (!inner) panic("variable key without a bracketed index: '" + std::string(key) + "'");
    auto k = parse_unsigned_decimal(*inner);
    if (!k) panic("variable key index is not an unsigned number: '" + std::string(*inner) + "'");
    map.insert_or_assign(*k, position);
}

KeyIndexMap collect_qctrl_key_indices(const std::vector<std::pair<std::string, uint64_t>>& entries) {
    KeyIndexMap map;
    map.reserve(entries.size());
    for (const auto& [key, position] : entries) collect_bracket_indices(key, position, map);
    return map;
}

std::vector<uint64_t> collect_bitstring_digits(std::string_view bitstring) {
    std::vector<uint64_t> digits;
    digits.reserve(bitstring.size());
    for (char c : bitstring) {
        if (c < '0' || c > '9') panic("bitstring character is not a decimal digit: '" + std::string(1, c) + "'");
        digits.push_back(static_cast<uint64_t>(c - '0'));
    }
    return digits;
}

// With map 0 to 2, 1 to 0 and 2 to 1, the digits 1, 0, 0 become the row 0, 1, 0. The digit count
// decides which variable numbers are looked up, so map entries with larger numbers go unused.
std::vector<uint64_t> collect_qctrl_variable_order(const std::vector<uint64_t>& digits, const KeyIndexMap& map) {
    std::vector<uint64_t> row;
    row.reserve(digits.size());
    for (uint64_t k = 0; k < digits.size(); ++k) {
        auto it = map.find(k);
        if (it == map.end()) panic("no variable key names bitstring variable " + std::to_string(k));
        row.push_back(checked_read(std::span<const uint64_t>(digits), it->second, "bitstring digits"));
    }
    return row;
}

Result<Solution> qctrl_rows_to_solution(const std::vector<std::vector<uint64_t>>& rows,
                                        const std::vector<uint64_t>& counts, const std::optional<Timing>& timing,
                                        const SharedEnvironment& env) {
    Solution s = empty_solution_for(env, rows.size(), timing);
    s.counts.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != s.samples.size()) return err::sample_incorrect_length();
        for (size_t j = 0; j < rows[i].size(); ++j)
            if (!push_u64_to_column(s.samples[j], rows[i][j]).ok()) return err::sample_incompatible_vtype();
        // Read after the row's values, so a refused value is reported before a missing count.
        s.counts.push_back(checked_read(std::span<const uint64_t>(counts), i, "counts"));
        ++s.n_samples;
    }
    return s;
}

Result<Solution> qctrl_result_to_solution(const std::vector<std::pair<std::string, uint64_t>>& distribution,
                                          const std::vector<std::pair<std::string, uint64_t>>& index_map,
                                          const std::optional<Timing>& timing, const SharedEnvironment& env) {
    const KeyIndexMap keys = collect_qctrl_key_indices(index_map);
    std::vector<std::vector<uint64_t>> rows;
    std::vector<uint64_t> counts;
    rows.reserve(distribution.size());
    counts.reserve(distribution.size());
    // Every string is decoded before any row is checked, so a bad character in the last string
    // panics even if the first row has the wrong length.
    for (const auto& [bitstring, count] : distribution) {
        rows.push_back(collect_qctrl_variable_order(collect_bitstring_digits(bitstring), keys));
        counts.push_back(count);
    }
    return qctrl_rows_to_solution(rows, counts, timing, env);
}

}  // namespace mv::translate
