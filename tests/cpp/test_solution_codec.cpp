/*
 * Checks the byte format of solutions and timings in both directions: hand-assembled protobuf
 * messages are decoded and compared with expected columns, lists and error texts, and in-memory
 * solutions are encoded and compared with exact bytes or read back. Small helpers build
 * length-delimited fields and wrap a message in the two envelopes, whose version number picks the
 * v0 or v1 reading. The cases go from timing to v1, then v0, then long bit streams, and end with
 * the flag table that holds constraint and bound rows for both versions. Expected error texts are
 * compared whole, so a reworded message breaks a case here.
 */
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "check.hpp"
#include "core/solution/sol.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/sol.hpp"
#include "serialization/versions/v0/timing.hpp"
#include "serialization/versions/v1/sol.hpp"
#include "utils/errors.hpp"

using namespace mv;

namespace {

// Appends char by char so that zero bytes survive; a plain C string literal would end at the first
// one. Values above 127, such as 0xFF, keep their low eight bits.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x);
    return s;
}
// Copies the in-memory bits of the double, so NaN and negative values reach the decoder exactly as
// given.
std::string le(double d) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);
    return s;
}
// A length-delimited field: key bytes, varint length, body.
std::string field(std::string key, const std::string& body) {
    // The length goes out seven bits at a time, lowest group first, with the top bit marking that
    // more follow. A body of 1000 bytes gives 0xE8 (104 plus the marker), then 0x07, since 7 * 128
    // + 104 = 1000.
    std::string out = std::move(key);
    for (uint64_t n = body.size();; n >>= 7) {
        if (n < 0x80) {
            out += static_cast<char>(n);
            break;
        }
        out += static_cast<char>((n & 0x7F) | 0x80);
    }
    return out + body;
}
// SerVersioned {version} around SerCompressed {data = payload}.
std::string enveloped(const std::string& payload, int version) {
    // Empty parts are left out entirely, as proto3 does with default values: version 0 writes no
    // key, and an empty payload produces neither envelope. The version is emitted as one raw byte,
    // so it has to stay below 128.
    std::string inner = payload.empty() ? "" : field("\x12", payload);
    std::string out = version ? bytes({0x08, version}) : "";
    return out + (inner.empty() ? "" : field("\x12", inner));
}

// Turns a decode error into a test failure that carries the decoder's own text, so callers can use
// the result directly.
Solution decoded(const std::string& data) {
    auto r = decode_solution_bytes(byte_view(data));
    if (!r.ok()) throw mvtest::Failure{"decode failed: " + r.error().msg};
    return std::move(r).value();
}
// Declared ahead because failure1 calls it before its definition.
std::string decode_failure(const std::string& data);
// The same inside both envelopes, version 1.
Solution decoded1(const std::string& message) { return decoded(enveloped(message, 1)); }
std::string failure1(const std::string& message) { return decode_failure(enveloped(message, 1)); }
// The counterpart of decoded: success is the failure here. The error class is checked on each
// call, so callers only compare the message.
std::string decode_failure(const std::string& data) {
    auto r = decode_solution_bytes(byte_view(data));
    if (r.ok()) throw mvtest::Failure{"decode succeeded"};
    CHECK(r.error().cls == ExcClass::DecodeError);
    return r.error().msg;
}

// Five columns of every kind, flags and a best row.
Solution rich() {
    // The feasible list must stay the row-wise AND of the constraints, here false, true, false.
    // The v1 message has no field for it, and the decoder rebuilds it from the flag rows, so
    // changing one without the other breaks the round trip.
    Solution s;
    s.samples.push_back(SampleColumn{0, std::vector<uint8_t>{1, 0, 1}});
    s.samples.push_back(SampleColumn{1, std::vector<uint8_t>{0, 0, 1}});
    s.samples.push_back(SampleColumn{2, std::vector<int8_t>{-1, 1, -1}});
    s.samples.push_back(SampleColumn{3, std::vector<int64_t>{-1, 0, 300}});
    s.samples.push_back(SampleColumn{4, std::vector<double>{0.5, 0.0, -2.0}});
    s.counts = {1, 2, 3};
    s.obj_values = std::vector<double>{0.5, 1.0, 2.0};
    s.constraints = FlagTable::from_rows({{true, false}, {true, true}, {false, false}});
    s.feasible = std::vector<bool>{false, true, false};
    s.best_sample_idx = 1;
    s.n_samples = 3;
    s.variable_names = {"b0", "b1", "s", "i", "r"};
    s.sense = Sense::Max;
    return s;
}

// The v1 encoding of rich(), by hand. Bit streams fill from the lowest bit: 0x25 gives 1 0 1 | 0 0
// 1 for the two binary columns, and 0x05 gives 1 0 1 for the spins, where a set bit means -1. 0x38
// and 0x48 carry the numbers of binary and spin columns. In the integers, -1 takes ten varint
// bytes and 300 is 0xAC 0x02. Keys from field 16 on need two bytes: 0x80 0x01 is the best row,
// 0x8A 0x01 the constraint bits (0x0D gives 1 0 | 1 1 | 0 0), 0x90 0x01 their row width.
const std::string kRichMessage =
    bytes({0x08, 0x03}) + field("\x12", "b0") + field("\x12", "b1") + field("\x12", "s") + field("\x12", "i") +
    field("\x12", "r") + field("\x1A", "Maximize") + field("\x2A", bytes({0, 0, 1, 2, 3})) +
    field("\x32", bytes({0x25})) + bytes({0x38, 0x02}) + field("\x42", bytes({0x05})) + bytes({0x48, 0x01}) +
    field("\x52", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xAC, 0x02})) +
    field("\x5A", le(0.5) + le(0.0) + le(-2.0)) + field("\x62", bytes({1, 2, 3})) +
    field("\x6A", le(0.5) + le(1.0) + le(2.0)) + bytes({0x80, 0x01, 0x01}) + field("\x8A\x01", bytes({0x0D})) +
    bytes({0x90, 0x01, 0x02});

}  // namespace

// A start of zero is dropped as a default value, while qpu is optional and its 0.0 must be
// written; otherwise a measured zero would come back as absent.
TEST_CASE("SerTiming: double seconds, qpu written whenever present") {
    Timing t{{0, 0}, {1, 500000000}, 0.0};
    CHECK_EQ(encode_timing_message(timing_to_message(t)), bytes({0x11}) + le(1.5) + bytes({0x19}) + le(0.0));
    Timing back = decode_timing(byte_view(encode_timing_message(timing_to_message(t)))).value();
    CHECK(timings_equal(back, t));
    // With zero times and no qpu nothing is written, and an empty message must read back as that
    // same state.
    CHECK_EQ(encode_timing_message(timing_to_message(Timing{})), "");
    Timing empty = decode_timing({}).value();
    CHECK(empty.start.secs == 0 && empty.end.secs == 0 && !empty.qpu);
}

// Exact halves separate rounding to even from rounding up: 976562.5 goes down to 976562, while
// 2929687.5 goes up to 2929688.
TEST_CASE("SerTiming: seconds to points, rounded to even nanoseconds, with the fixed failures") {
    auto at = [](double x) { return wall_clock_from_seconds(x); };
    CHECK(at(1.5).value() == (WallClockTime{1, 500000000}));
    CHECK(at(-0.0).value() == (WallClockTime{0, 0}));
    CHECK(at(1.0 / 1024).value() == (WallClockTime{0, 976562}));        // 976562.5 ns
    CHECK(at(3.0 / 1024).value() == (WallClockTime{0, 2929688}));       // 2929687.5 ns
    CHECK(at(std::ldexp(1.0, -30)).value() == (WallClockTime{0, 1}));   // 0.93 ns
    CHECK(at(1.9999999999).value() == (WallClockTime{2, 0}));           // carries into the seconds
    CHECK(at(1e300 * 1e-300 * 1700000000.25).value() == (WallClockTime{1700000000, 250000000}));
    const std::string prefix = "decoding failed: cannot convert float seconds to Duration: ";
    CHECK_EQ(at(-1.0).error().msg, prefix + "value is negative");
    CHECK_EQ(at(std::nan("")).error().msg, prefix + "value is either too big or NaN");
    // 2^64 no longer fits an unsigned 64-bit count of seconds. 2^63 on the next line still does,
    // and fails only later, when it is added to the clock's origin, hence the different message.
    CHECK_EQ(at(18446744073709551616.0).error().msg, prefix + "value is either too big or NaN");
    CHECK_EQ(at(9223372036854775808.0).error().msg, "decoding failed: overflow when adding duration to instant");
    // start fails before end
    auto r = decode_timing(byte_view(bytes({0x09}) + le(-1.0) + bytes({0x11}) + le(std::nan(""))));
    CHECK_EQ(r.error().msg, prefix + "value is negative");
    // The key 0x09 announces eight bytes and only one follows.
    CHECK_EQ(decode_timing(byte_view(bytes({0x09, 0x00}))).error().msg,
             "decoding failed: failed to decode Protobuf message: SerTiming.start: buffer underflow");
}

TEST_CASE("SerSolution v1: the byte layout of every field") {
    CHECK_EQ(encode_solution_message(rich()), kRichMessage);
    Solution back = decoded(enveloped(kRichMessage, 1));
    CHECK(solutions_equal(back, rich()));
    // Field 1 of the bare message is the row count, 3, and the outer envelope keeps its version in
    // the same field.
    CHECK(back.sense == Sense::Max);
    // a payload without envelopes reads as an envelope when it can: here as version 3
    CHECK_EQ(decode_failure(kRichMessage), "decoding failed: unkown version");
    // an empty solution: the sense alone, inside both envelopes
    CHECK_EQ(encode_solution(Solution{}, false, std::nullopt).value(),
             bytes({0x08, 0x01, 0x12, 0x0C, 0x12, 0x0A, 0x1A, 0x08}) + "Minimize");
    // The other encode arguments change how the payload is stored, not what it decodes to.
    CHECK(solutions_equal(decoded(encode_solution(Solution{}, true, 3).value()), Solution{}));
}

// One bit per value can hold only two states. A binary bit is set for exactly 1, so 2 becomes 0; a
// spin bit is set for exactly -1, so 0 and 5 both become 1. Ids 7 and 9 are replaced by the column
// positions 0 and 2.
TEST_CASE("SerSolution v1: values outside the domain and ids are not kept") {
    Solution s = rich();
    s.samples[0] = SampleColumn{7, std::vector<uint8_t>{2, 1, 0}};
    s.samples[2] = SampleColumn{9, std::vector<int8_t>{0, -1, 5}};
    Solution back = decoded(encode_solution(s, false, std::nullopt).value());
    CHECK(std::get<0>(back.samples[0].data) == (std::vector<uint8_t>{0, 1, 0}));
    CHECK(std::get<1>(back.samples[2].data) == (std::vector<int8_t>{1, -1, 1}));
    CHECK_EQ(back.samples[0].varid, VarId{0});
    CHECK_EQ(back.samples[2].varid, VarId{2});
    // present but empty lists come back absent; rows without flags likewise
    Solution e;
    e.obj_values = std::vector<double>{};
    // Two rows without flags have width zero, and a width of zero reads back as no table.
    e.constraints = FlagTable::from_rows({{}, {}});
    e.variable_bounds = FlagTable::from_rows({{true}, {false}});
    Solution eb = decoded(encode_solution(e, false, std::nullopt).value());
    CHECK(!eb.obj_values && !eb.constraints);
    CHECK(eb.feasible == (std::vector<bool>{}));  // from the bound rows, none of which fit n_samples 0
}

TEST_CASE("SerSolution v1: decoding rules and refusals") {
    // Nearly every message below needs a sense, since decoding fails without one; keeping it valid
    // lets the intended error show.
    const std::string sense = field("\x1A", "Minimize");
    // type bytes 0, 4, 3: ids follow the positions
    Solution a = decoded1(bytes({0x08, 0x01}) + sense + field("\x2A", bytes({0, 4, 3})) + field("\x32", bytes({1})) +
                         bytes({0x38, 0x01}) + field("\x5A", le(2.5)));
    // Type 4 yields no column but still uses up position 1, so the real column gets id 2.
    CHECK_EQ(a.samples.size(), size_t{2});
    CHECK_EQ(a.samples[1].varid, VarId{2});
    CHECK(std::get<3>(a.samples[1].data) == (std::vector<double>{2.5}));
    // 5 is not a known type byte.
    CHECK_EQ(failure1(bytes({0x08, 0x01}) + sense + field("\x2A", bytes({5}))), "decoding failed: issue");
    // two binary columns of three samples in one byte; a third needs 9 bits
    const std::string two = bytes({0x08, 0x03}) + sense + field("\x2A", bytes({0, 0})) + field("\x32", bytes({0x25}));
    Solution b = decoded1(two + bytes({0x38, 0x02}));
    CHECK(std::get<0>(b.samples[1].data) == (std::vector<uint8_t>{0, 0, 1}));
    CHECK_EQ(failure1(bytes({0x08, 0x03}) + sense + field("\x2A", bytes({0, 0, 0})) +
                            field("\x32", bytes({0x25})) + bytes({0x38, 0x03})),
             "decoding failed: range end index 9 out of range for slice of length 8");
    // a stream shorter than its declared columns is refused, used or not
    CHECK_EQ(failure1(two + bytes({0x38, 0x03})),
             "decoding failed: range end index 9 out of range for slice of length 8");
    // columns of integers and reals take exactly n values
    CHECK_EQ(failure1(bytes({0x08, 0x02}) + sense + field("\x2A", bytes({2, 2})) + field("\x52", bytes({1, 2, 3}))),
             "decoding failed: range end index 4 out of range for slice of length 3");
    CHECK_EQ(failure1(bytes({0x08, 0x02}) + sense + field("\x2A", bytes({3})) + field("\x5A", le(1.0))),
             "decoding failed: range end index 2 out of range for slice of length 1");
    // flag rows of three from 0x37; an incomplete row is dropped
    Solution c = decoded1(bytes({0x08, 0x02}) + sense + bytes({0x62, 0x02, 0x01, 0x01}) +
                         field("\x8A\x01", bytes({0x37})) + bytes({0x90, 0x01, 0x03}));
    CHECK(*c.constraints == FlagTable::from_rows({{true, true, true}, {false, true, true}}));
    CHECK(*c.feasible == (std::vector<bool>{true, false}));
    CHECK(!c.variable_bounds);
    // Three rows are announced, but the byte holds only two complete rows of three, so the table
    // ends up shorter than the row count.
    Solution d = decoded1(bytes({0x08, 0x03}) + sense + field("\x8A\x01", bytes({0x37})) + bytes({0x90, 0x01, 0x03}));
    CHECK_EQ(d.constraints->rows(), size_t{2});
    // the sense: two short forms; none at all fails
    CHECK(decoded1(field("\x1A", "Max")).sense == Sense::Max);
    CHECK(decoded1(field("\x1A", "Min")).sense == Sense::Min);
    CHECK_EQ(failure1(bytes({0x08, 0x01})), "decoding failed: Matching variant not found");
    // The match is case-sensitive.
    CHECK_EQ(failure1(field("\x1A", "maximize")), "decoding failed: Matching variant not found");
    // wire errors carry the message and field
    CHECK_EQ(failure1(sense + bytes({0x62, 0x05, 0x01})),
             "decoding failed: failed to decode Protobuf message: SerSolution.counts: buffer underflow");
    CHECK_EQ(failure1(bytes({0x08, 0x01, 0x12, 0x01, 0xFF}) + sense),
             "decoding failed: failed to decode Protobuf message: SerSolution.variable_names: invalid string value: "
             "data is not UTF-8 encoded");
    CHECK_EQ(decode_failure(bytes({0x08, 0x02})), "decoding failed: unkown version");
    // a row count without data builds nothing for it
    Solution big = decoded1(bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}) + sense +
                           field("\x8A\x01", bytes({0x01})) + bytes({0x90, 0x01, 0x01}));
    CHECK(big.samples.empty() && big.constraints->rows() == 8);
    // With one binary column the same row count becomes the end of a bit range, and it must be
    // refused against the 8 bits present before storage is reserved.
    CHECK_EQ(failure1(bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}) + sense +
                            field("\x2A", bytes({0})) + field("\x32", bytes({1})) + bytes({0x38, 0x01})),
             "decoding failed: range end index 9223372036854775807 out of range for slice of length 8");
}

namespace {

// Field 18 holds the sense in v0, whereas v1 uses that number for the width of the flag rows.
const std::string kV0Sense = field("\x92\x01", "Max");

// SerSolution v0 with types [0, 1], two rows: bins [1, 0], spins [-1, 1].
std::string v0_basic() {
    // Unlike v1, values here are not packed into bits: bins and spins are varints, so -1 takes ten
    // bytes. Key 0x10 is the number of positions, sample_len.
    return bytes({0x08, 0x02, 0x10, 0x02}) + field("\x1A", bytes({0, 1})) + field("\x22", bytes({1, 0})) +
           field("\x2A", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01})) +
           field("\x42", bytes({1, 1}));
}

// One OptBoolVec entry of a flag field (16 or 17) holding the flags.
std::string v0_row(int key, std::initializer_list<int> flags) {
    // Three levels deep: the flags are BoolVec.values, wrapped as OptBoolVec.vector, wrapped as
    // one entry of the table. The middle level is what lets an entry exist without a vector.
    std::string bv = field("\x0A", bytes(flags));
    return field(bytes({key, 0x01}), field("\x0A", bv));
}

}  // namespace

TEST_CASE("SerSolution v0: hand-built messages") {
    // Version 0 means the envelope carries no version key at all.
    Solution s = decoded(enveloped(v0_basic() + kV0Sense, 0));
    CHECK_EQ(s.samples.size(), size_t{2});
    CHECK(std::get<0>(s.samples[0].data) == (std::vector<uint8_t>{1, 0}));
    CHECK(std::get<1>(s.samples[1].data) == (std::vector<int8_t>{-1, 1}));
    CHECK_EQ(s.samples[1].varid, VarId{1});
    CHECK(s.counts == (std::vector<uint64_t>{1, 1}));
    CHECK(s.sense == Sense::Max);
    // no presence flags: present, empty lists; no flag entries: empty tables
    CHECK(s.obj_values && s.obj_values->empty() && s.raw_energies && s.raw_energies->empty());
    CHECK(s.constraints && s.constraints->empty() && s.feasible && s.feasible->empty());

    // types 0, 4, 3 with one row
    Solution t = decoded(enveloped(bytes({0x08, 0x01, 0x10, 0x03}) + field("\x1A", bytes({0, 4, 3})) +
                                       field("\x22", bytes({1})) + field("\x3A", le(2.5)),
                                   0));
    CHECK_EQ(t.samples[1].varid, VarId{2});
    CHECK(std::get<3>(t.samples[1].data) == (std::vector<double>{2.5}));

    // flags, presence flags, best row, timing, names
    std::string full = v0_basic() + field("\x4A", le(5.0) + le(3.0)) + field("\x52", bytes({1, 1})) +
                       field("\x5A", le(1.0) + le(2.0)) + field("\x62", bytes({1, 0})) + bytes({0x68, 0x00}) +
                       field("\x72", bytes({0x11}) + le(2.0)) + field("\x7A", "x") + field("\x7A", "s") +
                       v0_row(0x82, {1, 1}) + v0_row(0x82, {1, 0}) + v0_row(0x8A, {1}) + v0_row(0x8A, {1});
    Solution f = decoded(enveloped(full, 0));
    CHECK(*f.obj_values == (std::vector<double>{5.0, 3.0}));
    CHECK(!f.raw_energies);
    CHECK(*f.constraints == FlagTable::from_rows({{true, true}, {true, false}}));
    // Row 1 is infeasible because its constraints are {1, 0}, although its bound flag is set.
    CHECK(*f.feasible == (std::vector<bool>{true, false}));
    CHECK(f.timing && f.timing->end.secs == 2 && f.best_sample_idx == 0u);
    CHECK(f.variable_names == (std::vector<std::string>{"x", "s"}));
    CHECK(f.sense == Sense::Min);  // inferred: no feasible row below the best one's value
    // an entry without its vector drops the table, and feasibility with it
    Solution g = decoded(enveloped(v0_basic() + v0_row(0x82, {1}) + field("\x82\x01", "") + v0_row(0x8A, {1}), 0));
    CHECK(!g.constraints && !g.feasible && g.variable_bounds);
    // an empty nested vector is a present, empty row; two vectors append
    Solution h = decoded(enveloped(v0_basic() + field("\x82\x01", field("\x0A", "")) +
                                       field("\x82\x01", field("\x0A", field("\x0A", bytes({1}))) +
                                                             field("\x0A", field("\x0A", bytes({0})))),
                                   0));
    CHECK(*h.constraints == FlagTable::from_rows({{}, {true, false}}));
}

// Without a sense field, the decoder takes Min unless a feasible row has a lower objective than
// the best row. With values 5 and 3 and best row 0, the 3 proves Max, but only while row 1 is
// feasible.
TEST_CASE("SerSolution v0: the inferred sense") {
    auto with = [](std::initializer_list<double> obj, std::initializer_list<int> feas, int best) {
        std::string objs;
        for (double o : obj) objs += le(o);
        std::string m = v0_basic() + field("\x4A", objs) + bytes({0x68, best});
        for (int f : feas) {
            m += v0_row(0x82, {f});
            m += v0_row(0x8A, {1});
        }
        return enveloped(m, 0);
    };
    CHECK(decoded(with({5.0, 3.0}, {1, 1}, 0)).sense == Sense::Max);
    CHECK(decoded(with({3.0, 5.0}, {1, 1}, 0)).sense == Sense::Min);
    CHECK(decoded(with({5.0, 3.0}, {1, 0}, 0)).sense == Sense::Min);
    // The inference has to read the best row's objective, so an index of 5 into two values is an
    // error.
    CHECK_EQ(decode_failure(with({5.0, 3.0}, {1, 1}, 5)),
             "decoding failed: index out of bounds: the len is 2 but the index is 5");
}

TEST_CASE("SerSolution v0: refusals") {
    const std::string head = bytes({0x08, 0x02});
    // sample_len beyond the type bytes
    CHECK_EQ(decode_failure(enveloped(head + bytes({0x10, 0x03}) + field("\x1A", bytes({0, 0})) +
                                          field("\x22", bytes({1, 0, 1, 0})),
                                      0)),
             "decoding failed: index out of bounds: the len is 2 but the index is 2");
    // a list too short for the rows
    CHECK_EQ(decode_failure(enveloped(head + bytes({0x10, 0x01}) + field("\x1A", bytes({0})) + field("\x22", bytes({1})),
                                      0)),
             "decoding failed: index out of bounds: the len is 1 but the index is 1");
    CHECK_EQ(decode_failure(enveloped(head + bytes({0x10, 0x01}) + field("\x1A", bytes({5})), 0)),
             "decoding failed: issue");
    // a spin value beyond a signed byte; values outside the domains
    CHECK_EQ(decode_failure(enveloped(head + bytes({0x10, 0x01}) + field("\x1A", bytes({1})) +
                                          field("\x2A", bytes({0xC8, 0x01, 0x01})),
                                      0)),
             "decoding failed: out of range integral type conversion attempted");
    // Decoding v0 refuses foreign values, whereas encoding v1 silently maps them to one of the two
    // states.
    CHECK_EQ(decode_failure(enveloped(head + bytes({0x10, 0x01}) + field("\x1A", bytes({0})) + field("\x22", bytes({7, 1})),
                                      0)),
             "decoding failed: sample value 7 does not fit a Binary column");
    CHECK_EQ(decode_failure(enveloped(head + bytes({0x10, 0x01}) + field("\x1A", bytes({1})) + field("\x2A", bytes({0, 1})),
                                      0)),
             "decoding failed: sample value 0 does not fit a Spin column");
    // positions from sample_len on would stay empty: refused
    CHECK_EQ(decode_failure(enveloped(head + bytes({0x10, 0x01}) + field("\x1A", bytes({2, 3})) +
                                          field("\x32", bytes({1, 2})),
                                      0)),
             "decoding failed: column 1 holds 0 values for 2 samples");
    // No sample_len means zero, so even the first column stays empty.
    CHECK_EQ(decode_failure(enveloped(head + field("\x1A", bytes({2})), 0)),
             "decoding failed: column 0 holds 0 values for 2 samples");
    CHECK_EQ(decode_failure(enveloped(v0_basic() + field("\x92\x01", "maximize"), 0)),
             "decoding failed: Matching variant not found");
    // 0x80 promises a further varint byte that the nested length cuts off. The error lists the
    // path from the innermost message outwards.
    CHECK_EQ(decode_failure(enveloped(v0_basic() + field("\x82\x01", field("\x0A", bytes({0x0A, 0x01, 0x80}))), 0)),
             "decoding failed: failed to decode Protobuf message: BoolVec.values: OptBoolVec.vector: "
             "SerSolution.constraints: invalid varint");
    // many rows of type-4 positions only: nothing to walk
    std::string ghosts(1000, '\x04');
    // Declares 2^32 - 1 rows by 1000 positions, none with data. A decoder that visited each cell
    // would take over four trillion steps, so this case also guards the running time.
    const std::string ghost_rows = bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0xE8, 0x07, 0x1A, 0xE8, 0x07}) + ghosts;
    std::string payload = bytes({0x12, 0xF4, 0x07}) + ghost_rows;  // SerCompressed {data}
    // The lengths are written by hand: 12 header bytes + 1000 types = 1012 (0xF4 0x07), and 3 more
    // for the inner header give 1015 (0xF7 0x07).
    Solution none = decoded(bytes({0x12, 0xF7, 0x07}) + payload);
    CHECK(none.samples.empty());
}

TEST_CASE("SerSolution v1: long bit streams at every bit offset") {
    // columns of 21 values start at bit offsets 0, 21, 42, ...: every offset of a byte
    Solution s;
    // 21 shares no factor with 8, so the start offsets within a byte run 0, 5, 2, 7, 4, 1, 6, 3
    // and then 0 again for the ninth column.
    s.n_samples = 21;
    s.counts.assign(21, 1);
    for (uint32_t c = 0; c < 9; ++c) {
        std::vector<uint8_t> b(21);
        std::vector<int8_t> sp(21);
        for (size_t i = 0; i < 21; ++i) {
            b[i] = ((i * 7 + c * 3) % 5) < 2;
            sp[i] = ((i * 5 + c) % 3) ? 1 : -1;
        }
        // Ids must equal the positions, 2c and 2c + 1, because decoding renumbers them and the
        // comparison would fail otherwise. Binaries and spins alternate here but travel in
        // separate streams.
        s.samples.push_back(SampleColumn{2 * c, b});
        s.samples.push_back(SampleColumn{2 * c + 1, sp});
        s.variable_names.push_back("b" + std::to_string(c));
        s.variable_names.push_back("s" + std::to_string(c));
    }
    Solution back = decoded(encode_solution(s, true, 1).value());
    CHECK(solutions_equal(back, s));
    const std::string msg = encode_solution_message(s);
    // 9 binary columns of 21 values: 189 bits in 24 bytes, the last 3 bits clear
    const auto at = msg.find(std::string("\x32\x18", 2));
    CHECK(at != std::string::npos);
    CHECK_EQ(static_cast<unsigned>(static_cast<uint8_t>(msg[at + 2 + 23]) >> 5), 0u);
}

TEST_CASE("flag tables: one bit array for rows of one length or of several") {
    // the stream bits 1 0 1 | 1 1 1 are the rows of three flags
    FlagTable u = FlagTable::from_rows({{true, false, true}, {true, true, true}});
    const uint8_t byte = 0x3D;
    CHECK(FlagTable::from_stream(std::span<const uint8_t>(&byte, 1), 2, 3) == u);
    CHECK(!u.row_all(0) && u.row_all(1));

    FlagTable r = FlagTable::from_rows({{}, {true, false}, {true, true, true}});
    CHECK_EQ(r.rows(), 3u);
    CHECK_EQ(r.row_size(0), 0u);
    CHECK(r.row(1) == (std::vector<bool>{true, false}));
    // A row without flags counts as all true.
    CHECK(r.row_all(0) && !r.row_all(1) && r.row_all(2));
    CHECK(!(r == FlagTable::from_rows({{true}, {false}, {true, true, true}})));  // same bits, other rows

    // rows longer than a word, copied from any bit offset; the stream of the copy reads back equal
    auto flag = [](uint64_t i, uint64_t j) { return (i * 7 + j) % 3 != 0 || j >= 100; };
    FlagTable big = FlagTable::zeros(5, 130);
    for (uint64_t i = 0; i < 5; ++i)
        for (uint64_t j = 0; j < 130; ++j) big.set(i, j, flag(i, j));
    FlagTable picked;
    // Rows are taken out of order, and 130 is not a multiple of 8 or 64, so source and target bits
    // rarely line up and the copy has to shift.
    for (uint64_t i : {4, 1, 3}) picked.push_row_of(big, i);
    uint64_t k = 0;
    for (uint64_t i : {4, 1, 3}) {
        for (uint64_t j = 0; j < 130; ++j) CHECK(picked.get(k, j) == flag(i, j));
        CHECK(!picked.row_all(k));
        ++k;
    }
    // 390 flags round up to 49 bytes; the two spare bits must not turn into a further row.
    std::vector<uint8_t> stream((picked.flag_count() + 7) / 8);
    picked.write_stream(stream.data());
    CHECK(FlagTable::from_stream(stream, 3, 130) == picked);
    // A full row between two empty ones shows that row_all neither reads into its neighbours nor
    // stops before the last flag.
    FlagTable ones = FlagTable::zeros(3, 130);
    for (uint64_t j = 0; j < 130; ++j) ones.set(1, j, true);
    CHECK(!ones.row_all(0) && ones.row_all(1) && !ones.row_all(2));

    // rows of equal length taken from a table of several lengths equal the same rows built directly
    FlagTable mixed = FlagTable::from_rows({{true}, {true, false}, {false, true}});
    FlagTable even;
    even.push_row_of(mixed, 1);
    even.push_row_of(mixed, 2);
    CHECK(even == FlagTable::from_rows({{true, false}, {false, true}}));
    CHECK(FlagTable::from_rows({{true, false}, {false, true}}) == even);
}
