/*
 * Turns a solution into a text table with a footer. print_solution checks the options, gets the
 * sorted row positions from order_rows_for_print and puts them with the solution and options into
 * a Table, which both layouts read. The column layout settles one variable's width after another
 * until the line is full; the row layout grows widths shared by its lines and cuts surplus columns
 * at the end. Cell texts may come out longer or shorter than the width asked for, so padding to
 * the final width comes last.
 */
#include "core/solution/print.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "utils/debug_fmt.hpp"
#include "utils/errors.hpp"

namespace mv {

namespace {

// Also keeps the buffers sized from a precision small and the cast of a precision to int in range.
constexpr uint64_t kMaxFormatArg = 65535;
constexpr std::string_view kBar = "\u2502";
constexpr std::string_view kRule = "\u2500";

Error format_range_error() { return err::value_error("formatting argument out of range (at most 65535)"); }

// The index-out-of-range text of a per-row list shorter than the rows.
Error short_list_error(uint64_t len, uint64_t index) {
    return err::value_error("index out of range: the len is " + std::to_string(len) + " but the index is " +
                            std::to_string(index));
}

// Checked read of a list that may be shorter than the rows. The entry is returned by value, which
// also suits vector<bool>, whose elements cannot be referenced.
template <class V>
Result<typename V::value_type> at_row(const V& v, uint64_t i) {
    if (i >= v.size()) return short_list_error(v.size(), i);
    return v[i];
}

// Right-aligned: blanks on the left up to w characters.
Result<std::string> pad(std::string_view s, uint64_t w) {
    if (w > kMaxFormatArg) return format_range_error();
    const uint64_t have = text_width(s);
    std::string out;
    // Text wider than w is left whole, not cut; the test also keeps the unsigned w - have from
    // wrapping.
    if (have < w) out.assign(w - have, ' ');
    out += s;
    return out;
}

// NaN, inf and -inf as the plain form writes them; none for finite values.
std::optional<std::string> special_text(double x) {
    if (std::isnan(x)) return std::string("NaN");
    if (std::isinf(x)) return std::string(x < 0 ? "-inf" : "inf");
    return std::nullopt;
}

std::string fixed_text(double x, uint64_t precision) {
    if (auto s = special_text(x)) return *s;
    // 330 characters cover the up to 309 integer digits of a double with sign and point; the
    // precision adds the digits after it.
    std::string buf(330 + precision, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, static_cast<int>(precision));
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    return buf;
}

// "1.2e5", "1e-7": the exponent without sign for positive values and without
// leading zeros.
std::string exp_text(double x, uint64_t precision) {
    if (auto s = special_text(x)) return *s;
    std::string buf(32 + precision, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific,
                           static_cast<int>(precision));
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    // to_chars writes an exponent sign and at least two digits, so 1.2e+05 becomes 1.2e5 here. The
    // loop stops before the last digit, so e+00 still gives e0.
    const size_t e = buf.find('e');
    std::string out = buf.substr(0, e + 1);
    size_t i = e + 1;
    if (buf[i] == '-') out += '-';
    if (buf[i] == '+' || buf[i] == '-') ++i;
    while (i + 1 < buf.size() && buf[i] == '0') ++i;
    out.append(buf, i);
    return out;
}

// The digits of v in exponent form: 1234567 -> 1.234567e6, 1000000 -> 1e6.
std::string integer_exp_text(bool negative, uint64_t magnitude) {
    std::string digits = std::to_string(magnitude);
    // Taken before the zeros are stripped: 1200 has four digits, so the exponent is 3 and the
    // remaining 12 gives 1.2e3.
    const size_t exponent = digits.size() - 1;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = negative ? "-" : "";
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    return out + "e" + std::to_string(exponent);
}

// Digits that fit are returned unpadded. Longer ones take the exponent form, which keeps every
// significant digit and can itself exceed w: at width 5, 1000000 gives 1e6 after two blanks, but
// 123456 gives the nine characters 1.23456e5.
Result<std::string> integer_cell(bool negative, uint64_t magnitude, uint64_t w) {
    std::string text = (negative ? "-" : "") + std::to_string(magnitude);
    if (text.size() <= w) return text;
    return pad(integer_exp_text(negative, magnitude), w);
}

// --- the shared parts of both layouts

struct Table {
    // Both are references, so a Table must not outlive the solution and options it was made from.
    const Solution& s;
    const PrintOptions& o;
    std::vector<uint64_t> order;  // sorted row positions

    // The sample value of column col at row.
    Result<SampleValue> cell(uint64_t row, size_t col) const {
        SampleValue v = get_sample_cell(s, row, col);
        // An empty value means that the column has no entry at this row.
        if (v.empty()) return short_list_error(s.samples[col].size(), row);
        return v;
    }

    // The text of a sample value: binary and spin texts padded to w, the
    // numbers formatted at width num_w.
    Result<std::string> value_text(const SampleValue& v, uint64_t w, uint64_t num_w) const {
        // Integers and reals may come back shorter or longer than num_w, so callers measure the
        // text and pad it themselves.
        switch (v.tag) {
            case Vtype::Binary: return pad(v.i != 0 ? "1" : "0", w);
            case Vtype::Spin: return pad(v.i == 1 ? "1" : "-1", w);
            case Vtype::Integer: return format_integer_cell(v.i, num_w);
            case Vtype::Real: return format_real_cell(num_w, v.r);
            case Vtype::Ghost: break;
        }
        return std::string();
    }

    // A solution without the list shows ? in each row, while a present list that is too short is
    // an error.
    Result<std::string> real_or_unknown(const std::optional<std::vector<double>>& list, uint64_t row) const {
        if (!list) return std::string("?");
        return format_real_cell(o.max_column_length, MV_TRY(at_row(*list, row)));
    }

    Result<std::string> feasibility(uint64_t row) const {
        if (!s.feasible) return std::string("?");
        return std::string(MV_TRY(at_row(*s.feasible, row)) ? "t" : "f");
    }
};

// A real needs 4 because format_real_cell takes 4 off the width in its exponent branch; below that
// the unsigned result wraps and is refused.
uint64_t minimum_width(Vtype t) {
    switch (t) {
        case Vtype::Spin:
        case Vtype::Integer: return 2;
        case Vtype::Real: return 4;
        default: return 1;
    }
}

void join(std::string& out, const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ' ';
        out += cells[i];
    }
}

// --- column layout

struct TextColumn {
    uint64_t width = 0;
    std::string header;
    std::vector<std::string> cells;
};

// Pads every cell to the widest of them and of min_width.
Result<TextColumn> metadata_column(std::string_view header, std::vector<std::string> cells, uint64_t min_width) {
    TextColumn c;
    c.width = min_width;
    for (const auto& t : cells) c.width = std::max(c.width, text_width(t));
    for (auto& t : cells) t = MV_TRY(pad(t, c.width));
    c.header = MV_TRY(pad(header, c.width));
    c.cells = std::move(cells);
    return c;
}

Result<std::string> render_column_layout(const Table& t) {
    const Solution& s = t.s;
    const uint64_t L = t.o.max_line_length, C = t.o.max_column_length;
    // Only the rows shown are formatted and measured, so a long value further down does not widen
    // a column.
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(t.order.size(), t.o.max_lines));
    const bool meta = t.o.show_metadata != MetadataPlacement::Hide;

    std::vector<TextColumn> metas;
    uint64_t used = 0;
    if (meta) {
        std::vector<std::string> feas, raw, obj, count;
        for (size_t k = 0; k < shown; ++k) {
            const uint64_t row = t.order[k];
            // Three blanks and one character match the header, so this column is exactly 4 wide.
            feas.push_back("   " + MV_TRY(t.feasibility(row)));
            raw.push_back(MV_TRY(t.real_or_unknown(s.raw_energies, row)));
            obj.push_back(MV_TRY(t.real_or_unknown(s.obj_values, row)));
            count.push_back(MV_TRY(format_count_cell(MV_TRY(at_row(s.counts, row)), C)));
        }
        metas.push_back(MV_TRY(metadata_column("feas", std::move(feas), 4)));
        metas.push_back(MV_TRY(metadata_column("raw", std::move(raw), 3)));
        metas.push_back(MV_TRY(metadata_column("obj", std::move(obj), 3)));
        metas.push_back(MV_TRY(metadata_column("count", std::move(count), 5)));
        // The 9 is the feas column (4), three blanks between the four columns, and a blank with
        // the bar (2). Widths 3, 3 and 5 make 20. Each variable then adds its width and one blank,
        // whichever side the bar is on.
        used = metas[1].width + metas[2].width + metas[3].width + 9;
    }

    std::vector<TextColumn> vars;
    const size_t n_vars = std::min(s.variable_names.size(), s.samples.size());
    for (size_t v = 0; v < n_vars; ++v) {
        const std::string& name = s.variable_names[v];
        const Vtype kind = s.samples[v].kind();
        TextColumn c;
        c.width = std::min(C, text_width(name));
        if (kind == Vtype::Spin || kind == Vtype::Integer) c.width = std::max<uint64_t>(c.width, 2);
        if (kind == Vtype::Real) c.width = std::max<uint64_t>(c.width, 4);
        for (size_t k = 0; k < shown; ++k) {
            const SampleValue val = MV_TRY(t.cell(t.order[k], v));
            // Numbers are formatted at C rather than at the width reached so far, so their
            // precision does not depend on the name or on the rows above.
            std::string text = MV_TRY(t.value_text(val, c.width, C));
            c.width = std::max(c.width, text_width(text));
            c.cells.push_back(std::move(text));
        }
        // Cells made before the width last grew are still too narrow.
        for (auto& cell : c.cells) cell = MV_TRY(pad(cell, c.width));
        // The column is complete before this test, so an error in its values surfaces even if it
        // is then dropped; later columns are not read. The dots need a blank and three characters:
        // with L 80 and used 78, that makes 82, so the last accepted variable makes way for them.
        if (used + c.width + 1 > L) {
            if (used + 4 > L && !vars.empty()) vars.pop_back();
            TextColumn more;
            more.width = 3;
            more.header = "   ";
            more.cells.assign(shown, "...");
            vars.push_back(std::move(more));
            break;
        }
        used += c.width + 1;
        // Cut only now, as the values may have widened the column: at C 5, a nine-character value
        // lets nine characters of the name show.
        c.header = MV_TRY(pad(cut_chars(name, c.width), c.width));
        vars.push_back(std::move(c));
    }

    const auto place = t.o.show_metadata;
    std::vector<std::string> header;
    if (place == MetadataPlacement::Before) {
        for (const auto& m : metas) header.push_back(m.header);
        // As a list item the bar gets its blanks from join; the body lines write the same blanks
        // by hand to stay aligned.
        header.emplace_back(kBar);
    }
    for (const auto& v : vars) header.push_back(v.header);
    if (place == MetadataPlacement::After) {
        header.emplace_back(kBar);
        for (const auto& m : metas) header.push_back(m.header);
    }
    std::string out;
    join(out, header);
    for (size_t k = 0; k < shown; ++k) {
        std::vector<std::string> mc, vc;
        for (const auto& m : metas) mc.push_back(m.cells[k]);
        for (const auto& v : vars) vc.push_back(v.cells[k]);
        out += '\n';
        if (place == MetadataPlacement::Before) {
            join(out, mc);
            out += " ";
            out += kBar;
            out += " ";
            join(out, vc);
        } else if (place == MetadataPlacement::After) {
            join(out, vc);
            out += " ";
            out += kBar;
            out += " ";
            join(out, mc);
        } else {
            join(out, vc);
        }
    }
    if (t.order.size() > t.o.max_lines) out += "\n...";
    return out;
}

// --- row layout

struct TextLine {
    std::string label;
    std::vector<std::string> cells;
};

// State shared by the lines of the row layout. Each fill can lower limit and widen or append
// widths, so the texts of a line depend on the lines filled before it.
struct RowLayout {
    const Table& t;
    uint64_t limit;               // Q: sample positions beyond it are not shown
    std::vector<uint64_t> widths;  // [0] the labels, [j + 1] sample position j

    // Adds cells while they fit the line; make(j) gives the text of position j.
    template <class F>
    Result<void> fill(TextLine& line, F&& make) {
        // Counts cells and their blanks but not the label, which render_row_layout takes into
        // account at the end.
        uint64_t running = 0;
        for (uint64_t j = 0; j < t.order.size(); ++j) {
            std::string text = MV_TRY(make(j));
            const uint64_t w = text_width(text);
            // The text is made before this test, so an error at the first position left out still
            // fails the table. limit only falls: a line that breaks at 7 sets it to 7, and later
            // lines may still fill position 7 but not 8.
            if (j > limit || running + w + 1 > t.o.max_line_length) {
                limit = std::min(limit, j);
                break;
            }
            running += w + 1;
            // Positions come in order, so widths has at least j + 1 entries here and push_back
            // lands exactly at j + 1.
            if (j + 1 < widths.size())
                widths[j + 1] = std::max(widths[j + 1], w);
            else
                widths.push_back(w);
            line.cells.push_back(std::move(text));
        }
        return {};
    }

    // The width a cell of position j starts from.
    uint64_t start_width(uint64_t j, Vtype kind) const {
        const uint64_t C = t.o.max_column_length;
        // Widths left by earlier lines give a real more digits: at C 5, 3.14159 becomes 3.142, but
        // in a column already nine wide it stays 3.14159.
        return j + 1 < widths.size() ? std::max(C, widths[j + 1]) : std::max(C, minimum_width(kind));
    }
};

// The sum of the first n widths and the blanks between them (n >= 1).
uint64_t span(const std::vector<uint64_t>& widths, uint64_t n) {
    uint64_t total = n - 1;
    for (uint64_t i = 0; i < n; ++i) total += widths[i];
    return total;
}

Result<std::string> write_line(const TextLine& line, const std::vector<uint64_t>& widths, uint64_t shown_cols) {
    // shown_cols counts the label as a column, so 3 means the label and two cells, with the dots
    // in place of the third. A line without a further cell ends without dots.
    const uint64_t n = std::min<uint64_t>(line.cells.size() + 1, widths.size());
    std::string out = MV_TRY(pad(line.label, widths[0]));
    for (uint64_t k = 1; k < n; ++k) {
        if (k == shown_cols) {
            out += " ...";
            break;
        }
        out += ' ';
        out += MV_TRY(pad(line.cells[k - 1], widths[k]));
    }
    return out;
}

Result<std::string> render_row_layout(const Table& t) {
    const Solution& s = t.s;
    const uint64_t L = t.o.max_line_length, C = t.o.max_column_length, V = t.o.max_var_name_length;
    const uint64_t K = t.order.size();
    // The label and K samples make K + 1 columns, so this first limit excludes nothing until a
    // line overflows.
    RowLayout rl{t, K + 1, {0}};

    const size_t n_cols = s.samples.size();
    const size_t R = static_cast<size_t>(std::min<uint64_t>(n_cols, t.o.max_lines));
    std::vector<TextLine> var_lines(R);
    for (size_t i = 0; i < R; ++i) {
        TextLine& line = var_lines[i];
        line.label = std::string(cut_chars(MV_TRY(at_row(s.variable_names, i)), V));
        const Vtype kind = s.samples[i].kind();
        MV_TRY(rl.fill(line, [&](uint64_t j) -> Result<std::string> {
            const uint64_t w = rl.start_width(j, kind);
            return t.value_text(MV_TRY(t.cell(t.order[j], i)), w, w);
        }));
    }

    const bool meta = t.o.show_metadata != MetadataPlacement::Hide;
    std::vector<TextLine> meta_lines;
    if (meta) {
        meta_lines.resize(4);
        meta_lines[0].label = std::string(cut_chars("feasible", V));
        // Single characters need no fill; the bound repeats its test on limit. Cells left over
        // when limit falls further below are cut by write_line.
        for (uint64_t j = 0; j < K && j <= rl.limit; ++j)
            meta_lines[0].cells.push_back(MV_TRY(t.feasibility(t.order[j])));
        meta_lines[1].label = std::string(cut_chars("raw energy", V));
        MV_TRY(rl.fill(meta_lines[1], [&](uint64_t j) { return t.real_or_unknown(s.raw_energies, t.order[j]); }));
        meta_lines[2].label = std::string(cut_chars("objective value", V));
        MV_TRY(rl.fill(meta_lines[2], [&](uint64_t j) { return t.real_or_unknown(s.obj_values, t.order[j]); }));
        meta_lines[3].label = std::string(cut_chars("count", V));
        MV_TRY(rl.fill(meta_lines[3], [&](uint64_t j) -> Result<std::string> {
            return format_count_cell(MV_TRY(at_row(s.counts, t.order[j])), C);
        }));
    }

    std::vector<uint64_t>& widths = rl.widths;
    for (const auto& l : var_lines) widths[0] = std::max(widths[0], text_width(l.label));
    for (const auto& l : meta_lines) widths[0] = std::max(widths[0], text_width(l.label));

    // columns shown: the most, up to the limit, that leave room for " ..."
    const uint64_t budget = L - 4;  // L >= 5
    uint64_t shown_cols = 0;
    // Counts down, label column included, to the first span that fits. With widths 4, 5, 5, 5 and
    // L 20 the budget is 16: four columns span 22, three span 16, so 3 are shown. If the label
    // column alone is too wide, shown_cols stays 0 and the table fails.
    for (uint64_t n = std::max<uint64_t>(1, std::min<uint64_t>(rl.limit, widths.size())); n >= 1; --n) {
        if (span(widths, n) <= budget) {
            shown_cols = n;
            break;
        }
    }
    if (shown_cols == 0)
        return err::value_error("range end index 18446744073709551615 out of range for slice of length " +
                                std::to_string(widths.size()));
    // More than K columns means that all samples are shown; otherwise the rule also covers the
    // four characters of the dots.
    const uint64_t rule_width = span(widths, shown_cols) + (shown_cols > K ? 0 : 4);
    std::string rule;
    for (uint64_t i = 0; i < rule_width; ++i) rule += kRule;

    std::string out;
    if (t.o.show_metadata == MetadataPlacement::Before) {
        for (const auto& l : meta_lines) {
            out += MV_TRY(write_line(l, widths, shown_cols));
            out += '\n';
        }
        out += rule;
        out += '\n';
    }
    for (size_t i = 0; i < var_lines.size(); ++i) {
        if (i) out += '\n';
        out += MV_TRY(write_line(var_lines[i], widths, shown_cols));
    }
    if (n_cols > t.o.max_lines) out += "\n...";
    if (t.o.show_metadata == MetadataPlacement::After) {
        out += '\n';
        out += rule;
        out += '\n';
        for (size_t i = 0; i < meta_lines.size(); ++i) {
            if (i) out += '\n';
            out += MV_TRY(write_line(meta_lines[i], widths, shown_cols));
        }
    }
    return out;
}

std::string render_print_footer(const Solution& s) {
    // The totals cover the whole solution, not just the part shown. The table ends without a line
    // break, so these two leave one empty line.
    std::string out = "\n\nTotal samples: " + std::to_string(s.n_samples) +
                      "\nTotal variables: " + std::to_string(s.samples.size());
    if (s.timing) {
        auto total = timing_total(*s.timing);
        out += "\n\nTiming:\nTotal: " + dbg::float_display(total ? duration_seconds(*total) : 0.0) + "s";
        if (s.timing->qpu) out += "\nQPU: " + dbg::float_display(*s.timing->qpu) + "s";
    }
    return out;
}

Error option_error(const char* text, uint64_t v) { return err::value_error(text + std::to_string(v)); }

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the three-byte bar counts
// as one.
uint64_t text_width(std::string_view s) {
    uint64_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view cut_chars(std::string_view s, uint64_t n) {
    size_t i = 0;
    uint64_t seen = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the next character, so the continuation bytes of the last
            // one kept stay with it. The result is a view into the caller's text.
            if (seen == n) break;
            ++seen;
        }
    }
    return s.substr(0, i);
}

Result<std::string> format_integer_cell(int64_t v, uint64_t w) {
    const bool negative = v < 0;
    // Negated as unsigned, because -v would overflow for the smallest int64; here that value gives
    // 2^63.
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return integer_cell(negative, magnitude, w);
}

Result<std::string> format_count_cell(uint64_t v, uint64_t w) { return integer_cell(false, v, w); }

void trim_trailing_zeros(std::string& s) {
    const size_t dot = s.find('.');
    // Exponent texts are left alone, as the zero in 1.5e10 carries value. Otherwise one digit
    // stays after the point: 2.500 becomes 2.5 and 2.000 becomes 2.0.
    if (dot == std::string::npos || s.find('e') != std::string::npos) return;
    while (s.size() > dot + 2 && s.back() == '0') s.pop_back();
}

// The length of the rounded integer part picks the form. At a 5, 3.14159 has b 1, so p is 3 and
// gives 3.142; 12345.6 has b 5, so the exponent form with p 1 gives 1.2e4. Zeros are trimmed after
// padding, so the text can end up shorter than a.
Result<std::string> format_real_cell(uint64_t a, double x) {
    const uint64_t b = text_width(fixed_text(x, 0));
    // unsigned as the widths are: a below 2 leaves no room for any precision
    if (b <= a - 2) {
        // The 1 is for the point. With a at 0 or 1, p wraps to a huge number and is refused below.
        const uint64_t p = a - b - 1;
        if (p > kMaxFormatArg) return format_range_error();
        std::string text = MV_TRY(pad(fixed_text(x, p), a));
        trim_trailing_zeros(text);
        return text;
    }
    // The 4 covers the first digit, the point, the e and a one-digit exponent. A sign or a longer
    // exponent makes the text wider than a.
    const uint64_t p = a - 4;
    if (p > kMaxFormatArg) return format_range_error();
    return pad(exp_text(x, p), a);
}

Result<std::vector<uint64_t>> order_rows_for_print(const Solution& s) {
    const uint64_t K = s.n_samples;
    // Each list present must cover all K rows, since the comparator indexes them unchecked. The
    // first missing position equals the length, hence len twice.
    auto check = [&](uint64_t len) -> Result<void> {
        if (len < K) return short_list_error(len, len);
        return {};
    };
    if (s.feasible) MV_TRY(check(s.feasible->size()));
    if (s.obj_values) MV_TRY(check(s.obj_values->size()));
    if (s.raw_energies) MV_TRY(check(s.raw_energies->size()));
    MV_TRY(check(s.counts.size()));
    std::vector<uint64_t> order(K);
    for (uint64_t i = 0; i < K; ++i) order[i] = i;
    // by_value puts the larger signed value first. When minimizing, 3 and 5 become -3 and -5, so 3
    // leads.
    const double sign = s.sense == Sense::Max ? 1.0 : -1.0;
    auto by_value = [sign](const std::vector<double>& v, uint64_t a, uint64_t b) -> int {
        const double x = sign * v[a], y = sign * v[b];
        return x > y ? -1 : (x < y ? 1 : 0);
    };
    // Feasible rows lead, then objective value, raw energy and finally the higher count decide.
    // Absent lists are skipped, and full ties keep their row order.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        if (s.feasible && (*s.feasible)[a] != (*s.feasible)[b]) return static_cast<bool>((*s.feasible)[a]);
        if (s.obj_values)
            if (int c = by_value(*s.obj_values, a, b)) return c < 0;
        if (s.raw_energies)
            if (int c = by_value(*s.raw_energies, a, b)) return c < 0;
        return s.counts[a] > s.counts[b];
    });
    return order;
}

Result<std::string> print_solution(const Solution& s, const PrintOptions& o) {
    // These checks must precede rendering: the row layout computes L - 4 unsigned, which would
    // wrap for a smaller limit.
    if (o.max_line_length < 5)
        return option_error("`max_line_length needs` to be at least 5; actual value: ", o.max_line_length);
    if (o.max_column_length < 1)
        return option_error("`max_column_length` needs to be at least 1; actual value: ", o.max_column_length);
    if (o.max_lines < 1) return option_error("`max_lines` needs to be at least 1; actual value: ", o.max_lines);
    if (o.max_var_name_length < 1)
        return option_error("`max_var_name_length` needs to be at least 1; actual value: ", o.max_var_name_length);
    Table t{s, o, MV_TRY(order_rows_for_print(s))};
    std::string out = MV_TRY(o.layout == PrintLayout::Column ? render_column_layout(t) : render_row_layout(t));
    out += render_print_footer(s);
    return out;
}

}  // namespace mv
