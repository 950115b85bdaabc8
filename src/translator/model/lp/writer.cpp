#include "translator/model/lp/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include <unicode/utf8.h>

#include "translator/model/lp/number.hpp"
#include "translator/model/lp/reader.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv::lp {

namespace {

Error fail(std::string msg) { return err::translation(std::move(msg)); }

constexpr const char* kHigherOrder = "cannot create an LP file from a model with higher order terms";
constexpr const char* kSpin = "LP files cannot contain variables of type SPIN";

// Counts bytes (first pass) or writes them (second pass).
struct Counter {
    size_t n = 0;
    void put(char) { ++n; }
    void put(std::string_view s) { n += s.size(); }
};
struct Filler {
    char* p;
    void put(char c) { *p++ = c; }
    void put(std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
};

struct Num {
    char buf[kNumberTextMax];
    size_t len;
    explicit Num(double x) : len(number_text(x, buf)) {}
    std::string_view sv() const { return {buf, len}; }
};

// A name that LP readers take for a section or bound keyword, or for a number.
bool is_reserved_name(std::string_view name) { return is_lp_keyword(name); }

// A variable name the reader gives back as one name and other readers read as
// a name: the environment's name rule without ',', and no keyword.
// (A decoded environment may hold any text as a name.)
bool name_is_writable(std::string_view name) {
    auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.empty() || !letter(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return !is_reserved_name(name);
}

// A constraint key the reader gives back and other readers take as a key: no
// ":", no white space, none of the characters of terms, comparators and
// comments.
bool key_is_writable(std::string_view key) {
    if (key.empty()) return false;
    int32_t i = 0, n = static_cast<int32_t>(key.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(key.data()), i, n, c);
        if (c < 0 || is_unicode_space(static_cast<char32_t>(c))) return false;
        switch (c) {
            case ':': case '+': case '-': case '*': case '^':
            case '<': case '>': case '=': case '[': case ']': case '\\': return false;
            default: break;
        }
    }
    return true;
}

// A type-section line that the reader could take for a header.
bool starts_with_keyword(std::string_view line) {
    static constexpr std::string_view kSpellings[] = {
        "\\",       "end",     "minimize", "minimum", "min",     "maximize", "maximum", "max",
        "subject to", "such that", "st",     "s.t.",    "bounds", "binary",   "binaries", "bin",
        "general",  "generals", "gen"};
    std::string low;
    for (size_t i = 0; i < line.size() && i < 16; ++i) {
        char c = line[i];
        low += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (std::string_view k : kSpellings)
        if (std::string_view(low).substr(0, k.size()) == k) return true;
    return false;
}

// One token of an expression before sign spacing.
struct Tok {
    enum Kind : uint8_t { Open, CloseHalf, Close, Plus, Lin, Quad, Zero, Const } kind;
    bool first = false;  // first of its kind (no "+")
    double c = 0.0;
    VarId a = 0, b = 0;
};

// Writes bytes to a file in chunks; the first failed write is kept and ends
// the writing.
struct FileOut {
    int fd;
    std::vector<char> buf;
    size_t used = 0;
    int err = 0;

    explicit FileOut(int f) : fd(f), buf(size_t{1} << 20) {}
    void put(char c) {
        if (used == buf.size()) flush();
        buf[used++] = c;
    }
    void put(std::string_view s) {
        while (!s.empty()) {
            if (used == buf.size()) flush();
            size_t k = std::min(s.size(), buf.size() - used);
            std::memcpy(buf.data() + used, s.data(), k);
            used += k;
            s.remove_prefix(k);
        }
    }
    void flush() {
        size_t done = 0;
        while (done < used && err == 0) {
            ssize_t k = ::write(fd, buf.data() + done, used - done);
            if (k < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += static_cast<size_t>(k);
        }
        used = 0;
    }
};

class LpWriter {
public:
    LpWriter(const Model& m, const EnvironmentState& st) : m_(m), st_(st) {
        ghost_.assign(st.variables.size(), false);
        for (uint64_t g : st.ghost_vars)
            if (g < ghost_.size()) ghost_[g] = true;
    }

    // Every check, in the order the text is written; nothing is kept but a
    // few bits per variable.
    Result<void> validate() {
        if (m_.name.find('\n') != std::string::npos || m_.name.find('\r') != std::string::npos)
            return fail("LP files cannot carry a model name with a line break");
        MV_TRY(check_expression(m_.objective, true));
        for (const auto& [key_view, c] : m_.constraints.entries()) {
            const std::string_view key = key_view;
            MV_TRY(check_expression(c.lhs, false));
            if (!key_is_writable(key)) return fail("LP files cannot carry the constraint key '" + std::string(key) + "'");
            if (std::isnan(c.rhs)) return fail("LP files cannot carry the right-hand side NaN of constraint '" + std::string(key) + "'");
            const double rhs = rhs_of(c);
            if (std::isfinite(c.rhs) && !std::isfinite(rhs))
                return fail("LP files cannot carry the constraint '" + std::string(key) +
                            "': its right-hand side less its constant is " + number_text(rhs));
        }
        for (size_t id = 0; id < st_.variables.size(); ++id) {
            if (ghost_[id]) continue;
            const VariableRecord* r = &st_.variables[id];
            if (r->vtype == Vtype::Spin) return fail(kSpin);
            if (r->vtype == Vtype::Binary) continue;
            if (!name_is_writable(r->name)) return fail("LP files cannot carry the variable name '" + r->name + "'");
            const Bounds b = st_.variables.bounds(id);
            if (b.lower.has_value() && std::isnan(b.lower.value))
                return fail("LP files cannot carry the lower bound NaN of variable '" + r->name + "'");
            if (b.upper.has_value() && std::isnan(b.upper.value))
                return fail("LP files cannot carry the upper bound NaN of variable '" + r->name + "'");
            // Read back, "x >= inf" and "x <= -inf" leave the side unbounded.
            if (b.lower.has_value() && std::isinf(b.lower.value) && b.lower.value > 0)
                return fail("LP files cannot carry the lower bound inf of variable '" + r->name + "'");
            if (b.upper.has_value() && std::isinf(b.upper.value) && b.upper.value < 0)
                return fail("LP files cannot carry the upper bound -inf of variable '" + r->name + "'");
        }
        std::optional<Error> bad;
        for (Vtype want : {Vtype::Binary, Vtype::Integer})
            for_each_typed(want, [&](VarId v) {
                (want == Vtype::Binary ? has_binaries_ : has_generals_) = true;
                if (!bad && !name_is_writable(name(v)))
                    bad = fail("LP files cannot carry the variable name '" + name(v) + "'");
            });
        if (bad) return std::move(*bad);
        // A binary that no written term names (unused, or its terms
        // cancelled) gets a bound line, so that readers know it before the
        // type section.
        for_each_typed(Vtype::Binary, [&](VarId v) {
            if (v < named_.size() && named_[v]) return;
            set_bit(bounded_binary_, v);
        });
        return Unit{};
    }

    template <class Out>
    void emit(Out& o) const {
        o.put("\\ Model ");
        o.put(m_.name);
        o.put("\n\\ Problem name: ");
        o.put(m_.name);
        o.put("\n\n");
        o.put(m_.sense == Sense::Max ? "Maximize\n" : "Minimize\n");
        emit_objective(o);
        o.put("Subject To\n");
        size_t k = 0;
        for (const auto& [key, c] : m_.constraints.entries()) {
            if (k) o.put('\n');
            o.put(' ');
            o.put(key);
            o.put(": ");
            emit_lhs(o, c.lhs);
            o.put(' ');
            o.put(c.comparator == Comparator::Eq ? "=" : c.comparator == Comparator::Le ? "<=" : ">=");
            o.put(' ');
            o.put(Num(rhs_of(c)).sv());
            ++k;
        }
        o.put('\n');
        o.put("Bounds\n");
        bool first = true;
        for (size_t id = 0; id < st_.variables.size(); ++id) {
            if (ghost_[id]) continue;
            const VariableRecord* r = &st_.variables[id];
            if (!has_bound_line(*r, id)) continue;
            if (!first) o.put('\n');
            first = false;
            o.put(' ');
            if (r->vtype == Vtype::Binary) {
                o.put("0 <= ");
                o.put(r->name);
                o.put(" <= 1");
                continue;
            }
            const Bounds b = st_.variables.bounds(id);
            const Bound& lo = b.lower;
            const Bound& up = b.upper;
            if (lo.has_value() && up.has_value()) {
                o.put(Num(lo.value).sv());
                o.put(" <= ");
                o.put(r->name);
                o.put(" <= ");
                o.put(Num(up.value).sv());
            } else if (lo.has_value()) {
                o.put(r->name);
                o.put(" >= ");
                o.put(Num(lo.value).sv());
            } else if (up.has_value()) {
                // "x <= u" alone means a lower bound of 0 to LP readers.
                o.put("-inf <= ");
                o.put(r->name);
                o.put(" <= ");
                o.put(Num(up.value).sv());
            } else {
                o.put(r->name);
                o.put(" free");
            }
        }
        o.put('\n');
        if (has_binaries_) {
            o.put("Binaries\n");
            emit_names(o, Vtype::Binary);
            o.put('\n');
        }
        if (has_generals_) {
            o.put("Generals\n");
            emit_names(o, Vtype::Integer);
        }
        o.put('\n');
        o.put("End\n");
    }

private:
    const VariableName& name(VarId id) const { return at(st_.variables, id).name; }
    // The written right-hand side: the left side's constant moves over.
    static double rhs_of(const Constraint& c) { return c.lhs.offset == 0.0 ? c.rhs : c.rhs - c.lhs.offset; }
    bool removed(VarId id) const { return at(st_.variables, id).vtype == Vtype::Ghost; }
    static void set_bit(std::vector<bool>& bits, size_t i) {
        if (bits.size() <= i) bits.resize(i + 1, false);
        bits[i] = true;
    }
    static bool bit(const std::vector<bool>& bits, size_t i) { return i < bits.size() && bits[i]; }

    // The checks of one expression, in the order of its tokens; the
    // objective's used and zero-term variables are recorded.
    Result<void> check_expression(const Expression& e, bool objective) {
        if (!e.env.same(m_.environment)) panic("LP writer: an expression on another environment");
        if (e.higher_order) {
            const auto& h = *e.higher_order;
            for (size_t i = 0; i < h.size(); ++i)
                if (h.coef(i) != 0.0) return fail(kHigherOrder);
        }
        auto finite = [&](double c) -> std::optional<Error> {
            if (std::isfinite(c)) return std::nullopt;
            return fail("LP files cannot carry the coefficient " + number_text(c));
        };
        auto record = [&](VarId v) {
            set_bit(named_, v);
            if (objective) set_bit(used_, v);
        };
        for (const auto& l : e.linear.entries) {
            if (l.coef == 0.0) continue;
            if (auto er = finite(l.coef)) return *er;
            MV_TRY(check_name(l.id));
            record(l.id);
        }
        if (e.quadratic)
            for (const auto r : e.quadratic->rows())
                for (const auto& q : r.entries) {
                    if (q.coef == 0.0) continue;
                    if (auto er = finite(q.coef)) return *er;
                    MV_TRY(check_name(r.row));
                    MV_TRY(check_name(q.col));
                    record(r.row);
                    record(q.col);
                    if (auto er = finite(objective ? 2.0 * q.coef : q.coef)) return *er;
                }
        // A left-hand side's constant is written on the right-hand side.
        if (e.offset != 0.0)
            if (auto er = finite(e.offset)) return *er;
        if (objective) {
            // Constraint variables without a term here get "+0 name", by ascending id.
            for (const auto& [key, c] : m_.constraints.entries())
                c.lhs.active.for_each([&](size_t id) { set_bit(extra_, id); });
            for (size_t id = 0; id < extra_.size(); ++id) {
                if (!zero_term(id)) continue;
                MV_TRY(check_name(static_cast<VarId>(id)));
                set_bit(named_, id);
            }
        }
        return Unit{};
    }

    // A removed variable's slot has no name a reader could give back.
    Result<void> check_name(VarId v) const {
        if (removed(v)) return fail("LP files cannot carry a term of a removed variable (id " + std::to_string(v) + ")");
        if (name_is_writable(name(v))) return Unit{};
        return fail("LP files cannot carry the variable name '" + name(v) + "'");
    }

    // An objective "+0 name" entry: a constraint variable without a term in
    // the objective (a removed slot there has only zero terms, or its
    // constraint is refused).
    bool zero_term(size_t id) const { return bit(extra_, id) && !bit(used_, id) && !removed(static_cast<VarId>(id)); }

    // The tokens of an expression, one at a time: "[", quadratic terms,
    // "]" (or "] / 2"), "+", linear terms, the objective's zero entries,
    // the objective's constant.
    class Tokens {
    public:
        Tokens(const LpWriter& w, const Expression& e, bool objective) : w_(w), e_(e), objective_(objective) {
            if (e.quadratic)
                for (const auto r : e.quadratic->rows())
                    for (const auto& q : r.entries) has_quad_ = has_quad_ || q.coef != 0.0;
            for (const auto& l : e.linear.entries) has_lin_ = has_lin_ || l.coef != 0.0;
            if (objective)
                for (size_t id = 0; id < w.extra_.size() && !has_lin_; ++id) has_lin_ = w.zero_term(id);
            phase_ = has_quad_ ? Phase::Open : Phase::Lin;
        }

        bool next(Tok& t) {
            for (;;) {
                switch (phase_) {
                    case Phase::Open:
                        phase_ = Phase::Quad;
                        t = Tok{Tok::Open};
                        return true;
                    case Phase::Quad: {
                        const auto rows = e_.quadratic->rows();
                        if (!row_) row_ = rows.begin();
                        while (*row_ != rows.end()) {
                            const auto r = **row_;
                            while (col_ < r.entries.size()) {
                                const auto& q = r.entries[col_++];
                                if (q.coef == 0.0) continue;
                                t = Tok{Tok::Quad, !quad_seen_, objective_ ? 2.0 * q.coef : q.coef, r.row, q.col};
                                quad_seen_ = true;
                                return true;
                            }
                            ++*row_;
                            col_ = 0;
                        }
                        phase_ = Phase::Close;
                        continue;
                    }
                    case Phase::Close:
                        phase_ = has_lin_ ? Phase::Plus : Phase::Lin;
                        t = Tok{objective_ ? Tok::CloseHalf : Tok::Close};
                        return true;
                    case Phase::Plus:
                        phase_ = Phase::Lin;
                        t = Tok{Tok::Plus};
                        return true;
                    case Phase::Lin: {
                        const auto& l = e_.linear.entries;
                        while (lin_ < l.size()) {
                            const auto& x = l[lin_++];
                            if (x.coef == 0.0) continue;
                            t = Tok{Tok::Lin, !lin_seen_, x.coef, x.id, 0};
                            lin_seen_ = true;
                            return true;
                        }
                        phase_ = objective_ ? Phase::Zero : Phase::Done;
                        continue;
                    }
                    case Phase::Zero:
                        while (zero_ < w_.extra_.size()) {
                            size_t id = zero_++;
                            if (!w_.zero_term(id)) continue;
                            t = Tok{Tok::Zero, false, 0.0, static_cast<VarId>(id), 0};
                            return true;
                        }
                        phase_ = Phase::Const;
                        continue;
                    case Phase::Const:
                        phase_ = Phase::Done;
                        if (e_.offset == 0.0) continue;
                        t = Tok{Tok::Const, false, e_.offset};
                        return true;
                    case Phase::Done: return false;
                }
            }
        }

    private:
        enum class Phase : uint8_t { Open, Quad, Close, Plus, Lin, Zero, Const, Done };
        const LpWriter& w_;
        const Expression& e_;
        bool objective_;
        bool has_quad_ = false, has_lin_ = false, quad_seen_ = false, lin_seen_ = false;
        Phase phase_ = Phase::Lin;
        std::optional<QuadRowIter<const QuadEntry>> row_;
        size_t col_ = 0, lin_ = 0, zero_ = 0;
    };

    // The raw text of a token: "+" before a later term unless its number is negative.
    template <class Out>
    void raw(Out& o, const Tok& t) const {
        switch (t.kind) {
            case Tok::Open: o.put('['); return;
            case Tok::CloseHalf: o.put("] / 2"); return;
            case Tok::Close: o.put(']'); return;
            case Tok::Plus: o.put('+'); return;
            case Tok::Zero:
                o.put("+0 ");
                o.put(name(t.a));
                return;
            default: break;
        }
        Num n(t.c);
        if (!t.first && n.sv()[0] != '-') o.put('+');
        o.put(n.sv());
        if (t.kind == Tok::Const) return;
        o.put(' ');
        o.put(name(t.a));
        if (t.kind == Tok::Quad) {
            o.put(" * ");
            o.put(name(t.b));
        }
    }

    size_t raw_len(const Tok& t) const {
        Counter c;
        raw(c, t);
        return c.n;
    }

    // Writes a token with sign spacing.
    template <class Out>
    void spaced(Out& o, const Tok& t) const {
        struct Spacer {
            Out& o;
            void put(char c) {
                o.put(c);
                if (c == '+' || c == '-') o.put(' ');
            }
            void put(std::string_view s) {
                for (char c : s) put(c);
            }
        } sp{o};
        raw(sp, t);
    }

    template <class Out>
    void emit_objective(Out& o) const {
        // Greedy wrap on raw lengths; each line gets one leading blank and
        // loses the blank after a trailing "+".
        Tokens ts(*this, m_.objective, true);
        Tok cur_tok, next_tok;
        bool have = ts.next(cur_tok);
        size_t cur_len = have ? raw_len(cur_tok) : 0;
        size_t cur = 0;
        while (have) {
            const bool more = ts.next(next_tok);
            const size_t next_len = more ? raw_len(next_tok) : 0;
            const size_t len = cur_len;
            if (cur + len > kLpLineWidth) {
                if (cur > 0) o.put('\n');
                o.put(' ');
                cur = len;
            } else {
                if (cur > 0) {
                    o.put(' ');
                    cur += 1;
                } else {
                    o.put(' ');
                }
                cur += len;
            }
            // A "+" ending its line is written without its blank.
            bool last_on_line = !more || cur + next_len > kLpLineWidth;
            if (cur_tok.kind == Tok::Plus && last_on_line)
                o.put('+');
            else
                spaced(o, cur_tok);
            have = more;
            cur_tok = next_tok;
            cur_len = next_len;
        }
        o.put('\n');
    }

    template <class Out>
    void emit_lhs(Out& o, const Expression& e) const {
        Tokens ts(*this, e, false);
        Tok t;
        for (bool first = true; ts.next(t); first = false) {
            if (!first) o.put(' ');
            spaced(o, t);
        }
    }

    // The typed variables of the objective, then of the constraints, then
    // the rest, each once; f(id) for those of type want.
    template <class F>
    void for_each_typed(Vtype want, F&& f) const {
        std::vector<bool> seen(st_.variables.size(), false);
        auto take = [&](size_t id) {
            if (seen.size() <= id) seen.resize(id + 1, false);
            if (seen[id]) return;
            seen[id] = true;
            if (id >= st_.variables.size()) return;
            if (st_.variables[id].vtype == want) f(static_cast<VarId>(id));
        };
        m_.objective.active.for_each(take);
        for (const auto& [key, c] : m_.constraints.entries()) c.lhs.active.for_each(take);
        // Variables no term names keep their type: integers through their
        // bound line, binaries through the line validate() adds.
        for (size_t id = 0; id < st_.variables.size(); ++id) {
            if (ghost_[id]) continue;
            Vtype vt = st_.variables[id].vtype;
            if (vt == Vtype::Integer || vt == Vtype::Binary) take(id);
        }
    }

    bool has_bound_line(const VariableRecord& r, size_t id) const {
        if (r.vtype == Vtype::Integer || r.vtype == Vtype::Real) return true;
        if (r.vtype != Vtype::Binary) return false;
        return bit(bounded_binary_, id);
    }

    template <class Out>
    void emit_names(Out& o, Vtype want) const {
        // Names packed greedily into lines of the line width (the joining blank
        // not counted); a line that could read as a header is indented.
        size_t cur = 0;
        bool started = false, closed = false;
        for_each_typed(want, [&](VarId v) {
            const VariableName& n = name(v);
            if (started && (closed || cur + n.size() > kLpLineWidth)) {
                o.put('\n');
                cur = 0;
                closed = false;
            }
            if (cur == 0) {
                if (starts_with_keyword(n)) o.put(' ');
            } else {
                o.put(' ');
            }
            o.put(n);
            cur += (cur > 0 ? 1 : 0) + n.size();
            if (cur > kLpLineWidth) closed = true;
            started = true;
        });
    }

    const Model& m_;
    const EnvironmentState& st_;
    std::vector<bool> ghost_;           // by id: slots the environment lists as removed
    std::vector<bool> used_, extra_;    // by id: objective terms; constraint variables
    std::vector<bool> named_;           // by id: named by a written term
    std::vector<bool> bounded_binary_;  // by id: binaries written with a bound line
    bool has_binaries_ = false, has_generals_ = false;
};

}  // namespace

Result<std::string> write_lp_text(const Model& m) {
    auto st = m.environment.lock_read();
    LpWriter w(m, *st);
    MV_TRY(w.validate());
    Counter cnt;
    w.emit(cnt);
    std::string out(cnt.n, '\0');
    Filler f{out.data()};
    w.emit(f);
    if (static_cast<size_t>(f.p - out.data()) != out.size()) panic("LP text size mismatch");
    return out;
}

Result<void> write_lp_file(const std::string& path, std::string_view text) {
    if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t k = ::write(fd, text.data() + done, text.size() - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(os_error_text(e));
        }
        done += static_cast<size_t>(k);
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return Unit{};
}

Result<std::optional<std::string>> model_to_lp(const Model& m, const std::optional<std::string>& path) {
    if (!path) return std::optional<std::string>(MV_TRY(write_lp_text(m)));
    // Every check first, so that a refused model leaves the file untouched;
    // then the text goes to the file in chunks.
    auto st = m.environment.lock_read();
    LpWriter w(m, *st);
    MV_TRY(w.validate());
    if (path->find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    FileOut out(fd);
    w.emit(out);
    out.flush();
    if (out.err != 0) {
        ::close(fd);
        return fail(os_error_text(out.err));
    }
    if (::close(fd) != 0) return fail(os_error_text(errno));
    return std::optional<std::string>();
}

}  // namespace mv::lp
