// SerConstraints: a constraint collection as four parallel lists (left sides
// as SerExpression bytes, right sides, comparator codes, stored names).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/constraints/collection.hpp"
#include "serialization/payload_stream.hpp"
#include "serialization/versions/v0/expression.hpp"
#include "serialization/stream_writer.hpp"
#include "serialization/wire.hpp"
#include "utils/result.hpp"

namespace mv {

struct SerConstraints {
    std::vector<std::span<const uint8_t>> lhsides;  // 1, each a SerExpression encoding (in the input)
    std::vector<double> rhsides;          // 2
    std::vector<uint32_t> comparators;    // 3: 0 Le, 1 Eq, 2 Ge
    std::vector<std::string> names;       // 4, "<NN>" for an unnamed constraint
};

// The message codes of the comparators.
uint32_t comparator_code(Comparator c);
std::optional<Comparator> comparator_from_code(uint32_t code);

// Writes a collection's message straight from its constraints.
class ConstraintsMessage {
public:
    explicit ConstraintsMessage(const ConstraintCollection& cs, bool sorted_higher_order = false);
    size_t size() const { return size_; }
    // W is wire::Writer or wire::StreamWriter.
    template <class W>
    void write(W& w) const;

private:
    const ConstraintCollection* cs_;
    bool sorted_ = false;
    size_t size_ = 0;
};

// The left sides stay in bytes, which must outlive the message.
Result<SerConstraints> read_constraints_message(std::span<const uint8_t> bytes);
// Left sides decoded on env (table_size slots); unnamed constraints get "c" +
// position, a repeated key gives the later constraint the next free automatic key.
Result<ConstraintCollection> constraints_from_message(const SerConstraints& m, const SharedEnvironment& env,
                                                      const EnvironmentSlots& slots);
Result<ConstraintCollection> decode_constraints(std::span<const uint8_t> bytes, const SharedEnvironment& env);
Result<ConstraintCollection> decode_constraints_in(std::span<const uint8_t> bytes, const SharedEnvironment& env,
                                                   const EnvironmentSlots& slots);

// A constraints message read from a stream: each left side decoded (without
// an environment) and each name stored in its row as they come, so that the
// rows are built once, in the storage the collection takes over.
struct StreamedConstraints {
    std::vector<Constraint> rows;  // the first max(lhs, names) rows
    size_t lhs = 0, names = 0;     // left sides and names read
    uint64_t lhs_bytes = 0;        // the bytes of the left sides read
    // (row, one past the largest id of its left side) where that passes every earlier row's
    std::vector<std::pair<size_t, uint64_t>> bounds;
    std::vector<double> rhs;
    std::vector<uint32_t> comparators;
    // the first name the name rule refuses: its row and the reason
    std::optional<std::pair<size_t, std::string>> bad_name;
};
// The message from the stream's position up to end (kStreamEnd: the stream's end). False when a field does
// not read or a left side does not decode (its error then goes to stop); an
// error is a pending interruption or a window the stream cannot give.
Result<bool> read_constraints_streamed(PayloadStream& s, uint64_t end, StreamedConstraints& p,
                                       std::optional<Error>& stop);
// The collection of read lists on env, with the plain path's checks in its
// order; nullopt when a left side names an id past the slots (the plain path
// then says which). The rows move into the collection.
Result<std::optional<ConstraintCollection>> collection_from_streamed(StreamedConstraints& p,
                                                                     const SharedEnvironment& env,
                                                                     const EnvironmentSlots& slots);

// Uncompressed, the bytes go into into's room when one is given (the string is then empty).
Result<std::string> encode_constraint_collection(const ConstraintCollection& cs, bool compress,
                                                 std::optional<int32_t> level, ImageRoom* into = nullptr);
Result<ConstraintCollection> decode_constraint_collection_bytes(std::span<const uint8_t> data,
                                                                const SharedEnvironment& env);

// The environment that pickling sends along with a collection: the first
// left side's (or none for an empty collection). Left sides on another
// environment are refused with variables_from_different_envs().
Result<std::optional<SharedEnvironment>> constraints_environment(const ConstraintCollection& cs);
// Every left side on env (by environment id), else variables_from_different_envs().
Result<void> check_constraints_environment(const ConstraintCollection& cs, const SharedEnvironment& env);

}  // namespace mv
