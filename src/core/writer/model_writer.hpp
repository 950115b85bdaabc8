// The 80-column text writer of model, expression, constraint and environment
// texts. Lines break before a piece that would end past byte 80; a piece is
// never split. The expression steps (append_text, write_token, ...) are in
// core/expression/expr_writer.hpp.
#pragma once

#include <cstddef>
#include <string>

namespace mv {

struct Model;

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

// The model text: header, sense and objective, "Subject To" with the named
// constraints, "Bounds" of integer and real variables, one section per type.
// The caller holds the model's lock; the environment is locked here, never
// across two names.
void write_model(ModelWriter& w, const Model& m);
std::string fmt_model(const Model& m);

}  // namespace mv
