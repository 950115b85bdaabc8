// The solution record: typed sample columns (one per variable) and per-row
// counts, energies, objective values, constraint and bound flags and
// feasibility; the value pushes with their fit rules, row pushes, cell
// reads, copies, equality, evaluation results and filtering.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/environment/environment.hpp"
#include "core/model/sense.hpp"
#include "core/solution/flag_table.hpp"
#include "core/solution/timing.hpp"
#include "core/variable/vtype.hpp"
#include "utils/debug_fmt.hpp"
#include "utils/hashing.hpp"
#include "utils/result.hpp"
#include "utils/shared.hpp"

namespace mv {

// One column's values; the alternative's index is the column's Vtype code.
using ColData = std::variant<std::vector<uint8_t>, std::vector<int8_t>, std::vector<int64_t>, std::vector<double>>;

struct SampleColumn {
    VarId varid = 0;
    ColData data;

    Vtype kind() const { return static_cast<Vtype>(data.index()); }
    size_t size() const {
        return std::visit([](const auto& v) { return v.size(); }, data);
    }
};

// An empty column of a kind (Binary .. Real) with room for capacity values.
SampleColumn make_column(Vtype kind, VarId varid, size_t capacity = 0);

// The sample columns of a record, each held through a handle that copies of
// the record share: a copy of the record copies the handles, and a column is
// copied only when a record that shares it is about to change it. Reading
// (const access) never copies; a non-const element access or iteration
// makes the columns it reaches the record's own first (own_all() before a
// change that must not fail halfway). Handles are never null.
class SampleColumns {
public:
    using Handle = std::shared_ptr<SampleColumn>;

    template <class Base, class Ref>
    class Iter {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = SampleColumn;
        using difference_type = std::ptrdiff_t;
        using pointer = std::remove_reference_t<Ref>*;
        using reference = Ref;

        Iter() = default;
        explicit Iter(Base b) : b_(b) {}
        Ref operator*() const { return **b_; }
        pointer operator->() const { return &**b_; }
        Ref operator[](difference_type n) const { return *b_[n]; }
        Iter& operator++() { ++b_; return *this; }
        Iter operator++(int) { Iter t = *this; ++b_; return t; }
        Iter& operator--() { --b_; return *this; }
        Iter operator--(int) { Iter t = *this; --b_; return t; }
        Iter& operator+=(difference_type n) { b_ += n; return *this; }
        Iter& operator-=(difference_type n) { b_ -= n; return *this; }
        friend Iter operator+(Iter a, difference_type n) { return Iter(a.b_ + n); }
        friend Iter operator+(difference_type n, Iter a) { return Iter(a.b_ + n); }
        friend Iter operator-(Iter a, difference_type n) { return Iter(a.b_ - n); }
        friend difference_type operator-(const Iter& a, const Iter& b) { return a.b_ - b.b_; }
        friend bool operator==(const Iter& a, const Iter& b) { return a.b_ == b.b_; }
        friend auto operator<=>(const Iter& a, const Iter& b) { return a.b_ <=> b.b_; }
        Base base() const { return b_; }

    private:
        Base b_{};
    };
    using iterator = Iter<std::vector<Handle>::const_iterator, SampleColumn&>;
    using const_iterator = Iter<std::vector<Handle>::const_iterator, const SampleColumn&>;

    SampleColumns() = default;
    SampleColumns(std::vector<SampleColumn> cols) {  // NOLINT: a list of columns is one
        handles_.reserve(cols.size());
        for (auto& c : cols) handles_.push_back(std::make_shared<SampleColumn>(std::move(c)));
    }
    SampleColumns(std::initializer_list<SampleColumn> cols) : SampleColumns(std::vector<SampleColumn>(cols)) {}

    size_t size() const { return handles_.size(); }
    bool empty() const { return handles_.empty(); }
    size_t capacity() const { return handles_.capacity(); }
    void reserve(size_t n) { handles_.reserve(n); }
    void clear() noexcept { handles_.clear(); }

    const SampleColumn& operator[](size_t i) const { return *handles_[i]; }
    SampleColumn& operator[](size_t i) { return own(i); }
    const SampleColumn& at(size_t i) const { return *handles_.at(i); }
    SampleColumn& at(size_t i) { return own(static_cast<size_t>(&handles_.at(i) - handles_.data())); }
    const SampleColumn& front() const { return *handles_.front(); }
    const SampleColumn& back() const { return *handles_.back(); }
    SampleColumn& back() { return own(handles_.size() - 1); }

    const_iterator begin() const { return const_iterator(handles_.cbegin()); }
    const_iterator end() const { return const_iterator(handles_.cend()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    iterator begin() {
        own_all();
        return iterator(handles_.cbegin());
    }
    iterator end() { return iterator(handles_.cend()); }

    void push_back(const SampleColumn& c) { handles_.push_back(std::make_shared<SampleColumn>(c)); }
    void push_back(SampleColumn&& c) { handles_.push_back(std::make_shared<SampleColumn>(std::move(c))); }
    template <class... A>
    SampleColumn& emplace_back(A&&... a) {
        return *handles_.emplace_back(std::make_shared<SampleColumn>(std::forward<A>(a)...));
    }
    void pop_back() { handles_.pop_back(); }
    // Removing a column never copies one.
    template <class B, class R>
    void erase(Iter<B, R> it) {
        handles_.erase(it.base());
    }
    template <class B, class R>
    void erase(Iter<B, R> first, Iter<B, R> last) {
        handles_.erase(first.base(), last.base());
    }

    // Column i, copied first when another record shares it.
    SampleColumn& own(size_t i) {
        Handle& h = handles_[i];
        if (h.use_count() != 1)
            h = std::make_shared<SampleColumn>(*h);
        else
            std::atomic_thread_fence(std::memory_order_acquire);  // after the last other owner's reads
        return *h;
    }
    // Every column the record's own (all copies made before the first is
    // replaced, so a failure leaves the record as it was).
    void own_all();
    // This column's storage is shared with another record.
    bool shared(size_t i) const { return handles_[i].use_count() != 1; }

    // The handles themselves: reordering or dropping them copies nothing.
    std::vector<Handle>& handles() { return handles_; }
    const std::vector<Handle>& handles() const { return handles_; }

private:
    std::vector<Handle> handles_;
};

// One cell: tag Binary/Spin/Integer/Real, or Ghost for no value.
struct SampleValue {
    Vtype tag = Vtype::Ghost;
    int64_t i = 0;   // Binary, Spin, Integer
    double r = 0.0;  // Real

    static SampleValue none() { return {}; }
    static SampleValue binary(uint8_t v) { return {Vtype::Binary, v, 0.0}; }
    static SampleValue spin(int8_t v) { return {Vtype::Spin, v, 0.0}; }
    static SampleValue integer(int64_t v) { return {Vtype::Integer, v, 0.0}; }
    static SampleValue real(double v) { return {Vtype::Real, 0, v}; }
    bool empty() const { return tag == Vtype::Ghost; }
};

// Binary and Spin and Integer as their integers (Integer to the nearest
// double), Real unchanged.
inline double sample_value_as_f64(const SampleValue& v) {
    return v.tag == Vtype::Real ? v.r : static_cast<double>(v.i);
}
// "1", "-1", "42", and Real in the debug float form ("1.0", "1e16", "NaN").
std::string fmt_sample_value(const SampleValue& v);
// "Binary(1)", "Spin(-1)", "Integer(3)", "Real(0.5)" (pretty: payload on its own line).
std::string fmt_sample_value_debug(const SampleValue& v, const dbg::Fmt& f);

// The positions of each name of a list: the first, and every position from
// the last one back, so that a lookup costs one probe plus the repeats of the
// name it walks. Its keys are views of the list's texts.
class NamePositions {
public:
    static constexpr uint64_t kNone = UINT64_MAX;

    explicit NamePositions(const std::vector<std::string>& names);

    // The first position holding the name, or kNone.
    uint64_t first(std::string_view name) const;
    // The last position holding the name, or kNone; previous(p) is the
    // position of the same name before p, or kNone.
    uint64_t last(std::string_view name) const;
    uint64_t previous(uint64_t p) const { return p < previous_.size() ? previous_[p] : kNone; }

    // Made from this very list, unchanged in place since (the caller's
    // promise; the address and the length are checked).
    bool made_from(const std::vector<std::string>& names) const {
        return names.data() == data_ && names.size() == size_;
    }

private:
    struct Span {
        uint64_t first, last;
    };
    TextViewMap<Span> at_;
    std::vector<uint64_t> previous_;  // empty while no name repeats
    const std::string* data_;
    size_t size_;
};

// The name index of a list kept beside it, made on first use. A copy or a
// move starts without one; code that changes the list calls drop(). Readers
// may race to make it (each in its own thread); one index is kept.
class NamePositionsCache {
public:
    NamePositionsCache() = default;
    NamePositionsCache(const NamePositionsCache&) noexcept {}
    NamePositionsCache& operator=(const NamePositionsCache&) noexcept {
        drop();
        return *this;
    }
    ~NamePositionsCache() { drop(); }

    const NamePositions& get(const std::vector<std::string>& names) const;
    void drop() noexcept { delete index_.exchange(nullptr, std::memory_order_acq_rel); }

private:
    mutable std::atomic<const NamePositions*> index_{nullptr};
};

struct Solution {
    SampleColumns samples;
    std::vector<uint64_t> counts;
    std::optional<std::vector<double>> raw_energies;
    std::optional<std::vector<double>> obj_values;
    std::optional<FlagTable> constraints;
    std::optional<FlagTable> variable_bounds;
    std::optional<std::vector<bool>> feasible;
    std::optional<uint64_t> best_sample_idx;
    std::optional<Timing> timing;
    uint64_t n_samples = 0;
    std::vector<std::string> variable_names;
    Sense sense = Sense::Min;
    // Of variable_names; whatever changes the names drops it.
    NamePositionsCache name_positions;

    const NamePositions& positions_of_names() const { return name_positions.get(variable_names); }
};

using SharedSolution = Shared<Solution>;
inline SharedSolution new_shared_solution(Solution s) { return SharedSolution::make(std::move(s)); }

// --- value pushes. Each appends one value or, when it does not fit the
// column, changes nothing and fails with sample_incompatible_vtype(). After
// the range test and truncation a Binary value fits only as 0 or 1 and a
// Spin value only as -1 or +1.
Result<void> push_f64_to_column(SampleColumn& c, double x);
Result<void> push_u8_to_column(SampleColumn& c, uint8_t x);
Result<void> push_i8_to_column(SampleColumn& c, int8_t x);
Result<void> push_i64_to_column(SampleColumn& c, int64_t x);
Result<void> push_u64_to_column(SampleColumn& c, uint64_t x);
// A whole column of one kind from stored values; none when a value lies
// outside the kind's domain (Binary 0/1, Spin -1/+1).
bool column_values_in_domain(const SampleColumn& c);

// Appends an empty column of the vtype (nothing for Ghost).
void push_empty_column(Solution& s, VarId varid, Vtype vtype, size_t capacity);
// One empty column per live variable, in id order; variable_names untouched.
void create_columns_from_environment(Solution& s, const SharedEnvironment& env, size_t capacity);

// A row of one value per column: sample_incorrect_length() when the number
// differs (nothing changed), sample_incompatible_vtype() at the first value
// that does not fit (the columns before it keep their new value).
Result<void> push_sample_row(Solution& s, const std::vector<double>& values, uint64_t count);
Result<void> push_sample_row_with_energy(Solution& s, const std::vector<double>& values, uint64_t count, double energy);

// The cell, or the empty value when the column or row does not exist.
SampleValue get_sample_cell(const Solution& s, uint64_t row, uint64_t column);

// Name -> column position; a repeated name keeps its last position.
using NameMap = TextViewMap<uint32_t>;
// The map refers to the names' texts: it lives no longer than the names.
NameMap map_names_to_positions(const std::vector<std::string>& names);
inline NameMap map_variable_names_to_columns(const Solution& s) { return map_names_to_positions(s.variable_names); }

inline Solution clone_solution(const Solution& s) { return s; }
bool sample_columns_equal(const SampleColumns& a, const SampleColumns& b);
// Every field but the sense; doubles as numbers (NaN unequal, -0.0 == 0.0).
bool solutions_equal(const Solution& a, const Solution& b);

// The IEEE 754 total order as a signed integer key.
int64_t total_order_key(double x);

// Stores objective values and flag rows, gives the solution the sense of the
// model it was evaluated against and derives feasible and the best row by it.
void set_evaluation_results(Solution& s, Sense sense, std::vector<double> obj_values, FlagTable constraints,
                            FlagTable variable_bounds);

// A new record of the rows whose mask flag is set; a mask of another length
// than n_samples fails with a computation error.
Result<Solution> filter_solution_by_mask(const Solution& s, const std::vector<bool>& mask);
// Asks the predicate for every row in order and filters by the answers; the
// first failure ends the walk and becomes a computation error.
using FilterPredicate = std::function<Result<bool>(const Solution&, uint64_t)>;
Result<Solution> filter_solution_with_predicate(const Solution& s, const FilterPredicate& pred);
// filter_feasible: the feasible list as the mask.
Result<Solution> filter_feasible_solution(const Solution& s);

// --- texts

// The sample list text of a row ("[1, 0.5]"); IndexError when a column has no
// value at the row.
Result<std::string> fmt_solution_row(const Solution& s, uint64_t row);
// "Solution(samples=[...], obj_values=..., ..., sense=Minimize)"
Result<std::string> fmt_solution_repr(const Solution& s);
// The debug record "Solution { samples: [...], ... }".
std::string fmt_solution_debug(const Solution& s, const dbg::Fmt& f);
std::string fmt_column_debug(const SampleColumn& c, const dbg::Fmt& f);

// "Index {i} out of bounds" and "Expected a non-negative number, received: {i}".
Error index_out_of_bounds_error(std::string_view what);
Error negative_number_error(int64_t v);
// IndexError naming a list's length and an index.
Error index_len_error(uint64_t len, uint64_t index);

}  // namespace mv
