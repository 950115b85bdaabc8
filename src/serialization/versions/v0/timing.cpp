/*
 * Converts a Timing to and from its wire message, where points in time are double seconds.
 * Encoding turns each point into seconds and then writes the fields. Decoding reads the fields and
 * passes both points through wall_clock_from_seconds, which does the nanosecond rounding in
 * integers so that no floating-point error creeps in.
 */
#include "serialization/versions/v0/timing.hpp"

#include <bit>
#include <cmath>

#include "serialization/versionizable.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

using wire::WireType;

namespace {

constexpr std::string_view kFieldNames[] = {"", "start", "end", "qpu"};

// A double near 1.7e9 seconds has steps of about 238 ns, so the nanoseconds may change slightly on
// the way out.
double seconds_of(const WallClockTime& p) {
    if (p.secs < 0) panic("time before the Unix epoch");
    return static_cast<double>(p.secs) + static_cast<double>(p.nanos) / 1e9;
}

}  // namespace

// Must count exactly what write emits; qpu goes by presence, so 0.0 still takes its key and 8
// bytes.
size_t SerTiming::size() const {
    return wire::double_field_size(1, start) + wire::double_field_size(2, end) + (qpu ? wire::key_size(3) + 8 : 0);
}

void SerTiming::write(wire::Writer& w) const {
    w.double_field(1, start);
    w.double_field(2, end);
    if (qpu) {
        w.key(3, WireType::SixtyFourBit);
        w.fixed64(*qpu);
    }
}

SerTiming timing_to_message(const Timing& t) { return SerTiming{seconds_of(t.start), seconds_of(t.end), t.qpu}; }

std::string encode_timing_message(const SerTiming& m) { return write_message(m); }

Result<WallClockTime> wall_clock_from_seconds(double secs) {
    constexpr const char* kPrefix = "cannot convert float seconds to Duration: ";
    // The limit is 2^64.
    if (std::isnan(secs) || secs >= 18446744073709551616.0)
        return err::decode(std::string(kPrefix) + "value is either too big or NaN");
    if (secs < 0.0) return err::decode(std::string(kPrefix) + "value is negative");
    uint64_t whole = 0;
    uint32_t nanos = 0;
    if (secs != 0.0) {
        // secs = mantissa * 2^exp exactly; the nanoseconds are computed exactly
        // and rounded half to even
        int exp = 0;
        const double frac = std::frexp(secs, &exp);  // secs = frac * 2^exp, frac in [0.5, 1)
        const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(frac, 53));
        const int shift = 53 - exp;  // secs = mantissa / 2^shift
        if (shift <= 0) {
            // Here exp is at least 53, so secs is a whole number; secs below 2^64 keeps this shift
            // at 11 or less.
            whole = mantissa << -shift;
        } else {
            using u128 = unsigned __int128;
            u128 total = 0;  // nanoseconds
            // The scaled value is below 2^83, so from a shift of 120 on the result rounds to 0 and
            // total can stay as it is.
            if (shift < 120) {
                const u128 scaled = static_cast<u128>(mantissa) * 1000000000u;
                total = scaled >> shift;
                const u128 rest = scaled - (total << shift);
                const u128 half = static_cast<u128>(1) << (shift - 1);
                if (rest > half || (rest == half && (total & 1))) ++total;
            }
            // Split after rounding, so a carry reaches the seconds: 0.9999999999 gives total
            // 1000000000, hence 1 s and 0 ns.
            whole = static_cast<uint64_t>(total / 1000000000u);
            nanos = static_cast<uint32_t>(total % 1000000000u);
        }
    }
    // The seconds are stored signed, and 2^63 would turn negative in the cast below.
    if (whole >= (uint64_t{1} << 63)) return err::decode("overflow when adding duration to instant");
    return WallClockTime{static_cast<int64_t>(whole), nanos};
}

Result<Timing> decode_timing(std::span<const uint8_t> bytes) {
    double start = 0.0, end = 0.0, qpu = 0.0;
    bool has_qpu = false;
    wire::Reader r(bytes);
    bool ok = wire::parse_fields(r, "SerTiming", kFieldNames, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        switch (f) {
            case 1: return rd.read_double(wt, start) ? 1 : -1;
            case 2: return rd.read_double(wt, end) ? 1 : -1;
            case 3: has_qpu = true; return rd.read_double(wt, qpu) ? 1 : -1;
            default: return 0;
        }
    });
    if (!ok) return protocol_error(r.error());
    Timing t;
    t.start = MV_TRY(wall_clock_from_seconds(start));
    t.end = MV_TRY(wall_clock_from_seconds(end));
    if (has_qpu) t.qpu = qpu;
    return t;
}

}  // namespace mv
