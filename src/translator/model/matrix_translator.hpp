// Dense QUBO matrices and the plain arrays of a binary quadratic model: a
// model's objective laid out over the live variables of its environment, and
// models built back from either form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/model.hpp"
#include "utils/result.hpp"

namespace mv {

// Doubles from calloc: memory no entry was written to is never touched, so a
// sparse matrix costs the pages its entries fall on.
class ZeroedDoubles {
public:
    ZeroedDoubles() = default;
    // Empty when count is 0; none when the memory is not there.
    static std::optional<ZeroedDoubles> allocate(size_t count);

    size_t size() const { return size_; }
    double* data() { return data_.get(); }
    const double* data() const { return data_.get(); }
    double operator[](size_t i) const { return data_[i]; }

private:
    struct Free {
        void operator()(double* p) const;
    };
    std::unique_ptr<double[], Free> data_;
    size_t size_ = 0;
};

// A dense n x n row-major matrix with its model's name, offset and type.
// Row and column k belong to the k-th live variable in id order.
struct Qubo {
    std::string name;
    ZeroedDoubles matrix;
    // The positions written, in writing order (repeats possible); every other
    // entry holds +0.0.
    std::vector<size_t> written;
    uint32_t n = 0;
    std::vector<std::string> variable_names;
    double offset = 0.0;
    Vtype vtype = Vtype::Binary;
};

// An objective by positions over the live variables: linear[k] belongs to the
// k-th live variable; one (rows, cols, quad) entry per stored pair, rows below
// cols, in ascending (row, column) order, with the full coefficient.
struct BqmArrays {
    std::string name;
    double offset = 0.0;
    std::vector<double> linear;
    std::vector<int32_t> rows;
    std::vector<int32_t> cols;
    std::vector<double> quad;
    Vtype vtype = Vtype::Binary;
    std::vector<std::string> names;
};

// Checks, in this order: no higher-order terms, no constraints, sense Min,
// live variables all Binary or all Spin (the first one decides). Then lays
// the objective out; a stored term on a variable that is not live is the
// vtype error, but a term with coefficient 0.0 on a removed variable's slot is
// no term. Reads the model (locked by the caller) and its environment.
Result<BqmArrays> model_to_bqm_arrays(const Model& m);
// The dense matrix of the arrays: linear on the diagonal, each pair halved on
// both sides. Runs without any lock. allocation_error when the n x n matrix
// does not fit.
Result<Qubo> qubo_from_bqm_arrays(BqmArrays a);
inline Result<Qubo> model_to_qubo(const Model& m) { return qubo_from_bqm_arrays(MV_TRY(model_to_bqm_arrays(m))); }

// Adds the n x n row-major matrix q as terms over ids 0..n-1 of one type to
// an objective without terms, as add_qubo_matrix does, appending rows in order.
void fill_qubo_objective(Expression& e, Vtype vtype, std::span<const double> q, uint32_t n);

// A new model (sense Min) with variables x_0.. or the given names (whose
// count must be n), the matrix's terms and then the offset.
Result<Model> qubo_to_model(std::optional<std::string> name, std::optional<Vtype> vtype, std::span<const double> values,
                            uint32_t n, std::optional<double> offset,
                            const std::optional<std::vector<std::string>>& names);

// A new model (sense Min) with one variable per name (position k gets id k),
// the offset, then the linear and quadratic biases; of each pair of arrays the
// shorter decides the count. A position not below names.size() is a panic.
Result<Model> bqm_arrays_to_model(const std::vector<std::string>& names, Vtype vtype, std::span<const double> linears,
                                  std::span<const uint64_t> linear_indices, double offset,
                                  std::span<const double> quads, std::span<const uint64_t> quads_rows,
                                  std::span<const uint64_t> quads_cols, std::optional<std::string> name);

}  // namespace mv
