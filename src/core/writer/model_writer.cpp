// The model text.
#include "core/writer/model_writer.hpp"

#include <array>
#include <vector>

#include "core/constraints/collection.hpp"
#include "core/expression/expr_writer.hpp"
#include "core/model/model.hpp"
#include "utils/debug_fmt.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

// The leading half of write_token for a word of n bytes: a blank, or the
// line breaks the margin asks for.
void write_token_lead(ModelWriter& w, size_t n) {
    // At or past the width, a line break stands in for the blank. The second break comes only when
    // the indentation and the word together exceed the width.
    if (w.column >= kModelWriterWidth) {
        write_newline(w);
        if (w.column + n > kModelWriterWidth) write_newline(w);
    } else {
        // The blank is written before the fit is tested, so it may end a line: from column 70 a
        // 9-byte word ends at exactly 80 and stays, from column 78 the blank reaches 79 and the
        // word moves to the next line.
        w.out += ' ';
        w.column += 1;
        if (w.column + n > kModelWriterWidth) write_newline(w);
    }
}

void write_bounds_section(ModelWriter& w, const SharedEnvironment& env) {
    // Held until return, because kept points at records in the locked table and their names are
    // read while writing.
    auto st = env.lock_read();
    std::vector<const VariableRecord*> kept;
    for (const VariableRecord* rec : collect_non_ghost_variables(*st))
        if (rec->vtype == Vtype::Integer || rec->vtype == Vtype::Real) kept.push_back(rec);
    // Returning before the heading keeps an empty section out of the text.
    if (kept.empty()) return;
    write_newline(w);
    append_text(w, "Bounds");
    w.indent += 2;
    write_newline(w);
    bool first = true;
    for (const VariableRecord* rec : kept) {
        if (!first) write_newline(w);
        first = false;
        // The variable's position is recovered by pointer subtraction, which needs rec to point
        // into the contiguous array behind variables.data().
        const Bounds b = st->variables.bounds(static_cast<size_t>(rec - st->variables.data()));
        const Bound& lo = b.lower;
        const Bound& hi = b.upper;
        if (lo.has_value()) {
            append_text(w, dbg::float_display(lo.value));
            write_token(w, "<=");
            append_text(w, rec->name);
            if (hi.has_value()) {
                write_token(w, "<=");
                append_text(w, dbg::float_display(hi.value));
            }
        } else if (hi.has_value()) {
            append_text(w, rec->name);
            write_token(w, "<=");
            append_text(w, dbg::float_display(hi.value));
        } else {
            static constexpr std::string_view kUnbounded = "unbounded";
            append_text(w, rec->name);
            // Only the leading half of a token is wanted, as nothing follows this word on its
            // line; the column is then advanced by hand to match the output.
            write_token_lead(w, kUnbounded.size());
            w.out += kUnbounded;
            w.column += kUnbounded.size();
        }
    }
    w.indent -= 2;
}

void write_type_sections(ModelWriter& w, const SharedEnvironment& env) {
    // Indexed by the Vtype byte, so the size must cover values 0 to 4, and the sections come out
    // in enum order.
    std::array<std::vector<std::string>, 5> groups;
    {
        // Names are copied so that the lock can be dropped at the end of this block, before any
        // text is written.
        auto st = env.lock_read();
        for (const VariableRecord* rec : collect_non_ghost_variables(*st))
            groups[static_cast<size_t>(rec->vtype)].push_back(rec->name);
    }
    for (size_t t = 0; t < groups.size(); ++t) {
        const auto& names = groups[t];
        if (names.empty()) continue;
        write_newline(w);
        append_text(w, vtype_name(static_cast<Vtype>(t)));
        w.indent += 2;
        write_newline(w);
        append_text(w, names.front());
        for (size_t i = 1; i < names.size(); ++i) {
            write_separator(w);
            append_text(w, names[i]);
        }
        // Undone for each section, otherwise the next heading would start two columns further
        // right.
        w.indent -= 2;
    }
}

}  // namespace

void write_model(ModelWriter& w, const Model& m) {
    append_text(w, "Model: " + m.name);
    write_newline(w);
    append_text(w, sense_display(m.sense));
    w.indent += 2;
    write_newline(w);
    write_expression(w, m.objective);
    w.indent -= 2;
    if (!m.constraints.empty()) {
        write_newline(w);
        append_text(w, "Subject To");
        w.indent += 2;
        write_newline(w);
        write_constraint_collection(w, m.constraints);
        w.indent -= 2;
    }
    // Both sections begin with their own line break and write nothing when they have no variables,
    // so no separator is written here.
    write_bounds_section(w, m.environment);
    write_type_sections(w, m.environment);
}

std::string fmt_model(const Model& m) {
    ModelWriter w;
    write_model(w, m);
    // A member of a local is not moved implicitly on return; without std::move the whole text
    // would be copied.
    return std::move(w.out);
}

}  // namespace mv
