#include "transformations/passes/transformation/binary_spin.hpp"

#include <algorithm>

#include "core/expression/expr.hpp"

#include "utils/debug_fmt.hpp"
#include "utils/errors.hpp"
#include "utils/hashing.hpp"
#include "utils/interrupt.hpp"
#include "utils/platform.hpp"

namespace mv {

namespace {

std::string prefix_text(const std::optional<std::string>& prefix) {
    return prefix ? "Some(" + dbg::str_debug(*prefix) + ")" : std::string("None");
}

Error missing_variable() { return err::runtime_error("variable does not exists in environment"); }

// For each live record in id order: its name looked up, the candidate
// "{prefix}_{name}" (with the short code of its id when that name is taken),
// and for a record of the old type the map entry, its id in targets and the
// new name's lookup hash in hashes. fresh tells that the new names differ
// from each other and from every live name: a plain candidate is one no
// name holds, and one with a code differs from the others (a code holds no
// '_'); so it is enough that such a name, and the name whose plain candidate
// it would be, are not live. One reader's lock for the whole walk (an
// allocation failure leaves the environment usable).
Result<void> plan_renaming(const SharedEnvironment& env, const std::string& prefix, BinarySpinInfo& info,
                           std::vector<VarId>& targets, std::vector<uint32_t>& hashes, bool& fresh) {
    auto st = env.lock_read();
    const NameIndex<VariableTable>& lookup = st->variables_lookup;
    std::vector<bool> ghost(st->variables.size(), false);
    for (uint64_t g : st->ghost_vars)
        if (g < ghost.size()) ghost[g] = true;
    size_t converted = 0;
    for (size_t i = 0; i < st->variables.size(); ++i)
        converted += !ghost[i] && st->variables[i].vtype == info.old_vtype;
    info.map.reserve(converted);
    targets.reserve(converted);
    hashes.reserve(converted);
    // the candidates are built in one buffer after the prefix
    std::string candidate = prefix;
    candidate += '_';
    const size_t base = candidate.size();
    bool held = true;
    fresh = true;
    for (size_t i = 0; i < st->variables.size(); ++i) {
        if (ghost[i]) continue;
        const VarId id = var_id_from_index(i);
        const VariableRecord& rec = st->variables[i];
        candidate.resize(base);
        candidate += rec.name;
        // an entry on the slot carries the record's name (the lookup is asked
        // only when none does)
        const bool holds = lookup.holds_id(i);
        if (!holds && !lookup.find(rec.name, st->variables)) return missing_variable();
        uint32_t hash = NameIndex<VariableTable>::hash_of(candidate);
        const bool plain = !lookup.find(candidate, hash, st->variables);
        if (!plain) {
            candidate += '_';
            candidate += short_id_code(id);
            hash = NameIndex<VariableTable>::hash_of(candidate);
        }
        if (rec.vtype == info.old_vtype) {
            if (!plain && fresh) {
                const std::string_view tail = std::string_view(candidate).substr(base);
                fresh = !lookup.find(candidate, hash, st->variables) && !lookup.find(tail, st->variables);
            }
            // the names of the records the lookup holds are distinct: while
            // every record so far was held, one is appended without a probe
            held = held && holds;
            fresh = fresh && held;
            if (held)
                info.map.append_new(rec.name, lookup.hash_of_id(i), std::string(candidate));
            else
                info.map.try_insert(rec.name, [&] { return std::string(candidate); });
            targets.push_back(id);
            hashes.push_back(hash);
        }
    }
    return {};
}

// The first id of a removed slot that one of e's terms (coefficient other than
// 0.0) names: linear, then quadratic, then higher-order; else the first such id
// the expression still marks as its variable (left by cancelled terms), which
// a new variable taking that id would inherit.
std::optional<VarId> first_removed_slot(const Expression& e, const EnvironmentState& st) {
    auto removed = [&](VarId id) { return id < st.variables.size() && st.variables[id].vtype == Vtype::Ghost; };
    for (const auto& l : e.linear.entries)
        if (l.coef != 0.0 && removed(l.id)) return l.id;
    if (e.quadratic)
        for (const auto row : e.quadratic->rows())
            for (const auto& q : row.entries)
                if (q.coef != 0.0) {
                    if (removed(row.row)) return row.row;
                    if (removed(q.col)) return q.col;
                }
    if (e.higher_order) {
        const HigherOrderTerms& h = *e.higher_order;
        for (size_t i = 0; i < h.size(); ++i)
            if (h.coef(i) != 0.0)
                for (VarId id : h.key(i))
                    if (removed(id)) return id;
    }
    std::optional<VarId> marked;
    e.active.for_each([&](size_t id) {
        if (!marked && removed(static_cast<VarId>(id))) marked = static_cast<VarId>(id);
    });
    return marked;
}

// A new variable takes a freed id, so a term left on a removed slot would
// become one of its terms.
Result<void> check_no_removed_terms(const Model& model, const SharedEnvironment& env) {
    std::optional<VarId> id;
    {
        auto st = env.lock_read();
        // without a removed slot no term can name one
        bool any_removed = false;
        for (const VariableRecord& rec : st->variables) any_removed = any_removed || rec.vtype == Vtype::Ghost;
        if (!any_removed) return {};
        id = first_removed_slot(model.objective, *st);
        for (const auto& entry : model.constraints.entries()) {
            if (id) break;
            id = first_removed_slot(entry.second.lhs, *st);
        }
    }
    if (id) return err::runtime_error(err::removed_term_text("model", *id));
    return {};
}

// The objective under a sequence of substitutions x_t -> b*s_t + a, one
// variable after the other, on an adjacency form: a step touches only the
// terms of its variable and the linear slots the step before touched. Each
// slot receives the contributions in the order, and with the rounding, of
// substitute_variable applied step by step, and the zero entries and the
// active set come out as that operation leaves them. Only for quadratic
// expressions whose substituted variables have no square.
class SubstitutionSteps {
public:
    // False when the fast form does not apply.
    static bool applicable(const Expression& e, const std::vector<VarId>& targets) {
        if (e.higher_order && !e.higher_order->empty()) return false;
        if (!e.quadratic) return true;
        if (e.quadratic->num_entries() > UINT32_MAX / 2) return false;  // edge numbers are 32-bit
        VarId top = 0;
        for (VarId t : targets) top = std::max(top, t);
        std::vector<bool> is_target(targets.empty() ? 0 : size_t{top} + 1, false);
        for (VarId t : targets) is_target[t] = true;
        for (const auto row : e.quadratic->rows())
            for (const auto& q : row.entries)
                if (row.row == q.col) {
                    if (row.row < is_target.size() && is_target[row.row]) return false;
                    Vtype v = vtype_of(e.env, row.row);
                    if (v == Vtype::Binary || v == Vtype::Spin) return false;
                }
        return true;
    }

    explicit SubstitutionSteps(const Expression& e) : env_(e.env), offset_(e.offset) {
        VarId top = e.linear.entries.empty() ? 0 : e.linear.entries.back().id;
        size_t pairs = 0;
        if (e.quadratic)
            for (const auto row : e.quadratic->rows())
                if (!row.entries.empty()) {
                    top = std::max(top, row.entries.back().col);
                    pairs += row.entries.size();
                }
        grow(top);
        touched_.reserve(e.linear.entries.size());
        for (const auto& l : e.linear.entries) set_lin(l.id, l.coef);
        if (!e.quadratic) return;
        // the pairs once each, and each id's pairs as one range of slots_
        edges_.reserve(pairs);
        for (const auto row : e.quadratic->rows())
            for (const auto& q : row.entries) {
                grow(std::max(row.row, q.col));
                edges_.push_back({row.row, q.col, q.coef, true});
                ++lists_[row.row].len;
                if (row.row != q.col) ++lists_[q.col].len;
            }
        alive_ = edges_.size();
        uint32_t at = 0;  // at most twice the pairs
        for (List& l : lists_) {
            l.begin = at;
            at += l.len;
            l.len = 0;
        }
        slots_.resize(at);
        for (uint32_t i = 0; i < edges_.size(); ++i) {
            const Edge& x = edges_[i];
            List& lu = lists_[x.u];
            slots_[lu.begin + lu.len++] = i;
            if (x.u != x.v) {
                List& lv = lists_[x.v];
                slots_[lv.begin + lv.len++] = i;
            }
        }
    }

    void step(VarId t, VarId s, double a, double b, bool last) {
        grow(std::max(t, s));
        // t's entries in the order of their partners
        const List list = lists_[t];
        uint32_t* mine = slots_.data() + list.begin;
        size_t n = 0;
        for (size_t k = 0; k < list.len; ++k)
            if (edges_[mine[k]].alive) mine[n++] = mine[k];
        // (partners are distinct: the pairs are)
        if (n <= 8) {
            for (size_t k = 1; k < n; ++k) {
                const uint32_t x = mine[k];
                const VarId px = partner(x, t);
                size_t j = k;
                for (; j > 0 && partner(mine[j - 1], t) > px; --j) mine[j] = mine[j - 1];
                mine[j] = x;
            }
        } else {
            std::sort(mine, mine + n, [&](uint32_t x, uint32_t y) { return partner(x, t) < partner(y, t); });
        }
        if (last) {
            // As the last step's fresh expression marks them: s only through
            // a term it lands in, while any term of t grows the length past
            // s. A quadratic part exists once any entry without t is copied,
            // even a zero one.
            bool marks_s = has_lin_[t];
            for (size_t k = 0; k < n; ++k) marks_s = marks_s || b * edges_[mine[k]].c != 0.0;
            final_active(t, s, marks_s);
            active_len_ = (has_lin_[t] || n != 0) ? size_t{s} + 1 : 0;
            quad_part_ = alive_ > n;
        }

        // the copy drops zero linear entries and, once, zero quadratic ones; a
        // zero linear entry is one made or changed since the last copy
        for (VarId id : touched_)
            if (id != t && has_lin_[id] && lin_[id] == 0.0) has_lin_[id] = false;
        touched_.clear();
        if (first_) {
            for (Edge& e : edges_)
                if (e.alive && e.c == 0.0 && e.u != t && e.v != t) kill(e);
            first_ = false;
        }
        if (has_lin_[t]) {
            const double l = lin_[t];
            has_lin_[t] = false;
            offset_ += a * l;
            add_lin(s, b * l);
        }
        // t's entries become s's: the same edge with t replaced by s, in t's
        // range of slots (s has none of its own: its id is new or freed)
        uint32_t kept = 0;
        for (size_t k = 0; k < n; ++k) {
            const uint32_t i = mine[k];
            Edge& e = edges_[i];
            const VarId w = partner(i, t);
            const double c = e.c;
            offset_ += 0.0 * c;
            add_lin(w, a * c);
            const double bc = b * c;
            if (bc != 0.0) {
                (e.u == t ? e.u : e.v) = s;
                e.c = 0.0 + bc;
                mine[kept++] = i;
                if (last) quad_part_ = true;
            } else {
                kill(e);
            }
        }
        lists_[t] = List{};
        lists_[s] = List{list.begin, kept};
    }

    Expression build() const {
        Expression e(env_, offset_);
        for (VarId id : active_) mark_variable_active(e, id);
        e.active.grow(active_len_);
        // ascending ids: each entry goes at the end
        size_t lin_count = 0;
        for (VarId id = 0; id < has_lin_.size(); ++id) lin_count += has_lin_[id];
        if (lin_count != 0) {
            e.linear.entries.reserve(lin_count);
            for (VarId id = 0; id < has_lin_.size(); ++id)
                if (has_lin_[id]) e.linear.entries.push_back(LinearEntry{lin_[id], id});
            e.linear.largest = e.linear.entries.back().id;
        }
        if (quad_part_) {
            e.quadratic.emplace();
            std::vector<std::pair<uint64_t, double>> entries;
            entries.reserve(alive_);
            for (const Edge& x : edges_)
                if (x.alive) entries.emplace_back(key(x.u, x.v), x.c);
            std::sort(entries.begin(), entries.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            // in key order each entry lands at the end of the last row
            QuadRows& rows = e.quadratic->unpacked();
            for (const auto& [k, c] : entries) {
                const VarId r = static_cast<VarId>(k >> 32), col = static_cast<VarId>(k & 0xffffffffu);
                if (rows.empty() || rows.back().row != r) rows.push_back(QuadNeighborhood{{}, r});
                QuadRowEntries& row = rows.back().entries;
                if (!row.empty() && row.back().col == col)
                    row.back().coef = c;
                else
                    row.push_back(QuadEntry{c, col});
            }
        }
        return e;
    }

private:
    // One quadratic entry; it keeps its index while a substitution renames
    // one of its ends, so the other end's list stays valid.
    struct Edge {
        VarId u, v;
        double c;
        bool alive;
    };

    static uint64_t key(VarId u, VarId v) {
        if (u > v) std::swap(u, v);
        return (static_cast<uint64_t>(u) << 32) | v;
    }
    VarId partner(uint32_t i, VarId t) const { return edges_[i].u == t ? edges_[i].v : edges_[i].u; }
    void grow(VarId id) {
        if (id >= lin_.size()) {
            lin_.resize(id + 1, 0.0);
            has_lin_.resize(id + 1, false);
            lists_.resize(id + 1);
        }
    }
    void set_lin(VarId id, double c) {
        grow(id);
        has_lin_[id] = true;
        lin_[id] = c;
        touched_.push_back(id);
    }
    // The slot, created at 0.0, plus c.
    void add_lin(VarId id, double c) {
        grow(id);
        if (!has_lin_[id]) {
            has_lin_[id] = true;
            lin_[id] = 0.0;
        }
        lin_[id] += c;
        touched_.push_back(id);
    }
    void kill(Edge& e) {
        e.alive = false;
        --alive_;
    }
    // Once, at the last step.
    void final_active(VarId t, VarId s, bool marks_s) {
        std::vector<uint8_t> marked = has_lin_;
        for (const Edge& e : edges_)
            if (e.alive) marked[e.u] = marked[e.v] = true;
        marked[t] = false;
        if (marks_s) marked[s] = true;
        active_.clear();
        for (VarId id = 0; id < marked.size(); ++id)
            if (marked[id]) active_.push_back(id);
    }

    SharedEnvironment env_;
    double offset_;
    std::vector<double> lin_;
    std::vector<uint8_t> has_lin_;
    std::vector<VarId> touched_;  // linear slots made or changed since the last copy
    std::vector<Edge> edges_;
    size_t alive_ = 0;
    // Per id: its edges (some no longer alive) at slots_[begin, begin + len).
    struct List {
        uint32_t begin = 0, len = 0;
    };
    std::vector<List> lists_;
    std::vector<uint32_t> slots_;
    std::vector<VarId> active_;
    size_t active_len_ = 0;
    bool first_ = true;
    bool quad_part_ = false;
};

// A copy as substitute_variable makes it of a left-hand side that does not
// hold the target (for one without higher-order terms).
Result<Expression> copy_terms(const Expression& x) {
    Expression r(x.env, x.offset);
    for (const auto& l : x.linear.entries) {
        mark_variable_active(r, l.id);
        if (l.coef != 0.0) linear_add(r.linear, l.id, l.coef);
    }
    if (x.quadratic)
        for (const auto row : x.quadratic->rows()) {
            MV_TRY(poll_interrupt(row.entries.size()));
            for (const auto& q : row.entries) add_quadratic_term(r, row.row, q.col, q.coef);
        }
    return r;
}

// substitute_variable on a side SideSteps follows, without its two checks:
// the side lies in the model's environment and its size keeps every
// substitution far below the memory bound (keeps_to_its_steps), so neither
// can fail.
Result<Expression> substitute_in_side(const Expression& x, const VariableRef& target, const Expression& replacement) {
    return substitute_variable_unchecked(x, target, replacement);
}

// The left-hand sides under the same sequence of substitutions, each as
// substitute_variable leaves it after every step. A side that does not hold
// a step's variable is copied by that step; a second copy drops what the
// first left (zero entries, their marks, an empty quadratic part) and a
// third changes nothing. So a side is substituted only at the steps of the
// variables it holds, with at most two copies in between and after the last.
// A side is kept to that only when no step can fail on it: no higher-order
// part, no square of a binary or spin variable, and a size whose
// substitutions stay far below the memory bound. The others, and every side
// when one lies in another environment, are substituted at every step.
class SideSteps {
public:
    SideSteps(const Model& model, const SharedEnvironment& env, const std::vector<VarId>& targets) {
        const auto& entries = model.constraints.entries();
        const size_t n = entries.size();
        last_.assign(n, 0);
        lazy_.assign(n, false);
        if (n == 0) return;
        uint64_t terms = 0;
        for (const auto& entry : entries) {
            const Expression& e = entry.second.lhs;
            if (!same_env_id(e.env, env)) return;  // every side at every step
            terms += e.linear.entries.size() + (e.quadratic ? e.quadratic->num_entries() : 0);
        }
        if (terms > UINT32_MAX) return;  // the index below counts in 32 bits
        const double memory = static_cast<double>(physical_memory_bytes());
        VarId top = 0;
        for (VarId t : targets) top = std::max(top, t);
        std::vector<uint32_t> count(targets.empty() ? 0 : size_t{top} + 2, 0);
        std::vector<uint32_t> seen(count.size(), UINT32_MAX);
        std::vector<bool> is_target(count.size(), false);
        for (VarId t : targets) is_target[t] = true;
        // each id once per side, sides in order
        auto each_target = [&](size_t c, const Expression& e, auto&& f) {
            auto visit = [&](VarId id) {
                if (id < is_target.size() && is_target[id] && seen[id] != c) {
                    seen[id] = static_cast<uint32_t>(c);
                    f(id);
                }
            };
            for (const auto& l : e.linear.entries) visit(l.id);
            if (e.quadratic)
                for (const auto row : e.quadratic->rows())
                    for (const auto& q : row.entries) {
                        visit(row.row);
                        visit(q.col);
                    }
        };
        for (size_t c = 0; c < n; ++c) {
            const Expression& e = entries[c].second.lhs;
            lazy_[c] = keeps_to_its_steps(e, memory);
            if (lazy_[c]) {
                each_target(c, e, [&](VarId id) { ++count[id + 1]; });
                followed_bound_ += 400.0 * static_cast<double>(entries_of(e));
            } else {
                eager_.push_back(c);
            }
        }
        for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
        start_ = count;
        sides_.resize(count.empty() ? 0 : count.back());
        std::fill(seen.begin(), seen.end(), UINT32_MAX);
        for (size_t c = 0; c < n; ++c)
            if (lazy_[c])
                each_target(c, entries[c].second.lhs,
                            [&](VarId id) { sides_[count[id]++] = static_cast<uint32_t>(c); });
        some_lazy_ = true;
    }

    // The step of old -> replacement on every side it changes.
    Result<void> step(Model& model, const VariableRef& old, const Expression& replacement) {
        ++step_;
        if (!some_lazy_) {
            std::vector<Expression> sides;
            sides.reserve(model.constraints.size());
            for (const auto& entry : model.constraints.entries())
                sides.push_back(MV_TRY(substitute_variable(entry.second.lhs, old, replacement)));
            for (size_t i = 0; i < sides.size(); ++i) lhs(model, i) = std::move(sides[i]);
            return {};
        }
        for (size_t c : eager_) lhs(model, c) = MV_TRY(substitute_variable(lhs(model, c), old, replacement));
        const VarId t = old.id;
        if (size_t{t} + 1 >= start_.size()) return {};
        for (uint32_t i = start_[t]; i < start_[t + 1]; ++i) {
            const uint32_t c = sides_[i];
            Expression& e = lhs(model, c);
            MV_TRY(copies(e, step_ - 1 - last_[c]));
            e = MV_TRY(substitute_in_side(e, old, replacement));
            last_[c] = step_;
        }
        return {};
    }

    // substitute_in_model's bound on the whole model's substitution, checked
    // before the step: the objective's and the sides' bounds summed in order.
    // The followed sides count with their bound over all steps; only when
    // that sum comes near the limit are they brought up to date and summed
    // exactly.
    Result<void> check_model_bound(Model& model, VarId t, const Expression& replacement) {
        const double memory = static_cast<double>(physical_memory_bytes());
        if (some_lazy_) {
            double upper = substitution_result_bytes(model.objective, t, replacement) + followed_bound_;
            for (size_t c : eager_) upper += substitution_result_bytes(lhs(model, c), t, replacement);
            if (upper <= memory / 2) return {};
            for (size_t c = 0; c < last_.size(); ++c)
                if (lazy_[c]) {
                    MV_TRY(copies(lhs(model, c), step_ - last_[c]));
                    last_[c] = step_;
                }
        }
        double bytes = substitution_result_bytes(model.objective, t, replacement);
        for (const auto& entry : model.constraints.entries())
            bytes += substitution_result_bytes(entry.second.lhs, t, replacement);
        if (bytes > memory) return err::allocation_error("the substituted expressions", bytes);
        return {};
    }

    // The copies of the steps after each side's last substitution.
    Result<void> finish(Model& model) {
        for (size_t c = 0; c < last_.size(); ++c)
            if (lazy_[c]) MV_TRY(copies(lhs(model, c), step_ - last_[c]));
        return {};
    }

private:
    static Expression& lhs(Model& model, size_t c) { return model.constraints.map.entry_at(c).second.lhs; }

    static size_t entries_of(const Expression& e) {
        return e.linear.entries.size() + (e.quadratic ? e.quadratic->num_entries() : 0);
    }

    static bool keeps_to_its_steps(const Expression& e, double memory) {
        if (e.higher_order && !e.higher_order->empty()) return false;
        if (e.quadratic)
            for (const auto row : e.quadratic->rows())
                for (const auto& q : row.entries)
                    if (q.col == row.row) {
                        Vtype v = vtype_of(e.env, row.row);
                        if (v == Vtype::Binary || v == Vtype::Spin) return false;
                    }
        // over the steps a term leaves at most five entries, each counted at
        // most 80 bytes by substitution_result_bytes
        return 400.0 * static_cast<double>(entries_of(e)) <= memory;
    }

    static Result<void> copies(Expression& e, size_t n) {
        for (size_t i = 0; i < std::min<size_t>(n, 2); ++i) e = MV_TRY(copy_terms(e));
        return {};
    }

    std::vector<uint32_t> last_;  // per side: the last step that substituted it
    std::vector<bool> lazy_;
    std::vector<size_t> eager_;
    std::vector<uint32_t> start_;  // per target id + 1: its range in sides_
    std::vector<uint32_t> sides_;  // the sides holding each target, ascending
    uint32_t step_ = 0;
    double followed_bound_ = 0.0;  // the followed sides' bound over all steps
    bool some_lazy_ = false;
};

}  // namespace

std::string fmt_binary_spin_pass(const BinarySpinPass& p) {
    return "BinarySpinPass(vtype=" + std::string(vtype_name(p.vtype)) + ", prefix=" + prefix_text(p.prefix) +
           ", name=\"" + std::string(kBinarySpinName) + "\")";
}

std::string BinarySpinOps::debug_text() const {
    return "BinarySpinPass { vtype: " + std::string(vtype_name(p_.vtype)) + ", prefix: " + prefix_text(p_.prefix) +
           " }";
}

Result<TransformationOutcome> BinarySpinOps::run(Model model, const AnalysisCache&) const {
    return run_binary_spin(std::move(model), p_, true);
}

Result<TransformationOutcome> run_binary_spin(Model model, const BinarySpinPass& pass, bool fast) {
    BinarySpinInfo info;
    if (pass.vtype == Vtype::Binary) {
        info.old_vtype = Vtype::Spin;
        info.new_vtype = Vtype::Binary;
    } else if (pass.vtype == Vtype::Spin) {
        info.old_vtype = Vtype::Binary;
        info.new_vtype = Vtype::Spin;
    } else {
        return err::runtime_error("Vtype '" + std::string(vtype_name(pass.vtype)) + "' not supported.");
    }
    const std::string prefix = pass.prefix ? *pass.prefix : (pass.vtype == Vtype::Binary ? "x" : "s");
    const SharedEnvironment env = model.environment;

    std::vector<VarId> targets;
    std::vector<uint32_t> hashes;
    bool fresh = false;
    MV_TRY(plan_renaming(env, prefix, info, targets, hashes, fresh));
    if (info.map.empty()) return TransformationOutcome{std::move(model), ActionType::DidNothing, std::nullopt};
    MV_TRY(check_no_removed_terms(model, env));

    const double coef = info.new_vtype == Vtype::Spin ? -0.5 : -2.0;
    const double offset = info.new_vtype == Vtype::Spin ? 0.5 : 1.0;
    // follow: the left-hand sides touched only where a step's variable lies,
    // and the objective in the step form when its form allows, else
    // substituted at every step as substitute_in_model does it
    const bool follow = fast && model.objective.env.same(env);
    const bool step_form = follow && SubstitutionSteps::applicable(model.objective, targets);
    std::optional<SubstitutionSteps> steps;
    std::optional<SideSteps> sides;
    if (step_form) steps.emplace(model.objective);
    if (follow) sides.emplace(model, env, targets);
    const bool no_sides = model.constraints.size() == 0;
    if (step_form && no_sides) {
        // Nothing but the environment is read between the steps: its
        // changes go first, under one lock, then the objective's steps.
        std::vector<VarId> new_ids;
        MV_TRY(add_and_remove_variables(env, info.map.entries(), hashes, targets, info.new_vtype, fresh, new_ids));
        for (size_t i = 0; i < new_ids.size(); ++i)
            steps->step(targets[i], new_ids[i], offset, coef, i + 1 == new_ids.size());
        model.objective = steps->build();
        return TransformationOutcome{std::move(model), ActionType::DidTransform, AnalysisValue(std::move(info))};
    }
    size_t done = 0;
    for (const auto& [old_name, new_name] : info.map) {
        // The planned id still holds old_name: since the plan, only variables
        // planned before it were removed, and a new name equal to a later old
        // name is refused before that old variable is reached.
        std::optional<VariableRef> old_var = VariableRef{env, targets[done++]};
        VariableRef new_var{env, MV_TRY(add_variable_id(env, new_name, info.new_vtype, std::nullopt))};
        Expression replacement = expression_from_variable(env, new_var.id, coef);
        replacement.offset += offset;
        if (!follow) {
            MV_TRY(substitute_in_model(model, *old_var, replacement));
            continue;
        }
        if (step_form) {
            MV_TRY(sides->step(model, *old_var, replacement));
            steps->step(old_var->id, new_var.id, offset, coef, done == info.map.size());
        } else {
            MV_TRY(sides->check_model_bound(model, old_var->id, replacement));
            Expression objective = MV_TRY(substitute_variable(model.objective, *old_var, replacement));
            MV_TRY(sides->step(model, *old_var, replacement));
            model.objective = std::move(objective);
        }
        remove_variable(env, *old_var);
    }
    if (follow) MV_TRY(sides->finish(model));
    if (step_form) model.objective = steps->build();
    return TransformationOutcome{std::move(model), ActionType::DidTransform, AnalysisValue(std::move(info))};
}

Solution binary_spin_backwards(Solution solution, const BinarySpinInfo& info) {
    TextViewMap<std::string_view> inverse;
    inverse.reserve(info.map.size());
    for (const auto& [old_name, new_name] : info.map) inverse.emplace(new_name, old_name);

    std::vector<size_t> renamed;
    for (size_t i = 0; i < solution.variable_names.size(); ++i) {
        auto it = inverse.find(solution.variable_names[i]);
        if (it == inverse.end()) continue;
        solution.variable_names[i] = std::string(it->second);
        renamed.push_back(i);
    }
    for (size_t i : renamed) {
        if (i >= solution.samples.size()) continue;
        SampleColumn& col = solution.samples[i];
        if (info.old_vtype == Vtype::Binary) {
            const auto* spins = std::get_if<std::vector<int8_t>>(&col.data);
            if (!spins) continue;
            std::vector<uint8_t> out(spins->size());
            for (size_t k = 0; k < spins->size(); ++k)
                out[k] = static_cast<uint8_t>(static_cast<uint8_t>(1 - static_cast<uint8_t>((*spins)[k])) >> 1);
            col.data = std::move(out);
        } else if (info.old_vtype == Vtype::Spin) {
            const auto* bins = std::get_if<std::vector<uint8_t>>(&col.data);
            if (!bins) continue;
            std::vector<int8_t> out(bins->size());
            for (size_t k = 0; k < bins->size(); ++k)
                out[k] = static_cast<int8_t>(static_cast<uint8_t>(1 - 2 * (*bins)[k]));
            col.data = std::move(out);
        }
    }
    return solution;
}

Result<Solution> BinarySpinOps::backwards(Solution solution, const AnalysisCache& cache) const {
    const AnalysisValue* v = cache.find(kBinarySpinName);
    const auto* info = v ? std::get_if<BinarySpinInfo>(v) : nullptr;
    if (!info) return solution;
    return binary_spin_backwards(std::move(solution), *info);
}

}  // namespace mv
