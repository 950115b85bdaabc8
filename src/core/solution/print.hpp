// Solutions as text tables: samples as lines (column layout) or variables as
// lines (row layout), best sample first, with their metadata and a footer.
// Widths count characters (code points); cuts keep whole characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/solution/sol.hpp"
#include "utils/result.hpp"

namespace mv {

enum class PrintLayout : uint8_t { Row, Column };
enum class MetadataPlacement : uint8_t { Before, After, Hide };

struct PrintOptions {
    PrintLayout layout = PrintLayout::Column;
    uint64_t max_line_length = 80;
    uint64_t max_column_length = 5;
    uint64_t max_lines = 10;
    uint64_t max_var_name_length = 10;
    MetadataPlacement show_metadata = MetadataPlacement::After;
};

// Checks the options, then renders the whole table with its footer.
Result<std::string> print_solution(const Solution& s, const PrintOptions& o);

// Row positions 0..n_samples-1, best first (a stable sort).
Result<std::vector<uint64_t>> order_rows_for_print(const Solution& s);

// Number of characters of a UTF-8 text.
uint64_t text_width(std::string_view s);
// The first n characters.
std::string_view cut_chars(std::string_view s, uint64_t n);

// Cell texts; a width or precision beyond 65535 is a ValueError.
Result<std::string> format_integer_cell(int64_t v, uint64_t w);
Result<std::string> format_count_cell(uint64_t v, uint64_t w);
Result<std::string> format_real_cell(uint64_t a, double x);
void trim_trailing_zeros(std::string& s);

}  // namespace mv
