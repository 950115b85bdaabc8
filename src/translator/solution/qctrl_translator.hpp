// Q-CTRL results: a distribution of digit strings and the bitstring position
// of each variable number, decoded from keys such as "x[3]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


#include "translator/solution/frame.hpp"
#include "utils/flat_table.hpp"
#include "utils/result.hpp"

namespace mv::translate {

// Variable number -> position in the bitstrings.
using KeyIndexMap = FlatMap<uint64_t, uint64_t>;

// The text of the leftmost match of \[([^\]]+)\] in key; none without one.
std::optional<std::string_view> first_bracketed(std::string_view key);
// An unsigned 64-bit decimal: one optional "+", then ASCII digits only.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);
// Inserts the key's bracketed number -> position (a later equal number
// replaces the earlier position); a key without one is a panic.
void collect_bracket_indices(std::string_view key, uint64_t position, KeyIndexMap& map);
KeyIndexMap collect_qctrl_key_indices(const std::vector<std::pair<std::string, uint64_t>>& entries);
// The value of each character "0".."9"; any other character is a panic.
std::vector<uint64_t> collect_bitstring_digits(std::string_view bitstring);
// Value k is the digit at map[k]; a k without an entry, or a position not
// below the number of digits, is a panic.
std::vector<uint64_t> collect_qctrl_variable_order(const std::vector<uint64_t>& digits, const KeyIndexMap& map);

// One sample per row with its count; no raw energies.
Result<Solution> qctrl_rows_to_solution(const std::vector<std::vector<uint64_t>>& rows,
                                        const std::vector<uint64_t>& counts, const std::optional<Timing>& timing,
                                        const SharedEnvironment& env);
// The whole decoding: keys first (also for an empty distribution), then
// every bitstring in the distribution's order, then the rows.
Result<Solution> qctrl_result_to_solution(const std::vector<std::pair<std::string, uint64_t>>& distribution,
                                          const std::vector<std::pair<std::string, uint64_t>>& index_map,
                                          const std::optional<Timing>& timing, const SharedEnvironment& env);

}  // namespace mv::translate
