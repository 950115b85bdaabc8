// SerExpression: the message form of one expression. Linear terms are dense,
// quadratic terms row by row, higher-order terms as coefficient plus ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/expression/expr.hpp"
#include "serialization/stream_writer.hpp"
#include "serialization/wire.hpp"
#include "utils/result.hpp"

namespace mv {

class ImageRoom;

// The decoded message, field by field.
struct SerExpression {
    uint32_t num_variables = 0;                           // 1
    // 2: the dense list's length and the positions set in it
    uint64_t active_len = 0;
    std::vector<uint64_t> active_set;
    double offset = 0.0;                                  // 3
    // 4: the dense list's length and its entries other than 0.0
    uint64_t linear_len = 0;
    std::vector<uint64_t> linear_ids;
    std::vector<double> linear_values;
    uint32_t quad_size = 0;                               // 5
    std::vector<uint32_t> quad_neighborhood_indices;      // 6
    std::vector<uint32_t> quad_neighborhoods;             // 7
    std::vector<double> quad_neighborhoods_values;        // 8
    std::vector<uint32_t> quad_neighborhoods_len;         // 9
    uint32_t ho_size = 0;                                 // 10
    std::vector<double> ho_values;                        // 11
    std::vector<uint32_t> ho_indices;                     // 12
    std::vector<uint32_t> ho_lens;                        // 13
};

// Writes an expression's message straight from the record. With
// sorted_higher_order the higher-order terms go in ascending key order (the
// model hash), otherwise in the term map's order.
class ExpressionMessage {
public:
    explicit ExpressionMessage(const Expression& e, bool sorted_higher_order = false);
    size_t size() const { return size_; }
    // W is wire::Writer or wire::StreamWriter.
    template <class W>
    void write(W& w) const;

private:
    const Expression* e_;
    uint32_t num_variables_ = 0;
    uint64_t n_ = 0;           // length of the active set
    uint64_t linear_len_ = 0;  // entries of the dense linear list
    uint32_t quad_size_ = 0;
    size_t quad_rows_len_ = 0, quad_cols_len_ = 0, quad_lens_len_ = 0;
    uint64_t quad_entries_ = 0;
    uint32_t ho_size_ = 0;
    size_t ho_ids_len_ = 0, ho_lens_len_ = 0;
    std::vector<uint32_t> ho_order_;  // term indices, when sorted
    size_t size_ = 0;
};

// Reads the fields; protocol errors name SerExpression and the field.
Result<SerExpression> read_expression_message(std::span<const uint8_t> bytes);
// The slots of the environment a decoded expression is bound to. A term may
// name any slot of the table, a removed variable's too: expressions keep such
// terms in memory, and a later variable takes the freed slot.
struct EnvironmentSlots {
    uint64_t size = 0;

    static EnvironmentSlots of(const EnvironmentState& st);
    bool holds(uint64_t id) const { return id < size; }
};

// Converts a message into an expression on env, whose records are slots.
// Refuses lists that do not fit together, terms on ids outside the table or
// not active (they would be lost on writing), a variable count that differs
// from the active set and higher-order terms of fewer than three ids.
Result<Expression> expression_from_message(const SerExpression& m, SharedEnvironment env,
                                           const EnvironmentSlots& slots);
// read + convert; the slots are read under env's lock.
Result<Expression> decode_expression(std::span<const uint8_t> bytes, SharedEnvironment env);
Result<Expression> decode_expression_in(std::span<const uint8_t> bytes, SharedEnvironment env,
                                        const EnvironmentSlots& slots);

// An expression decoded before the environment it goes on is known (none
// yet, every id taken), with one past the largest id its message names:
// once the environment is there, it holds the expression when its slots
// reach the bound.
struct UnboundExpression {
    Expression e;
    uint64_t bound = 0;
};
Result<UnboundExpression> decode_expression_unbound(std::span<const uint8_t> bytes);

// The encode driver: message, optional zstd, envelopes (version 0).
// Uncompressed, the bytes go into into's room when one is given (the string is then empty).
Result<std::string> encode_expression(const Expression& e, bool compress, std::optional<int32_t> level,
                                      ImageRoom* into = nullptr);
// The whole decode path of Expression.decode.
Result<Expression> decode_expression_bytes(std::span<const uint8_t> data, SharedEnvironment env);

}  // namespace mv
