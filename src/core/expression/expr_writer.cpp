/*
 * Renders expressions as text, either as wrapped model lines or as debug records. Higher-order
 * terms are written first, then quadratic and linear ones, then the offset. The term writers share
 * a flag that tells whether something has been written yet, which decides how the next sign is
 * formed. Each term is assembled as one string and then appended through the ModelWriter, whose
 * column count decides where lines break.
 */
#include "core/expression/expr_writer.hpp"

#include <cstdio>

#include "utils/panic.hpp"

namespace mv {

namespace {

// Returns a copy of the name, so it stays valid after the read lock is released at the end of the
// call.
std::string name_of(const SharedEnvironment& env, VarId id) {
    auto g = env.lock_read();
    return at(g->variables, id).name;
}

// The result is a view into the caller's text, which has to outlive it.
std::string_view strip_minus(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return s;
}

// Passing the term as a single piece keeps it on one line. The flag is cleared here, so the
// coefficient must be formatted before this call.
void write_term(ModelWriter& w, bool& first_term, const std::string& text) {
    if (!first_term) write_separator(w);
    append_text(w, text);
    first_term = false;
}

}  // namespace

// Breaks only before the text, never inside it, so a piece longer than the width runs past the
// limit. Columns are counted in bytes.
void append_text(ModelWriter& w, std::string_view text) {
    if (w.column + text.size() > kModelWriterWidth) write_newline(w);
    w.out.append(text);
    w.column += text.size();
}

void write_separator(ModelWriter& w) {
    if (w.column >= kModelWriterWidth) {
        write_newline(w);
    } else {
        w.out += ' ';
        w.column += 1;
    }
}

// Puts a separator on both sides of the token, each of which turns into a newline once the line is
// full. The fit is tested after the leading separator has been counted, since that space can use
// up the last column.
void write_token(ModelWriter& w, std::string_view token) {
    if (w.column >= kModelWriterWidth) {
        write_newline(w);
        if (w.column + token.size() > kModelWriterWidth) write_newline(w);
    } else {
        w.out += ' ';
        w.column += 1;
        if (w.column + token.size() > kModelWriterWidth) write_newline(w);
    }
    w.out.append(token);
    w.column += token.size();
    if (w.column >= kModelWriterWidth) {
        write_newline(w);
    } else {
        w.out += ' ';
        w.column += 1;
    }
}

// The first term carries its sign directly, while later ones get a spaced operator: -2.5 gives
// "-2.5 * " first and "- 2.5 * " afterwards. A coefficient of 1 or -1 leaves out the number, so
// only the sign, if any, precedes the name.
std::string format_coefficient(bool first, double c) {
    if (c == 1.0) return first ? "" : "+ ";
    if (c == -1.0) return first ? "-" : "- ";
    std::string s = dbg::float_display(c);
    if (c < 0.0) {
        if (first) return s + " * ";
        std::string out = "- ";
        out += strip_minus(s);
        out += " * ";
        return out;
    }
    return (first ? "" : "+ ") + s + " * ";
}

void write_linear_terms(ModelWriter& w, const LinearTerms& terms, const SharedEnvironment& env, bool& first_term) {
    for (const auto& l : terms.entries) {
        // Skipping leaves first_term untouched, so the next nonzero term is still formatted as the
        // first.
        if (l.coef == 0.0) continue;
        std::string text = format_coefficient(first_term, l.coef);
        text += name_of(env, l.id);
        write_term(w, first_term, text);
    }
}

void write_quadratic_terms(ModelWriter& w, const QuadraticTerms& terms, const SharedEnvironment& env, bool& first_term) {
    for (const auto r : terms.rows()) {
        for (const auto& q : r.entries) {
            if (q.coef == 0.0) continue;
            std::string text = format_coefficient(first_term, q.coef);
            text += name_of(env, r.row);
            text += " * ";
            text += name_of(env, q.col);
            write_term(w, first_term, text);
        }
    }
}

void write_higher_order_terms(ModelWriter& w, const HigherOrderTerms& terms, const SharedEnvironment& env,
                              bool& first_term) {
    for (size_t i = 0; i < terms.size(); ++i) {
        if (terms.coef(i) == 0.0) continue;
        std::string text = format_coefficient(first_term, terms.coef(i));
        // This flag separates the factors within one term and is independent of first_term, which
        // separates terms.
        bool first = true;
        for (VarId id : terms.key(i)) {
            if (!first) text += " * ";
            first = false;
            text += name_of(env, id);
        }
        write_term(w, first_term, text);
    }
}

// Produces text such as "2.5 * x * y - x + 1.5". A zero offset is left out even when no term was
// written, so an expression that is zero throughout yields no text.
void write_expression(ModelWriter& w, const Expression& e) {
    bool first_term = true;
    if (e.higher_order) write_higher_order_terms(w, *e.higher_order, e.env, first_term);
    if (e.quadratic) write_quadratic_terms(w, *e.quadratic, e.env, first_term);
    write_linear_terms(w, e.linear, e.env, first_term);
    const double k = e.offset;
    if (k != 0.0) {
        std::string s = dbg::float_display(k);
        if (first_term) {
            append_text(w, s);
        } else {
            write_separator(w);
            std::string text = k < 0.0 ? "- " : "+ ";
            // The operator already shows the sign, so the number's own minus is removed.
            text += k < 0.0 ? strip_minus(s) : std::string_view(s);
            append_text(w, text);
        }
    }
}

std::string expression_to_string(const Expression& e) {
    ModelWriter w;
    write_expression(w, e);
    // A member of a local object isn't moved implicitly on return, so the explicit move avoids
    // copying the text.
    return std::move(w.out);
}

std::string fmt_active_set_debug(const ActiveSet& s, const dbg::Fmt& f) {
    char addr[32];
    auto a = reinterpret_cast<uintptr_t>(s.storage());
    if (f.pretty)
        std::snprintf(addr, sizeof addr, "0x%016llx", static_cast<unsigned long long>(a));
    else
        std::snprintf(addr, sizeof addr, "0x%llx", static_cast<unsigned long long>(a));
    std::string head = f.record("ActiveSet<u64, LsbFirst>", {{"addr", addr},
                                                             {"head", "000000"},
                                                             {"bits", std::to_string(s.len())},
                                                             {"capacity", std::to_string(s.capacity_bits())}});
    std::vector<std::string> bits;
    bits.reserve(s.len());
    // The set's positions are visited and the gaps filled with zeros, which relies on ascending
    // order. Positions 1 and 3 in a set of length 5 give 0, 1, 0, 1, 0, the last zero coming from
    // the loop after the visit.
    size_t next = 0;
    s.for_each([&](size_t i) {
        while (next < i) {
            bits.emplace_back("0");
            ++next;
        }
        bits.emplace_back("1");
        ++next;
    });
    while (next < s.len()) {
        bits.emplace_back("0");
        ++next;
    }
    return head + " " + f.list(bits);
}

std::string fmt_expression_debug(const Expression& e, const dbg::Fmt& f) {
    // Each part gets its own writer and flag, so it starts without a leading plus and wraps
    // independently of the others. An absent part shows as None, whereas one with only zero
    // coefficients shows as empty text.
    auto part = [&](auto&& write) {
        ModelWriter w;
        bool first = true;
        write(w, first);
        return std::move(w.out);
    };
    std::string linear = part([&](ModelWriter& w, bool& first) { write_linear_terms(w, e.linear, e.env, first); });
    std::string quadratic = e.quadratic ? part([&](ModelWriter& w, bool& first) {
        write_quadratic_terms(w, *e.quadratic, e.env, first);
    })
                                        : std::string("None");
    std::string higher = e.higher_order ? part([&](ModelWriter& w, bool& first) {
        write_higher_order_terms(w, *e.higher_order, e.env, first);
    })
                                        : std::string("None");
    return f.record("Expression", {{"environment_id", std::to_string(env_id_of(e.env))},
                                   {"offset", dbg::float_debug(e.offset)},
                                   {"linear", std::move(linear)},
                                   {"quadratic", std::move(quadratic)},
                                   {"higher_order", std::move(higher)},
                                   {"active", fmt_active_set_debug(e.active, f)},
                                   {"num_variables", std::to_string(e.num_variables())}});
}

}  // namespace mv
