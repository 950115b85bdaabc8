#include "translator/model/lp/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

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
bool is_reserved_name(std::string_view name) {
    static constexpr std::string_view kReserved[] = {
        "minimize", "minimise", "minimum", "min",      "maximize", "maximise", "maximum",  "max",
        "subject",  "such",     "st",      "bound",    "bounds",   "bin",      "binary",   "binaries",
        "gen",      "general",  "generals", "int",     "integer",  "integers", "semi",     "semis",
        "sos",      "free",     "end",      "inf",     "infinity", "nan"};
    if (name.size() > 8) return false;
    char low[8];
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view l(low, name.size());
    for (std::string_view k : kReserved)
        if (l == k) return true;
    return false;
}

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

class LpWriter {
public:
    LpWriter(const Model& m, const EnvironmentState& st) : m_(m), st_(st) {}

    Result<std::string> run() {
        if (m_.name.find('\n') != std::string::npos || m_.name.find('\r') != std::string::npos)
            return fail("LP files cannot carry a model name with a line break");
        // Tokens of the objective and of every left-hand side; checks in the
        // order the text is written.
        auto obj = tokens_of(m_.objective, true);
        if (!obj.ok()) return std::move(obj).error();
        obj_ = std::move(obj).value();
        lhs_.reserve(m_.constraints.size());
        for (const auto& [key, c] : m_.constraints.entries()) {
            auto t = tokens_of(c.lhs, false);
            if (!t.ok()) return std::move(t).error();
            if (!key_is_writable(key)) return fail("LP files cannot carry the constraint key '" + key + "'");
            if (std::isnan(c.rhs)) return fail("LP files cannot carry the right-hand side NaN of constraint '" + key + "'");
            const double rhs = rhs_of(c);
            if (std::isfinite(c.rhs) && !std::isfinite(rhs))
                return fail("LP files cannot carry the constraint '" + key +
                            "': its right-hand side less its constant is " + number_text(rhs));
            lhs_.push_back(std::move(t).value());
        }
        for (const VariableRecord* r : collect_non_ghost_variables(st_)) {
            if (r->vtype == Vtype::Spin) return fail(kSpin);
            if (r->vtype == Vtype::Binary) continue;
            if (!name_is_writable(r->name)) return fail("LP files cannot carry the variable name '" + r->name + "'");
            const Bounds& b = r->bounds;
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
        type_lists();
        for (const auto* list : {&binaries_, &generals_})
            for (VarId v : *list)
                if (!name_is_writable(name(v))) return fail("LP files cannot carry the variable name '" + name(v) + "'");
        bound_unnamed_binaries();
        Counter cnt;
        emit(cnt);
        std::string out(cnt.n, '\0');
        Filler f{out.data()};
        emit(f);
        if (static_cast<size_t>(f.p - out.data()) != out.size()) panic("LP text size mismatch");
        return out;
    }

private:
    const std::string& name(VarId id) const { return at(st_.variables, id).name; }
    // The written right-hand side: the left side's constant moves over.
    static double rhs_of(const Constraint& c) { return c.lhs.offset == 0.0 ? c.rhs : c.rhs - c.lhs.offset; }
    bool removed(VarId id) const { return at(st_.variables, id).vtype == Vtype::Ghost; }

    Result<std::vector<Tok>> tokens_of(const Expression& e, bool objective) {
        const Expression* ep = &e;
        if (!e.env.same(m_.environment)) panic("LP writer: an expression on another environment");
        if (ep->higher_order) {
            const auto& h = *ep->higher_order;
            for (size_t i = 0; i < h.size(); ++i)
                if (h.coef(i) != 0.0) return fail(kHigherOrder);
        }
        auto finite = [&](double c) -> std::optional<Error> {
            if (std::isfinite(c)) return std::nullopt;
            return fail("LP files cannot carry the coefficient " + number_text(c));
        };
        std::vector<Tok> quad, lin;
        std::vector<bool> used;
        auto record = [&](VarId v) {
            if (!objective) return;
            if (used.size() <= v) used.resize(static_cast<size_t>(v) + 1, false);
            used[v] = true;
        };
        // A removed variable's slot has no name a reader could give back.
        auto check_name = [&](VarId v) -> std::optional<Error> {
            if (removed(v)) return fail("LP files cannot carry a term of a removed variable (id " + std::to_string(v) + ")");
            if (name_is_writable(name(v))) return std::nullopt;
            return fail("LP files cannot carry the variable name '" + name(v) + "'");
        };
        for (const auto& l : ep->linear.entries) {
            if (l.coef == 0.0) continue;
            if (auto er = finite(l.coef)) return *er;
            if (auto er = check_name(l.id)) return *er;
            record(l.id);
            lin.push_back(Tok{Tok::Lin, lin.empty(), l.coef, l.id, 0});
        }
        if (ep->quadratic)
            for (const auto& r : ep->quadratic->rows)
                for (const auto& q : r.entries) {
                    if (q.coef == 0.0) continue;
                    if (auto er = finite(q.coef)) return *er;
                    if (auto er = check_name(r.row)) return *er;
                    if (auto er = check_name(q.col)) return *er;
                    record(r.row);
                    record(q.col);
                    double k = objective ? 2.0 * q.coef : q.coef;
                    if (auto er = finite(k)) return *er;
                    quad.push_back(Tok{Tok::Quad, quad.empty(), k, r.row, q.col});
                }
        // A left-hand side's constant is written on the right-hand side.
        bool has_const = objective && ep->offset != 0.0;
        if (ep->offset != 0.0)
            if (auto er = finite(ep->offset)) return *er;
        if (objective) {
            // Constraint variables without a term here get "+0 name", by ascending id.
            std::vector<bool> extra;
            for (const auto& [key, c] : m_.constraints.entries())
                c.lhs.active.for_each([&](size_t id) {
                    if (extra.size() <= id) extra.resize(id + 1, false);
                    extra[id] = true;
                });
            for (size_t id = 0; id < extra.size(); ++id) {
                // a removed slot there has only zero terms, or its constraint is refused
                if (!extra[id] || (id < used.size() && used[id]) || removed(static_cast<VarId>(id))) continue;
                if (auto er = check_name(static_cast<VarId>(id))) return *er;
                lin.push_back(Tok{Tok::Zero, false, 0.0, static_cast<VarId>(id), 0});
            }
        }
        std::vector<Tok> t;
        t.reserve(quad.size() + lin.size() + 4);
        if (!quad.empty()) {
            t.push_back(Tok{Tok::Open});
            t.insert(t.end(), quad.begin(), quad.end());
            t.push_back(Tok{objective ? Tok::CloseHalf : Tok::Close});
            if (!lin.empty()) t.push_back(Tok{Tok::Plus});
        }
        t.insert(t.end(), lin.begin(), lin.end());
        if (has_const) t.push_back(Tok{Tok::Const, false, ep->offset});
        return t;
    }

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
        size_t cur = 0;
        bool line_open = false;
        for (size_t i = 0; i < obj_.size(); ++i) {
            size_t len = raw_len(obj_[i]);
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
            line_open = true;
            // A "+" ending its line is written without its blank.
            bool last_on_line = i + 1 == obj_.size() || cur + raw_len(obj_[i + 1]) > kLpLineWidth;
            if (obj_[i].kind == Tok::Plus && last_on_line)
                o.put('+');
            else
                spaced(o, obj_[i]);
        }
        (void)line_open;
        o.put('\n');
    }

    template <class Out>
    void emit_lhs(Out& o, const std::vector<Tok>& t) const {
        for (size_t i = 0; i < t.size(); ++i) {
            if (i) o.put(' ');
            spaced(o, t[i]);
        }
    }

    void type_lists() {
        std::vector<bool> seen;
        auto take = [&](size_t id) {
            if (seen.size() <= id) seen.resize(id + 1, false);
            if (seen[id]) return;
            seen[id] = true;
            if (id >= st_.variables.size()) return;
            Vtype vt = st_.variables[id].vtype;
            if (vt == Vtype::Binary) binaries_.push_back(static_cast<VarId>(id));
            if (vt == Vtype::Integer) generals_.push_back(static_cast<VarId>(id));
        };
        m_.objective.active.for_each(take);
        for (const auto& [key, c] : m_.constraints.entries()) c.lhs.active.for_each(take);
        // Variables no term names keep their type: integers through their
        // bound line, binaries through the line bound_unnamed_binaries adds.
        for (const VariableRecord* r : collect_non_ghost_variables(st_))
            if (r->vtype == Vtype::Integer || r->vtype == Vtype::Binary)
                take(static_cast<size_t>(r - st_.variables.data()));
    }

    // A binary that no written term names (unused, or its terms cancelled)
    // gets a bound line, so that readers know it before the type section.
    void bound_unnamed_binaries() {
        if (binaries_.empty()) return;
        std::vector<bool> named;
        auto mark = [&](VarId v) {
            if (named.size() <= v) named.resize(static_cast<size_t>(v) + 1, false);
            named[v] = true;
        };
        auto mark_terms = [&](const std::vector<Tok>& ts) {
            for (const Tok& t : ts) {
                if (t.kind == Tok::Lin || t.kind == Tok::Zero || t.kind == Tok::Quad) mark(t.a);
                if (t.kind == Tok::Quad) mark(t.b);
            }
        };
        mark_terms(obj_);
        for (const auto& l : lhs_) mark_terms(l);
        for (VarId v : binaries_)
            if (v >= named.size() || !named[v]) {
                if (bounded_binary_.size() <= v) bounded_binary_.resize(static_cast<size_t>(v) + 1, false);
                bounded_binary_[v] = true;
            }
    }

    bool has_bound_line(const VariableRecord& r) const {
        if (r.vtype == Vtype::Integer || r.vtype == Vtype::Real) return true;
        if (r.vtype != Vtype::Binary) return false;
        size_t id = static_cast<size_t>(&r - st_.variables.data());
        return id < bounded_binary_.size() && bounded_binary_[id];
    }

    template <class Out>
    void emit_names(Out& o, const std::vector<VarId>& ids) const {
        // Names packed greedily into lines of the line width (the joining blank
        // not counted); a line that could read as a header is indented.
        size_t i = 0;
        bool first_line = true;
        while (i < ids.size()) {
            size_t j = i, cur = 0;
            while (j < ids.size()) {
                size_t len = name(ids[j]).size();
                if (cur + len > kLpLineWidth && cur > 0) break;
                cur += (cur > 0 ? 1 : 0) + len;
                ++j;
                if (cur > kLpLineWidth) break;
            }
            if (!first_line) o.put('\n');
            first_line = false;
            if (starts_with_keyword(name(ids[i]))) o.put(' ');
            for (size_t k = i; k < j; ++k) {
                if (k > i) o.put(' ');
                o.put(name(ids[k]));
            }
            i = j;
        }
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
            emit_lhs(o, lhs_[k]);
            o.put(' ');
            o.put(c.comparator == Comparator::Eq ? "=" : c.comparator == Comparator::Le ? "<=" : ">=");
            o.put(' ');
            o.put(Num(rhs_of(c)).sv());
            ++k;
        }
        o.put('\n');
        o.put("Bounds\n");
        bool first = true;
        for (const VariableRecord* r : collect_non_ghost_variables(st_)) {
            if (!has_bound_line(*r)) continue;
            if (!first) o.put('\n');
            first = false;
            o.put(' ');
            if (r->vtype == Vtype::Binary) {
                o.put("0 <= ");
                o.put(r->name);
                o.put(" <= 1");
                continue;
            }
            const Bound& lo = r->bounds.lower;
            const Bound& up = r->bounds.upper;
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
        if (!binaries_.empty()) {
            o.put("Binaries\n");
            emit_names(o, binaries_);
            o.put('\n');
        }
        if (!generals_.empty()) {
            o.put("Generals\n");
            emit_names(o, generals_);
        }
        o.put('\n');
        o.put("End\n");
    }

    const Model& m_;
    const EnvironmentState& st_;
    std::vector<Tok> obj_;
    std::vector<std::vector<Tok>> lhs_;
    std::vector<VarId> binaries_, generals_;
    std::vector<bool> bounded_binary_;  // by id: binaries written with a bound line
};

}  // namespace

Result<std::string> write_lp_text(const Model& m) {
    auto st = m.environment.lock_read();
    return LpWriter(m, *st).run();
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
    auto text = write_lp_text(m);
    if (!text.ok()) return std::move(text).error();
    if (!path) return std::optional<std::string>(std::move(text).value());
    auto w = write_lp_file(*path, text.value());
    if (!w.ok()) return std::move(w).error();
    return std::optional<std::string>();
}

}  // namespace mv::lp
