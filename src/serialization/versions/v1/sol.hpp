// SerSolution, version 1: one type byte per column, binary and spin columns
// as bit streams, integer and real columns as packed lists, constraint and
// bound flags as bit streams with their row length. The decode path of
// Solution.decode, which reads version 0 through the older reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/solution/sol.hpp"
#include "serialization/wire.hpp"
#include "utils/result.hpp"

namespace mv {

// Writes a solution's message straight from the record: sizes first, then
// every field into the one buffer, bit streams packed in place.
class SolutionMessage {
public:
    explicit SolutionMessage(const Solution& s);
    size_t size() const { return size_; }
    void write(wire::Writer& w) const;

private:
    const Solution* s_;
    std::string timing_;  // the SerTiming bytes
    uint64_t n_bins_ = 0, n_spins_ = 0;
    uint64_t bin_bits_ = 0, spin_bits_ = 0;
    size_t ints_len_ = 0, n_reals_ = 0, counts_len_ = 0;
    uint64_t constraint_bits_ = 0, bound_bits_ = 0;
    size_t size_ = 0;
};

// The encode driver: version 1, compressed into one zstd frame when asked. A
// column whose length differs from n_samples is refused (ValueError).
Result<std::string> encode_solution(const Solution& s, bool compress, std::optional<int32_t> level);
// The message bytes of version 1 (no envelopes).
std::string encode_solution_message(const Solution& s);
Result<Solution> decode_solution_v1(std::span<const uint8_t> bytes);
// The whole decode path: envelopes, then the reader of the envelope's version
// (version 1 or no envelope: decode_solution_v1; version 0: decode_solution_v0).
Result<Solution> decode_solution_bytes(std::span<const uint8_t> data);

}  // namespace mv
