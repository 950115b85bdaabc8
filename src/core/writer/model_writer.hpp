// The 80-column text writer of model and environment texts.
#pragma once

#include <cstddef>
#include <string>

namespace mv {

struct ModelWriter {
    std::string out;
    size_t column = 0;  // bytes since the last line feed
    size_t indent = 0;  // spaces after each line feed
};

inline constexpr size_t kModelWriterWidth = 80;

// A line feed and the indentation; the column becomes the indentation.
inline void write_newline(ModelWriter& w) {
    w.out += '\n';
    w.out.append(w.indent, ' ');
    w.column = w.indent;
}

}  // namespace mv
