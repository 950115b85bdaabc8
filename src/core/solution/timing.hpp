// Wall-clock points, the runtime record of a solution and its texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/debug_fmt.hpp"
#include "utils/result.hpp"

namespace mv {

// Seconds since the Unix epoch and nanoseconds within that second.
struct WallClockTime {
    int64_t secs = 0;
    uint32_t nanos = 0;
    auto operator<=>(const WallClockTime&) const = default;
};

struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;
};

struct Timing {
    WallClockTime start;
    WallClockTime end;
    std::optional<double> qpu;
};

// The real-time clock.
WallClockTime wall_clock_now();

// A Timer is the moment it started; stop() reads the clock again.
struct Timer {
    WallClockTime start;
};
inline Timer timer_start() { return Timer{wall_clock_now()}; }
inline Timing timer_stop(const Timer& t) { return Timing{t.start, wall_clock_now(), std::nullopt}; }

// end - start; none when end lies before start.
std::optional<Duration> timing_total(const Timing& t);
double duration_seconds(const Duration& d);
// The failure of total and total_seconds when end < start.
Error timing_inconsistent_error();

// "1970-01-01T00:01:01.5Z"; years outside 0..9999 are a ValueError.
Result<std::string> fmt_rfc3339(const WallClockTime& p);
// "Timing(start=..., end=..., qpu=...)"
Result<std::string> fmt_timing_repr(const Timing& t);
// "Timing { start: WallClockTime { secs: .., nanos: .. }, end: .., qpu: .. }"
std::string fmt_timing_debug(const Timing& t, const dbg::Fmt& f);

// Points equal field by field; qpu absent on both or equal as doubles.
bool timings_equal(const Timing& a, const Timing& b);

// qpu setter and add_qpu: a negative value is refused ("QPU time must not be negative.").
Result<void> set_timing_qpu(Timing& t, std::optional<double> v);
Result<void> add_timing_qpu(Timing& t, double v);

}  // namespace mv
