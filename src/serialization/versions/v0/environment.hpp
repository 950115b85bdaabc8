// SerEnvironment: the message form of an environment's state. Variables are
// listed by type as parallel lists of slot ids, names and bounds; removed
// variables keep their slots as ghosts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/environment/environment.hpp"
#include "serialization/stream_writer.hpp"
#include "serialization/wire.hpp"
#include "utils/result.hpp"

namespace mv {

// The names stay in the message's bytes, which must outlive it.
struct SerEnvironment {
    uint32_t varcount = 0;                            // 2
    std::vector<uint32_t> binary, spin, integer, real;  // 3..6
    std::vector<std::string_view> binary_names, spin_names, integer_names, real_names;  // 7..10
    std::vector<uint8_t> integer_bounds_bounded_lower, integer_bounds_bounded_upper;  // 11, 12
    std::vector<double> integer_bounds_lower, integer_bounds_upper;                 // 13, 14
    std::vector<uint8_t> real_bounds_bounded_lower, real_bounds_bounded_upper;        // 15, 16
    std::vector<double> real_bounds_lower, real_bounds_upper;                       // 17, 18
    uint64_t variables_len = 0;                       // 19
    std::vector<uint32_t> ghosts;                     // 20
};

// Writes a state's message straight from its records. for_hash leaves out
// fields 19 and 20 (the model hash's environment image).
class EnvironmentMessage {
public:
    explicit EnvironmentMessage(const EnvironmentState& st, bool for_hash = false);
    size_t size() const { return size_; }
    // W is wire::Writer or wire::StreamWriter.
    template <class W>
    void write(W& w) const;

private:
    struct PerType {
        size_t count = 0, ids_len = 0, names_size = 0;
        size_t lower_values = 0, upper_values = 0;  // bounds holding a value
    };
    const EnvironmentState* st_;
    bool for_hash_;
    PerType t_[4];
    size_t ghosts_len_ = 0;
    size_t size_ = 0;
};

// The position of a type's list among the message's fields (Binary, Spin,
// Integer, Real); -1 for Ghost.
int type_index(Vtype t);

Result<SerEnvironment> read_environment_message(std::span<const uint8_t> bytes);
// A new state with a new id. Every slot must be listed exactly once (in a type
// list or as a ghost) and every live name once; the live count is recounted.
Result<EnvironmentState> environment_from_message(const SerEnvironment& m);
// read + convert; an id is drawn once the message reads.
Result<EnvironmentState> decode_environment(std::span<const uint8_t> bytes);

// The encode driver (version 0); the caller holds the lock.
Result<std::string> encode_environment_state(const EnvironmentState& st, bool compress, std::optional<int32_t> level);
// Locks env for the encoding.
Result<std::string> encode_environment(const SharedEnvironment& env, bool compress, std::optional<int32_t> level);
// The whole decode path of Environment.decode: a new shared environment.
Result<SharedEnvironment> decode_environment_bytes(std::span<const uint8_t> data);

}  // namespace mv
