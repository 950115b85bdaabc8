// Reference writers of the class messages, kept beside the tests: each
// message written field by field from its decoded form, and the builders of
// that form from the records. The streaming writers of the core must give
// the same bytes.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/constraint.hpp"
#include "serialization/versions/v0/environment.hpp"
#include "serialization/versions/v0/expression.hpp"
#include "serialization/versions/v0/model.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv::ref {

// A view of the vector's elements without a copy: the vector must outlive it and must not grow
// while it is in use.
template <class T>
std::span<const T> sp(const std::vector<T>& v) {
    return {v.data(), v.size()};
}

// Derives from the decoded form and adds no fields, so reference_bytes_as can fill it by assigning
// the base part. size() and write() go through the same fields with the same numbers; a field
// changed in one must be changed in the other, or the counted length no longer fits the bytes
// written.
struct RefEnvironment : SerEnvironment {
    size_t size() const {
        using namespace wire;
        // Ids take a varying number of bytes, so varints_len measures them. The bound flags are 0
        // or 1 and take one byte each as varints, so their count is their length: flags 1, 0, 1
        // are 3 bytes. Doubles take 8 bytes each.
        return uint_field_size(2, varcount) + delimited_field_size(3, varints_len(sp(binary))) +
               delimited_field_size(4, varints_len(sp(spin))) + delimited_field_size(5, varints_len(sp(integer))) +
               delimited_field_size(6, varints_len(sp(real))) + elements_size(7, binary_names) +
               elements_size(8, spin_names) + elements_size(9, integer_names) + elements_size(10, real_names) +
               delimited_field_size(11, integer_bounds_bounded_lower.size()) +
               delimited_field_size(12, integer_bounds_bounded_upper.size()) +
               delimited_field_size(13, integer_bounds_lower.size() * 8) +
               delimited_field_size(14, integer_bounds_upper.size() * 8) +
               delimited_field_size(15, real_bounds_bounded_lower.size()) +
               delimited_field_size(16, real_bounds_bounded_upper.size()) +
               delimited_field_size(17, real_bounds_lower.size() * 8) +
               delimited_field_size(18, real_bounds_upper.size() * 8) + uint_field_size(19, variables_len) +
               delimited_field_size(20, varints_len(sp(ghosts)));
    }

    void write(wire::Writer& w) const {
        w.uint_field(2, varcount);
        w.packed_varints(3, sp(binary));
        w.packed_varints(4, sp(spin));
        w.packed_varints(5, sp(integer));
        w.packed_varints(6, sp(real));
        w.elements(7, binary_names);
        w.elements(8, spin_names);
        w.elements(9, integer_names);
        w.elements(10, real_names);
        // One flag per integer variable, in the order of the integer ids; the values in fields 13
        // and 14 are fewer when a bound is absent.
        w.packed_varints(11, sp(integer_bounds_bounded_lower));
        w.packed_varints(12, sp(integer_bounds_bounded_upper));
        w.packed_doubles(13, sp(integer_bounds_lower));
        w.packed_doubles(14, sp(integer_bounds_upper));
        w.packed_varints(15, sp(real_bounds_bounded_lower));
        w.packed_varints(16, sp(real_bounds_bounded_upper));
        w.packed_doubles(17, sp(real_bounds_lower));
        w.packed_doubles(18, sp(real_bounds_upper));
        w.uint_field(19, variables_len);
        w.packed_varints(20, sp(ghosts));
    }
};

// The message form of an expression with its dense lists as they are written.
struct DenseExpression {
    uint32_t num_variables = 0;                       // 1
    // One byte per id below the active set's length: 1 when the id is active, else 0.
    std::vector<uint8_t> active;                      // 2
    double offset = 0.0;                              // 3
    // The index is the variable id, so an id without a linear term holds 0.0.
    std::vector<double> linear;                       // 4
    uint32_t quad_size = 0;                           // 5
    // The four lists describe the rows that have entries. Row 0 with columns 1 and 2 and row 3
    // with column 4 give indices {0, 3}, lens {2, 1} and neighborhoods {1, 2, 4}, with one value
    // for each column.
    std::vector<uint32_t> quad_neighborhood_indices;  // 6
    std::vector<uint32_t> quad_neighborhoods;         // 7
    std::vector<double> quad_neighborhoods_values;    // 8
    std::vector<uint32_t> quad_neighborhoods_len;     // 9
    uint32_t ho_size = 0;                             // 10
    // One coefficient per term; the ids of all terms stand end to end in ho_indices and ho_lens
    // cuts them apart. Terms 5*(0,1,2) and -1*(1,2,3,4) give values {5, -1}, indices
    // {0,1,2,1,2,3,4} and lens {3, 4}.
    std::vector<double> ho_values;                    // 11
    std::vector<uint32_t> ho_indices;                 // 12
    std::vector<uint32_t> ho_lens;                    // 13
};

struct RefExpression : DenseExpression {
    size_t size() const {
        using namespace wire;
        // The active flags are counted as one byte each because they are 0 or 1; the other integer
        // lists are measured value by value.
        return uint_field_size(1, num_variables) + delimited_field_size(2, active.size()) + double_field_size(3, offset) +
               delimited_field_size(4, linear.size() * 8) + uint_field_size(5, quad_size) +
               delimited_field_size(6, varints_len(sp(quad_neighborhood_indices))) +
               delimited_field_size(7, varints_len(sp(quad_neighborhoods))) +
               delimited_field_size(8, quad_neighborhoods_values.size() * 8) +
               delimited_field_size(9, varints_len(sp(quad_neighborhoods_len))) + uint_field_size(10, ho_size) +
               delimited_field_size(11, ho_values.size() * 8) + delimited_field_size(12, varints_len(sp(ho_indices))) +
               delimited_field_size(13, varints_len(sp(ho_lens)));
    }

    void write(wire::Writer& w) const {
        w.uint_field(1, num_variables);
        w.packed_varints(2, sp(active));
        w.double_field(3, offset);
        w.packed_doubles(4, sp(linear));
        w.uint_field(5, quad_size);
        w.packed_varints(6, sp(quad_neighborhood_indices));
        w.packed_varints(7, sp(quad_neighborhoods));
        w.packed_doubles(8, sp(quad_neighborhoods_values));
        w.packed_varints(9, sp(quad_neighborhoods_len));
        w.uint_field(10, ho_size);
        w.packed_doubles(11, sp(ho_values));
        w.packed_varints(12, sp(ho_indices));
        w.packed_varints(13, sp(ho_lens));
    }
};

// The message form of a collection with its left sides' bytes.
struct DenseConstraints {
    // Each element is a whole encoded expression message. The four lists run in parallel: index i
    // of each belongs to the same constraint.
    std::vector<std::string> lhsides;
    std::vector<double> rhsides;
    std::vector<uint32_t> comparators;
    std::vector<std::string> names;
};

struct RefConstraints : DenseConstraints {
    size_t size() const {
        using namespace wire;
        return elements_size(1, lhsides) + delimited_field_size(2, rhsides.size() * 8) +
               delimited_field_size(3, varints_len(sp(comparators))) + elements_size(4, names);
    }

    void write(wire::Writer& w) const {
        w.elements(1, lhsides);
        w.packed_doubles(2, sp(rhsides));
        w.packed_varints(3, sp(comparators));
        w.elements(4, names);
    }
};

struct SerModel {
    // The three nested messages are held as finished bytes, so their lengths are known when the
    // outer message is measured, and write() copies them in as they are.
    std::string objective;    // 1, SerExpression
    std::string constraints;  // 2, SerConstraints
    std::string environment;  // 3, SerEnvironment
    std::string name;         // 4
    std::string sense;        // 5, "Minimize" or "Maximize"

    size_t size() const {
        using namespace wire;
        return delimited_field_size(1, objective.size()) + delimited_field_size(2, constraints.size()) +
               delimited_field_size(3, environment.size()) + delimited_field_size(4, name.size()) +
               delimited_field_size(5, sense.size());
    }

    void write(wire::Writer& w) const {
        w.bytes_field(1, objective);
        w.bytes_field(2, constraints);
        w.bytes_field(3, environment);
        w.bytes_field(4, name);
        w.bytes_field(5, sense);
    }
};

// A decoded message's bytes by its reference writer.
template <class Ref, class Msg>
std::string reference_bytes_as(const Msg& m) {
    Ref r;
    // Assigns the base part of r alone. Ref has no fields of its own, so nothing in r stays unset.
    static_cast<Msg&>(r) = m;
    return write_message(r);
}
inline std::string reference_bytes(const SerEnvironment& m) { return reference_bytes_as<RefEnvironment>(m); }
inline std::string reference_bytes(const DenseExpression& m) { return reference_bytes_as<RefExpression>(m); }
inline std::string reference_bytes(const DenseConstraints& m) { return reference_bytes_as<RefConstraints>(m); }
// SerModel has its own size() and write(), so it needs no derived writer.
inline std::string reference_bytes(const SerModel& m) { return write_message(m); }

// The streaming writers' bytes of one message.
inline std::string encode_environment_message(const EnvironmentState& st) { return write_message(EnvironmentMessage(st)); }
inline std::string encode_expression_message(const Expression& e) { return write_message(ExpressionMessage(e)); }
inline std::string encode_constraints_message(const ConstraintCollection& cs) {
    return write_message(ConstraintsMessage(cs));
}

// The dense linear list's length: empty for n = 0, else max(n, largest id + 1).
inline uint64_t dense_linear_len(const LinearTerms& l, uint64_t n) {
    // With n = 0 the list stays empty even when there are entries; expression_to_message relies on
    // this and then skips its writes.
    if (n == 0) return 0;
    uint64_t len = n;
    // A negative largest stands for no id, so the sign is tested before the cast to unsigned,
    // which would turn -1 into a huge length.
    if (l.largest >= 0) len = std::max(len, static_cast<uint64_t>(l.largest) + 1);
    // The last entry's id must fit as well, since the list is indexed by id. With n = 3, largest =
    // 5 and a last id of 4 the length is 6.
    if (!l.entries.empty()) len = std::max(len, static_cast<uint64_t>(l.entries.back().id) + 1);
    return len;
}

// The caller holds the environment's lock; the names are views into its records.
inline SerEnvironment environment_to_message(const EnvironmentState& st) {
    SerEnvironment m;
    // Indexed by type_index, so the order binary, spin, integer, real is fixed here and in names;
    // a different order would file ids under the wrong type.
    std::vector<uint32_t>* ids[4] = {&m.binary, &m.spin, &m.integer, &m.real};
    std::vector<std::string_view>* names[4] = {&m.binary_names, &m.spin_names, &m.integer_names, &m.real_names};
    for (size_t i = 0; i < st.variables.size(); ++i) {
        const VariableRecord& rec = st.variables[i];
        const uint32_t slot = checked_u32(i);
        const int t = type_index(rec.vtype);
        // A record with a negative type index leaves its slot number and nothing else: no name and
        // no bounds. It still counts in variables_len.
        if (t < 0) {
            m.ghosts.push_back(slot);
            continue;
        }
        ids[t]->push_back(slot);
        names[t]->push_back(rec.name.view());
        // Types 0 and 1, binary and spin, have no bound lists in the message.
        if (t < 2) continue;
        auto& bl = t == 2 ? m.integer_bounds_bounded_lower : m.real_bounds_bounded_lower;
        auto& bu = t == 2 ? m.integer_bounds_bounded_upper : m.real_bounds_bounded_upper;
        auto& vl = t == 2 ? m.integer_bounds_lower : m.real_bounds_lower;
        auto& vu = t == 2 ? m.integer_bounds_upper : m.real_bounds_upper;
        const Bounds b = st.variables.bounds(i);
        // The flags get an element for each variable, the values one for each bound present. A
        // lower bound of 0 without an upper one adds 1 to bl, 0 to bu and 0.0 to vl, and nothing
        // to vu.
        bl.push_back(b.lower.has_value());
        bu.push_back(b.upper.has_value());
        if (b.lower.has_value()) vl.push_back(b.lower.get());
        if (b.upper.has_value()) vu.push_back(b.upper.get());
    }
    m.varcount = st.varcount;
    // Counts every record, ghosts included, while varcount is taken over from the state as it
    // stands.
    m.variables_len = st.variables.size();
    return m;
}

inline DenseExpression expression_to_message(const Expression& e) {
    DenseExpression m;
    m.num_variables = checked_u32(e.num_variables());
    // This is the length of the id range the set covers, not the number of active ids: a set
    // holding just id 4 with length 5 gives n = 5 and num_variables = 1.
    const uint64_t n = e.active.len();
    m.active.assign(n, 0);
    e.active.for_each([&](size_t i) { m.active[i] = 1; });
    m.offset = e.offset;
    m.linear.assign(dense_linear_len(e.linear, n), 0.0);
    // For n = 0 the list is empty, and writing an entry by its id would run past its end.
    if (!m.linear.empty())
        for (const auto& l : e.linear.entries) m.linear[l.id] = l.coef;
    if (e.quadratic) {
        // The size is the active set's length and not the number of quadratic entries.
        m.quad_size = checked_u32(n);
        for (const auto row : e.quadratic->rows()) {
            // Rows without entries are left out; the row number in quad_neighborhood_indices keeps
            // the others apart.
            if (row.entries.empty()) continue;
            m.quad_neighborhood_indices.push_back(row.row);
            m.quad_neighborhoods_len.push_back(checked_u32(row.entries.size()));
            for (const auto& q : row.entries) {
                m.quad_neighborhoods.push_back(q.col);
                m.quad_neighborhoods_values.push_back(q.coef);
            }
        }
    }
    if (e.higher_order) {
        const HigherOrderTerms& h = *e.higher_order;
        m.ho_size = checked_u32(h.size());
        for (size_t i = 0; i < h.size(); ++i) {
            auto key = h.key(i);
            m.ho_lens.push_back(checked_u32(key.size()));
            m.ho_values.push_back(h.coef(i));
            // Appends the ids of the term to the shared list; the length pushed above tells a
            // reader where the term ends.
            m.ho_indices.insert(m.ho_indices.end(), key.begin(), key.end());
        }
    }
    return m;
}

inline DenseConstraints constraints_to_message(const ConstraintCollection& cs) {
    DenseConstraints m;
    for (const auto& [key, c] : cs.entries()) {
        m.lhsides.push_back(encode_expression_message(c.lhs));
        m.rhsides.push_back(c.rhs);
        m.comparators.push_back(comparator_code(c.comparator));
        // Takes the constraint's stored name, not its key; the two differ after a replacement
        // under another name.
        m.names.push_back(c.name);
    }
    return m;
}

// The caller holds the model's lock; the environment is locked here.
inline Result<SerModel> model_to_message(const Model& m) {
    MV_TRY(check_model_environment(m));
    SerModel msg;
    msg.name = m.name;
    msg.sense = std::string(sense_display(m.sense));
    // The objective and constraints are encoded before the environment's lock is taken below.
    msg.objective = encode_expression_message(m.objective);
    msg.constraints = encode_constraints_message(m.constraints);
    // try_lock panics on a busy cell, so the caller must not hold the environment's lock already.
    // The guard lives until the return and covers the whole encoding of the state.
    auto st = m.environment.try_lock();
    msg.environment = encode_environment_message(*st);
    return msg;
}

}  // namespace mv::ref
