// SerTiming: start and end as double seconds since the Unix epoch, and the
// optional QPU time. Carried as bytes inside the solution messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/solution/timing.hpp"
#include "serialization/wire.hpp"
#include "utils/result.hpp"

namespace mv {

struct SerTiming {
    double start = 0.0;  // 1
    double end = 0.0;    // 2
    std::optional<double> qpu;  // 3, written whenever present

    size_t size() const;
    void write(wire::Writer& w) const;
};

// Panics for a point before the epoch (the clock and the decoder never give one).
SerTiming timing_to_message(const Timing& t);
std::string encode_timing_message(const SerTiming& m);
// The Timing of a SerTiming's bytes, or the decode error with its text.
Result<Timing> decode_timing(std::span<const uint8_t> bytes);

// Seconds as a double to a point after the epoch: the fraction rounded to the
// nearest nanosecond (ties to even); negative, NaN, too large values fail.
Result<WallClockTime> wall_clock_from_seconds(double secs);

}  // namespace mv
