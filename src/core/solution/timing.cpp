/*
 * Takes points from the real-time clock, measures the span between them and writes them as text. A
 * Timing gets its start when the timer starts and its end when it stops; timing_total and the
 * formatters then read it without changing it. The real-time clock can be set back between the two
 * readings, so an end before the start is an expected case and yields no duration. The arithmetic
 * relies on nanos staying below one second.
 */
#include "core/solution/timing.hpp"

#include <time.h>

#include <cstdio>

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {
constexpr int64_t kSecsPerDay = 86400;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 1 March of year 0 instead, which puts the leap day at the end of each counted
    // year. Day 0 becomes 719468: era 4, yoe 369, doy 306, mp 10, hence 1 January 1970.
    z += 719468;
    // 146097 days make 400 Gregorian years. The offset for negative z makes the division round
    // down, so doe stays within 0 and 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
    // era, 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year counted from March, but belong to the next calendar year.
    if (m <= 2) ++y;
}

// Plain division rounds towards zero, which would give times before 1970 a negative time of day.
// For -1 second the quotient becomes -1, leaving 86399, or 23:59:59 of the day before.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

WallClockTime wall_clock_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallClockTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

std::optional<Duration> timing_total(const Timing& t) {
    if (t.end < t.start) return std::nullopt;
    // end >= start, so the difference fits 64 unsigned bits.
    uint64_t secs = static_cast<uint64_t>(t.end.secs) - static_cast<uint64_t>(t.start.secs);
    uint32_t nanos;
    if (t.end.nanos >= t.start.nanos) {
        nanos = t.end.nanos - t.start.nanos;
    } else {
        // Borrows one second. From 1.9 s to 3.2 s, 2 becomes 1 and the nanos are 1200000000 -
        // 900000000 = 300000000. secs is at least 1 here, since end is not before start yet has
        // fewer nanos.
        secs -= 1;
        nanos = t.end.nanos + 1000000000u - t.start.nanos;
    }
    return Duration{secs, nanos};
}

double duration_seconds(const Duration& d) { return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9; }

Error timing_inconsistent_error() { return err::runtime_error("Solution timing could not be computed correctly"); }

Result<std::string> fmt_rfc3339(const WallClockTime& p) {
    const int64_t days = floor_div(p.secs, kSecsPerDay);
    const int64_t rem = p.secs - days * kSecsPerDay;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // RFC 3339 has exactly four digits for the year.
    if (y < 0 || y > 9999) return err::value_error("time point cannot be written as RFC 3339: year " + std::to_string(y));
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                          static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                          static_cast<long long>(rem % 60));
    std::string out(buf, static_cast<size_t>(n));
    if (p.nanos != 0) {
        char frac[16];
        // Padded to nine digits before the trailing zeros go, so 5000000 becomes .005 and not .5.
        // Some digit always remains, because nanos is not zero.
        std::snprintf(frac, sizeof frac, "%09u", p.nanos);
        std::string f(frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += 'Z';
    return out;
}

Result<std::string> fmt_timing_repr(const Timing& t) {
    std::string out = "Timing(start=";
    out += MV_TRY(fmt_rfc3339(t.start));
    out += ", end=";
    out += MV_TRY(fmt_rfc3339(t.end));
    out += ", qpu=";
    out += t.qpu ? dbg::float_display(*t.qpu) : "None";
    out += ')';
    return out;
}

namespace {
std::string point_debug(const WallClockTime& p, const dbg::Fmt& f) {
    return f.record("WallClockTime", {{"secs", std::to_string(p.secs)}, {"nanos", std::to_string(p.nanos)}});
}
}  // namespace

// Prints the raw seconds, so it has no failure for far-off years, unlike fmt_timing_repr.
std::string fmt_timing_debug(const Timing& t, const dbg::Fmt& f) {
    return f.record("Timing", {{"start", point_debug(t.start, f)},
                               {"end", point_debug(t.end, f)},
                               {"qpu", t.qpu ? f.some(dbg::float_debug(*t.qpu)) : std::string("None")}});
}

bool timings_equal(const Timing& a, const Timing& b) {
    if (a.start != b.start || a.end != b.end) return false;
    if (a.qpu.has_value() != b.qpu.has_value()) return false;
    // A NaN on both sides compares unequal, so such a Timing does not even equal itself.
    return !a.qpu || *a.qpu == *b.qpu;
}

namespace {
Error negative_qpu() { return err::value_error("QPU time must not be negative."); }
}  // namespace

// An empty v clears the stored time; a refused one leaves t as it was.
Result<void> set_timing_qpu(Timing& t, std::optional<double> v) {
    if (v && *v < 0) return negative_qpu();
    t.qpu = v;
    return {};
}

Result<void> add_timing_qpu(Timing& t, double v) {
    if (v < 0) return negative_qpu();
    // An absent time counts as 0, so the first addition sets it: 0.5 added to nothing gives 0.5,
    // and added to 1.5 gives 2.
    t.qpu = v + t.qpu.value_or(0.0);
    return {};
}

}  // namespace mv
