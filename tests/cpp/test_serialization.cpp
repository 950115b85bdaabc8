/*
 * Checks how environments, expressions, constraint collections and models become bytes and come
 * back, from single wire fields up to zstd frames inside envelopes. Small helpers build byte
 * strings by hand, and the tests pass them to the encoders and decoders and compare hex, contents
 * or exact error texts. Later tests compare two roads to one result: a streamed decode against a
 * decode of the whole payload, and a message streamed into the compressor against a one-shot
 * frame. Environment ids come from a shared counter that decoding advances, so tests that measure
 * draws bracket a call with next_environment_id() and need nothing else to draw meanwhile.
 */
#include <zstd.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <limits>

#include "check.hpp"
#include "quad_rows.hpp"
#include "reference_messages.hpp"
#include "core/constraints/collection.hpp"
#include "core/model/model.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/window_mapping.hpp"
#include "serialization/versions/v0/constraint.hpp"
#include "serialization/versions/v0/environment.hpp"
#include "serialization/versions/v0/expression.hpp"
#include "serialization/versions/v0/model.hpp"
#include "serialization/wire.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

using namespace mv;
using namespace mv::ref;

namespace {

// Bytes are separated by spaces so that a failed comparison shows where two messages part; the
// bytes 0x12 0x30 become "12 30".
std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // Reading as unsigned char keeps c >> 4 within 0..15. With a signed char, 0xFF would be -1 and
    // index in front of the digit table.
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Takes ints so that zeros and values above 127 can be listed without casts; a plain string
// literal would end at its first zero. The low eight bits of each value are kept.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// Copies the double as it lies in memory. This equals the little-endian fixed64 of the wire format
// on a little-endian host, so the expected bytes in these tests assume one.
std::string dbl(double v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
}

// The span borrows the string. A temporary passed in lives until the end of the full expression,
// so view(bytes(...)) may be used inside one call but must not be stored; readers that outlive the
// statement need a named string.
std::span<const uint8_t> view(const std::string& s) { return byte_view(s); }

// Adds a variable for test setup. A refusal is thrown as a Failure with the name in it, so a
// broken setup is not mistaken for a fault in what is being tested.
VariableRef var(const SharedEnvironment& env, const std::string& name, Vtype vt = Vtype::Binary,
                std::optional<LazyBounds> b = std::nullopt) {
    auto r = add_variable(env, name, vt, b);
    if (!r.ok()) throw mvtest::Failure{"add_variable(" + name + ") failed: " + r.error().msg};
    return std::move(r).value();
}

Expression lin(const VariableRef& x, double c = 1.0) { return expression_from_variable(x.env, x.id, c); }
// The left operand is taken by value and added to in place, so the caller's expressions stay as
// they were and calls can be nested.
Expression sum(Expression a, const Expression& b) {
    add_assign_expression(a, b).unwrap();
    return a;
}
Expression prod(const Expression& a, const Expression& b) { return multiply_expressions(a, b).unwrap(); }

// An unexpected success throws instead of returning some text, so a comparison with an expected
// message cannot pass on a decode that worked.
template <class T>
std::string err_text(const Result<T>& r) {
    if (r.ok()) throw mvtest::Failure{"expected a failure"};
    return r.error().msg;
}

// The uncompressed version-0 envelope around a payload.
std::string enveloped(const std::string& p) {
    // Built from the inside out, because each length counts what it encloses. A payload of 3 bytes
    // gives the inner part 12 03 plus the payload, 5 bytes, and then the outer 12 05 in front of
    // it.
    std::string inner;
    // An empty payload gets no field at all, so the result stays empty. This matches the encoder,
    // which writes an empty environment as zero bytes.
    if (!p.empty()) {
        // 0x12 is field 2 with the length-delimited wire type: 2 << 3 | 2 = 18.
        inner = "\x12";
        // The writer receives a bare pointer with no length, so the string has to have its exact
        // size before anything is written into it.
        std::string len(wire::varint_size(p.size()), '\0');
        wire::Writer w(reinterpret_cast<uint8_t*>(len.data()));
        w.varint(p.size());
        inner += len + p;
    }
    if (inner.empty()) return inner;
    std::string len(wire::varint_size(inner.size()), '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(len.data()));
    w.varint(inner.size());
    return "\x12" + len + inner;
}

// A protocol failure of the SerExpression reader.
std::string expr_read_error(const std::string& payload) { return err_text(read_expression_message(view(payload))); }

}  // namespace

// ---------------------------------------------------------------------------
// Wire codec

TEST_CASE("wire: reader error texts and paths") {
    const std::string p = "failed to decode Protobuf message: ";
    struct Case {
        std::string in, text;
    };
    // A key is the field number shifted left by three, plus the wire type: 0x08 is field 1 as a
    // varint, 0x19 field 3 as fixed64, 0x22 field 4 and 0x62 field 12 as length-delimited. The
    // path appears once the key has named a known field, so faults in the key itself carry the
    // prefix alone. The key 80 80 80 80 10 is 0x10 << 28 = 4294967296, one past 32 bits. The bytes
    // F2 to F5 followed by 01 are field 30 with wire types 2 to 5, which the expression message
    // does not know; FC 01 closes group 31 where group 30 was opened.
    std::vector<Case> cases = {
        {bytes({0xFF}), p + "invalid varint"},
        {bytes({0x08, 0x80}), p + "SerExpression.num_variables: invalid varint"},
        // the tenth byte of a varint may carry one bit only
        {bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
         p + "SerExpression.num_variables: invalid varint"},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), p + "invalid key value: 4294967296"},
        {bytes({0x0E}), p + "invalid wire type value: 6"},
        {bytes({0x0F}), p + "invalid wire type value: 7"},
        {bytes({0x00}), p + "invalid tag value: 0"},
        {bytes({0x0A, 0x00}), p + "SerExpression.num_variables: invalid wire type: LengthDelimited (expected Varint)"},
        {bytes({0x18, 0x01}), p + "SerExpression.offset: invalid wire type: Varint (expected SixtyFourBit)"},
        {bytes({0x23}), p + "SerExpression.linear: invalid wire type: StartGroup (expected SixtyFourBit)"},
        {bytes({0x19, 0, 0, 0}), p + "SerExpression.offset: buffer underflow"},
        {bytes({0x22, 0x05, 0, 0}), p + "SerExpression.linear: buffer underflow"},
        // a double crossing the end of its packed list
        {bytes({0x22, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}), p + "SerExpression.linear: delimited length exceeded"},
        {bytes({0x22, 0x04, 0, 0, 0, 0}), p + "SerExpression.linear: buffer underflow"},
        {bytes({0x62, 0x01, 0x80, 0x01}), p + "SerExpression.ho_indices: delimited length exceeded"},
        {bytes({0x62, 0x01, 0x80}), p + "SerExpression.ho_indices: invalid varint"},
        // unknown fields: skipped, or failing without a path
        {bytes({0xF2, 0x01, 0x05, 0x00}), p + "buffer underflow"},
        {bytes({0xF5, 0x01, 0x00}), p + "buffer underflow"},
        {bytes({0xF4, 0x01}), p + "unexpected end group tag"},
        {bytes({0xF3, 0x01, 0xFC, 0x01}), p + "unexpected end group tag"},
        {bytes({0xF3, 0x01}), p + "invalid varint"},
    };
    // The message reader puts "decoding failed: " in front of the wire reader's own text, so the
    // table leaves it out. The test on nested messages below asks the reader directly and expects
    // no such prefix.
    for (const auto& c : cases) CHECK_EQ(expr_read_error(c.in), "decoding failed: " + c.text);
}

TEST_CASE("wire: text must be UTF-8, with the field in the path") {
    // Field 4 with two bytes of text. 0xC3 announces a two-byte character, but 0x28 is not a
    // continuation byte, so the text is refused although its length is right.
    std::string model = bytes({0x22, 0x02, 0xC3, 0x28});
    CHECK_EQ(err_text(decode_model(view(model))),
             std::string("decoding failed: failed to decode Protobuf message: SerModel.name: invalid string value: "
                         "data is not UTF-8 encoded"));
    // overlong form, surrogate, beyond U+10FFFF, cut off
    for (auto bad : {bytes({0xC0, 0x80}), bytes({0xED, 0xA0, 0x80}), bytes({0xF4, 0x90, 0x80, 0x80}), bytes({0xE2, 0x82})})
        CHECK(!wire::valid_utf8(view(bad).data(), bad.size()));
    // Holds characters of one, two, three and four bytes, then a run of plain ASCII, so that each
    // valid sequence length is accepted as well as the bad ones above refused.
    std::string good = "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 plain ascii text";
    CHECK(wire::valid_utf8(view(good).data(), good.size()));
}

TEST_CASE("wire: groups nest up to the recursion limit") {
    // Opens depth groups and closes them in turn. All have number 30, so each end tag matches the
    // innermost open group and the nesting depth is the one thing that varies.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += bytes({0xF3, 0x01});  // start group 30
        for (int i = 0; i < depth; ++i) s += bytes({0xF4, 0x01});  // end group 30
        return s;
    };
    // The limit is inclusive: 100 nested groups are skipped, and the 101st is refused.
    CHECK(read_expression_message(view(nested(100))).ok());
    CHECK_EQ(expr_read_error(nested(101)),
             std::string("decoding failed: failed to decode Protobuf message: recursion limit reached"));
    // a group's skipped fields, then a known field
    auto r = read_expression_message(view(bytes({0xF3, 0x01, 0x08, 0x05, 0xF4, 0x01, 0x08, 0x02})));
    CHECK(r.ok());
    // The 5 inside the group has the same key, 0x08, as num_variables but belongs to the skipped
    // group. The 2 after the end tag is what counts.
    CHECK_EQ(r.value().num_variables, 2u);
}

TEST_CASE("wire: embedded messages count toward the recursion limit") {
    // message: field 1 holds a message of the same shape, n deep
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) {
            std::string len(wire::varint_size(s.size()), '\0');
            wire::Writer w(reinterpret_cast<uint8_t*>(len.data()));
            w.varint(s.size());
            // Each turn wraps the message so far in one more field 1. Depth 1 is 0A 00 and depth 2
            // is 0A 02 0A 00.
            s = "\x0a" + len + s;
        }
        return s;
    };
    // Names are indexed by field number. Field numbers start at 1, so slot 0 is a filler and
    // "inner" belongs to field 1.
    constexpr std::string_view names[] = {"", "inner"};
    // A std::function is needed because the parser hands itself to read_message for the embedded
    // message; a lambda held in an auto variable could not name itself in its own initializer.
    std::function<bool(wire::Reader&)> parse = [&](wire::Reader& r) {
        // The handler's result tells parse_fields what became of the field: 0 means it is not one
        // the handler knows, 1 that it was read, -1 that reading failed.
        return wire::parse_fields(r, "Nested", names, [&](uint32_t f, wire::WireType wt, wire::Reader& rd) {
            if (f != 1) return 0;
            return rd.read_message(wt, parse) ? 1 : -1;
        });
    };
    // Named strings, because the readers below borrow their bytes beyond the statement that
    // creates them.
    std::string ok = nested(100), deep = nested(101);
    wire::Reader a(view(ok));
    CHECK(parse(a));
    wire::Reader b(view(deep));
    CHECK(!parse(b));
    std::string expect = "failed to decode Protobuf message: ";
    // the field whose message is one level too deep, and every field around it
    for (int i = 0; i < 101; ++i) expect += "Nested.inner: ";
    // The outermost message is the root and does not use up a level, so 100 fields around each
    // other pass. On failure each enclosing field puts its own name in front, which gives 101
    // repeats for 101 levels.
    CHECK_EQ(b.error().text(), expect + "recursion limit reached");
}

TEST_CASE("wire: lists take packed and unpacked elements, singular fields keep the last value") {
    // The low three bits of the key tell the two forms of a list apart. For field 12, 0x62 is the
    // packed form and 0x60 a single varint; for field 11, 0x5A is packed and 0x59 a single
    // fixed64; for field 2, 0x12 is packed and 0x10 single. Elements of both forms are appended in
    // message order.
    std::string m = bytes({0x08, 0x07, 0x08, 0x03,              // num_variables twice: 3 stands
                           0x62, 0x02, 0x01, 0x02, 0x60, 0x09,  // ho_indices packed, then one unpacked
                           0x5A, 0x08}) +
                    dbl(1.5) + bytes({0x59}) + dbl(-2.0) +  // ho_values packed, then one fixed64
                    bytes({0x10, 0x01, 0x12, 0x02, 0x00, 0x05});  // active unpacked, then packed (5 -> true)
    auto r = read_expression_message(view(m));
    CHECK(r.ok());
    const SerExpression& e = r.value();
    CHECK_EQ(e.num_variables, 3u);
    CHECK(e.ho_indices == (std::vector<uint32_t>{1, 2, 9}));
    CHECK(e.ho_values == (std::vector<double>{1.5, -2.0}));
    // The flags arrive as 1, then 0 and 5. The length counts all three, while the set holds the
    // positions of the nonzero ones, 0 and 2.
    CHECK_EQ(e.active_len, 3u);
    CHECK(e.active_set == (std::vector<uint64_t>{0, 2}));
    // a 32-bit field keeps the low 32 bits
    auto big = read_expression_message(view(bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x10})));
    // The varint is 0x10 << 28 plus 1, which is 2^32 + 1, and its low 32 bits are 1. A value too
    // large for the field is cut here, not refused.
    CHECK_EQ(big.value().num_variables, 1u);
}

// ---------------------------------------------------------------------------
// Byte-exact encodings

TEST_CASE("environment: byte-exact message of binary, bounded integer and unbounded real") {
    SharedEnvironment env = new_environment();
    var(env, "x");
    var(env, "y", Vtype::Integer, LazyBounds{Bound::of(2.0), Bound::none()});
    var(env, "z", Vtype::Real, LazyBounds{Bound::none(), Bound::none()});
    // Bounds are written as flags and values apart. y has lower flag 1 and upper flag 0, so the
    // single double 2.0 follows; z has both flags 0 and adds no double at all. Field 2 (0x10)
    // holds the number of live variables and field 19 (0x98 0x01) the number of slots; both are 3
    // here because nothing has been removed.
    std::string expect = bytes({0x10, 0x03, 0x1A, 0x01, 0x00, 0x2A, 0x01, 0x01, 0x32, 0x01, 0x02, 0x3A, 0x01, 'x',
                                0x4A, 0x01, 'y', 0x52, 0x01, 'z', 0x5A, 0x01, 0x01, 0x62, 0x01, 0x00, 0x6A, 0x08}) +
                         dbl(2.0) + bytes({0x7A, 0x01, 0x00, 0x82, 0x01, 0x01, 0x00, 0x98, 0x01, 0x03});
    std::string msg = encode_environment_message(*env.try_lock());
    CHECK_EQ(hex(msg), hex(expect));
    // The same state goes through a second encoder that first fills a message struct. Comparing
    // both with bytes written by hand shows which of the two has drifted when they differ.
    CHECK_EQ(hex(reference_bytes(environment_to_message(*env.try_lock()))), hex(expect));
    CHECK_EQ(hex(encode_environment(env, false, std::nullopt).unwrap()), hex(enveloped(expect)));
    // 0x12 m 0x12 n P
    CHECK_EQ(hex(enveloped(expect).substr(0, 4)), hex(bytes({0x12, 0x30, 0x12, 0x2E})));
}

TEST_CASE("environment: empty environment is empty bytes; ghosts decode in message order") {
    SharedEnvironment empty = new_environment();
    // Fields at their defaults are left out, and an environment without slots has nothing else, so
    // even the envelopes vanish.
    CHECK_EQ(encode_environment(empty, false, std::nullopt).unwrap(), std::string());
    SharedEnvironment env = new_environment();
    auto a = var(env, "a");
    var(env, "b");
    auto c = var(env, "c");
    remove_variable(env, c);
    remove_variable(env, a);  // the source reuses slot 0 first
    std::string msg = encode_environment_message(*env.try_lock());
    // One variable is left in three slots: field 2 says 1 and field 19 says 3. The freed slots in
    // field 20 (0xA2 0x01) are listed as 0, 2, in slot order, although slot 2 was freed first.
    CHECK_EQ(hex(msg), hex(bytes({0x10, 0x01, 0x1A, 0x01, 0x01, 0x3A, 0x01, 'b', 0x98, 0x01, 0x03, 0xA2, 0x01, 0x02,
                                  0x00, 0x02})));
    EnvironmentState st = decode_environment(view(msg)).unwrap();
    CHECK(st.ghost_vars == (std::vector<uint64_t>{0, 2}));
    CHECK_EQ(st.varcount, 1u);
    SharedEnvironment copy = make_shared_environment(std::move(st));
    CHECK(environments_equal_contents(env, copy));
    // Equal contents do not make the same environment: the decoded one has its own id, and that is
    // what the stricter comparison looks at.
    CHECK(!environments_equal(env, copy));
    CHECK_EQ(var(copy, "d").id, 2u);  // the last ghost listed is reused first
    // The original hands out slot 0, freed last, while the copy hands out slot 2, listed last. The
    // order of removal is not part of the message, so ids given after a round trip may differ from
    // those the original would give.
    CHECK_EQ(var(env, "d").id, 0u);
}

TEST_CASE("expression: byte-exact messages of linear, quadratic and higher-order parts") {
    SharedEnvironment env = new_environment();
    auto x = var(env, "x");
    auto y = var(env, "y");
    auto i = var(env, "i", Vtype::Integer);
    // 2x + 3
    Expression e = lin(x, 2.0);
    e.offset = 3.0;
    // The parts in order: one variable, one active flag, the offset 3.0 as fixed64, then a packed
    // linear list of eight bytes with the coefficient 2.0.
    CHECK_EQ(hex(encode_expression_message(e)),
             hex(bytes({0x08, 0x01, 0x12, 0x01, 0x01, 0x19}) + dbl(3.0) + bytes({0x22, 0x08}) + dbl(2.0)));
    // x*y: the dense linear list is written with its zeros
    Expression q = prod(lin(x), lin(y));
    // x*y has no linear part, yet two zeros are written because x and y are active. The product
    // itself is one entry with value 1.0, kept under the smaller id as row 0 with neighbor 1.
    CHECK_EQ(hex(encode_expression_message(q)),
             hex(bytes({0x08, 0x02, 0x12, 0x02, 0x01, 0x01, 0x22, 0x10}) + dbl(0.0) + dbl(0.0) +
                 bytes({0x28, 0x02, 0x32, 0x01, 0x00, 0x3A, 0x01, 0x01, 0x42, 0x08}) + dbl(1.0) +
                 bytes({0x4A, 0x01, 0x01})));
    // 4 x*y*i*i
    Expression h = prod(prod(prod(lin(x, 4.0), lin(y)), lin(i)), lin(i));
    // The square of i is spelled by repeating its id, so the term's ids are 0, 1, 2, 2 and its
    // length is 4. One term with the value 4.0 follows three linear zeros.
    CHECK_EQ(hex(encode_expression_message(h)),
             hex(bytes({0x08, 0x03, 0x12, 0x03, 0x01, 0x01, 0x01, 0x22, 0x18}) + dbl(0.0) + dbl(0.0) + dbl(0.0) +
                 bytes({0x50, 0x01, 0x5A, 0x08}) + dbl(4.0) + bytes({0x62, 0x04, 0x00, 0x01, 0x02, 0x02, 0x6A, 0x01, 0x04})));
    // the record writer and the field-by-field writer agree
    for (const Expression* ex : {&e, &q, &h})
        CHECK_EQ(hex(reference_bytes(expression_to_message(*ex))), hex(encode_expression_message(*ex)));
    // an expression without active variables and constant 0.0 is empty; -0.0 is omitted, NaN written
    Expression zero(env, -0.0);
    // -0.0 compares equal to 0.0 and so counts as the default that is left out. The sign of a zero
    // offset does not survive encoding.
    CHECK_EQ(encode_expression_message(zero), std::string());
    // NaN compares unequal to 0.0, so it is not taken for the default. The message is then one key
    // byte and eight bytes of double, 9 in all.
    Expression nan(env, std::numeric_limits<double>::quiet_NaN());
    CHECK_EQ(encode_expression_message(nan).size(), 9u);
}

TEST_CASE("constraints: byte-exact message with comparator codes and stored names") {
    SharedEnvironment env = new_environment();
    auto x = var(env, "x");
    ConstraintCollection cs;
    // Unnamed constraints are named by their position. These three end up as "c0", "cap" and "c2";
    // the named one in the middle still uses up position 1.
    insert_constraint(cs, new_constraint(lin(x), Comparator::Le, std::nullopt, 3.0).unwrap()).unwrap();
    insert_constraint(cs, new_constraint(lin(x), Comparator::Eq, std::string("cap"), 1.0).unwrap()).unwrap();
    insert_constraint(cs, new_constraint(lin(x), Comparator::Ge, std::nullopt, 0.0).unwrap()).unwrap();
    std::string lhs = bytes({0x08, 0x01, 0x12, 0x01, 0x01, 0x22, 0x08}) + dbl(1.0);
    // The length is written as a single byte, which is right while the left side stays under 128
    // bytes; here it has 15.
    std::string one = bytes({0x0A, static_cast<int>(lhs.size())}) + lhs;
    // The three right sides are packed into 0x18 = 24 bytes. The comparators become the codes 0
    // for Le, 1 for Eq and 2 for Ge. Names cannot be packed, so each has its own 0x22 record, and
    // the automatic names are stored like given ones.
    std::string expect = one + one + one + bytes({0x12, 0x18}) + dbl(3.0) + dbl(1.0) + dbl(0.0) +
                         bytes({0x1A, 0x03, 0x00, 0x01, 0x02, 0x22, 0x02, 'c', '0', 0x22, 0x03, 'c', 'a', 'p', 0x22,
                                0x02, 'c', '2'});
    CHECK_EQ(hex(encode_constraints_message(cs)), hex(expect));
    CHECK_EQ(hex(reference_bytes(constraints_to_message(cs))), hex(expect));
    CHECK_EQ(encode_constraints_message(ConstraintCollection{}), std::string());
}

TEST_CASE("model: byte-exact message and compressed envelope") {
    // The second argument selects the sense; 1 comes out as the text "Maximize" at the end of the
    // expected message.
    Model m = new_model(std::string("m"), 1);
    auto x = var(m.environment, "x");
    m.objective = lin(x, 1.0);
    std::string obj = bytes({0x08, 0x01, 0x12, 0x01, 0x01, 0x22, 0x08}) + dbl(1.0);
    std::string env = bytes({0x10, 0x01, 0x1A, 0x01, 0x00, 0x3A, 0x01, 'x', 0x98, 0x01, 0x01});
    // Field 2, the constraints, is missing because the collection is empty. Objective and
    // environment are 15 and 11 bytes, so one-byte lengths are enough.
    std::string expect = bytes({0x0A, static_cast<int>(obj.size())}) + obj +
                         bytes({0x1A, static_cast<int>(env.size())}) + env + bytes({0x22, 0x01, 'm', 0x2A, 0x08}) +
                         "Maximize";
    std::string plain = encode_model(m, false, std::nullopt).unwrap();
    CHECK_EQ(hex(plain), hex(enveloped(expect)));
    CHECK_EQ(hex(reference_bytes(model_to_message(m).unwrap())), hex(expect));

    // compressed: 0x12 m 0x08 0x01 0x12 k, then one zstd frame of the payload
    std::string packed = encode_model(m, true, std::nullopt).unwrap();
    CHECK_EQ(hex(packed.substr(0, 1)), "12");
    // Byte 1, the outer length, is passed over because it depends on how well zstd packs the
    // payload.
    CHECK_EQ(hex(packed.substr(2, 3)), "08 01 12");
    // The frame starts at offset 6: outer key and length, the two bytes of the compression flag,
    // then the inner key and length. This holds while both lengths fit in one byte, that is, below
    // 128.
    std::string frame = packed.substr(6);
    CHECK_EQ(static_cast<size_t>(static_cast<uint8_t>(packed[5])), frame.size());
    // These are the four magic bytes with which a zstd frame begins.
    CHECK_EQ(hex(frame.substr(0, 4)), "28 b5 2f fd");
    CHECK_EQ(std::string(zstd_decompress(view(frame)).unwrap().text()), expect);
    // frame of a tiny payload: magic, single-segment header with a one-byte size, one raw last block
    std::string tiny = compress_payload(bytes({0x08, 0x01}), true, 3).unwrap();
    // 0x0B counts the 11 bytes of the frame: four of magic, 0x20 for a single segment, 0x02 as
    // content size, three of block header and two of data. The block header 0x11 is 2 << 3 | 0 <<
    // 1 | 1: two bytes, stored raw, last block.
    CHECK_EQ(hex(tiny), hex(bytes({0x08, 0x01, 0x12, 0x0B, 0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x02, 0x11, 0x00, 0x00, 0x08,
                                   0x01})));
}

// ---------------------------------------------------------------------------
// Envelopes and compression

TEST_CASE("envelopes: unversioned payloads, version 1, version 2 refused, empty input") {
    Model m = new_model(std::string("env"), 0);
    auto x = var(m.environment, "x");
    m.objective = lin(x, 2.0);
    std::string payload = reference_bytes(model_to_message(m).unwrap());
    // a raw payload without envelopes
    Model raw = decode_model_bytes(view(payload)).unwrap();
    // Contents are compared, not identity, since a decoded model has an environment of its own.
    CHECK(models_equal_contents(m, raw));
    // version 1 around a model still decodes
    std::string v1 = encode_versioned_envelope(view(compress_payload(payload, false, std::nullopt).unwrap()), 1);
    // Version 0 is the default and leaves no trace in the bytes, while version 1 shows up as field
    // 1 with the value 1.
    CHECK_EQ(hex(v1.substr(0, 2)), "08 01");
    CHECK(models_equal_contents(m, decode_model_bytes(view(v1)).unwrap()));
    auto unwrapped = unwrap_envelopes(view(v1)).unwrap();
    CHECK(unwrapped.version == EnvelopeVersion::V1);
    // Bytes that do not read as an envelope are reported as unversioned and passed on as the
    // payload, which lets the message decoder give the final verdict.
    CHECK(unwrap_envelopes(view(payload)).unwrap().version == EnvelopeVersion::Unversioned);
    // version 2 is refused, even for bytes that only happen to read as an envelope
    std::string v2 = encode_versioned_envelope(view(payload), 2);
    CHECK_EQ(err_text(decode_model_bytes(view(v2))), std::string("decoding failed: unkown version"));
    // Two bytes are enough: the version alone decides, although there is no payload behind it.
    CHECK_EQ(err_text(decode_environment_bytes(view(bytes({0x08, 0x02})))), std::string("decoding failed: unkown version"));
    // a single 0xFF reads as no envelope at either level
    CHECK_EQ(err_text(decode_environment_bytes(view(bytes({0xFF})))),
             std::string("decoding failed: failed to decode Protobuf message: invalid varint"));
    // empty input: empty envelopes, all fields at their defaults
    CHECK(decode_environment_bytes(view(std::string())).unwrap().try_lock()->variables.empty());
    // Unlike an environment, a model cannot be empty: the missing sense reads as an empty text,
    // which matches no known sense.
    CHECK_EQ(err_text(decode_model_bytes(view(std::string()))), std::string("decoding failed: Matching variant not found"));
}

TEST_CASE("compression: levels, cut-off and broken frames, several frames") {
    std::string payload(5000, 'a');
    // 0 stands for zstd's default level, negative levels are its fast ones, and 100 lies above its
    // highest, 22. All of them must give a frame that reads back to the full size.
    for (int level : {0, 1, 3, 22, 100, -5}) {
        std::string env = compress_payload(payload, true, level).unwrap();
        CHECK(decode_compressed_envelope(view(env)).unwrap().bytes().size() == payload.size());
    }
    // level reaches zstd as given: 1 and 19 give different frames of a compressible text
    std::string text;
    // The words repeat with a period of 37 terms, so there is plenty to compress and a stronger
    // level finds a different encoding from a weak one.
    for (int i = 0; i < 2000; ++i) text += "term " + std::to_string(i % 37) + " ";
    CHECK(zstd_compress(view(text), 1).unwrap() != zstd_compress(view(text), 19).unwrap());
    std::string frame = zstd_compress(view(payload), 3).unwrap();
    // all frames of the stream
    CHECK_EQ(std::string(zstd_decompress(view(frame + frame)).unwrap().text()), payload + payload);
    // cut off: an OSError with a text
    for (size_t cut : {frame.size() - 1, size_t{5}, size_t{1}}) {
        auto r = zstd_decompress(view(frame.substr(0, cut)));
        CHECK(!r.ok());
        CHECK(r.error().cls == ExcClass::OSError);
        CHECK(!r.error().msg.empty());
    }
    auto bad = zstd_decompress(view(std::string("not a zstd frame")));
    CHECK(bad.error().cls == ExcClass::OSError);
    CHECK_EQ(bad.error().msg, std::string("Unknown frame descriptor"));
    CHECK_EQ(compress_payload(std::string(), false, std::nullopt).unwrap(), std::string());
    // a cut-off frame inside a valid envelope
    std::string wrapped = bytes({0x08, 0x01, 0x12, static_cast<int>(frame.size() - 3)}) + frame.substr(0, frame.size() - 3);
    auto cut = decode_compressed_envelope(view(wrapped));
    CHECK(!cut.ok());
    CHECK(cut.error().cls == ExcClass::OSError);
}

// ---------------------------------------------------------------------------
// Decoding: conversions and their refusals

TEST_CASE("expression decode: list fit, id range and invariants") {
    SharedEnvironment env = new_environment();
    // Gives ids 0 to 3, so 4 is the first id out of range in the cases below.
    for (int k = 0; k < 4; ++k) var(env, "v" + std::to_string(k), Vtype::Integer);
    // Messages are written from the plain struct and not by the expression encoder, so a case can
    // hold lists that contradict each other.
    auto decode = [&](const DenseExpression& m) { return decode_expression(view(reference_bytes(m)), env); };
    // The smallest consistent start: two active flags and a matching variable count. Each block
    // copies it and breaks one thing, so the reported error belongs to that change.
    DenseExpression base;
    base.num_variables = 2;
    base.active = {1, 1};
    {
        DenseExpression m = base;
        m.quad_size = 2;
        m.quad_neighborhood_indices = {0};
        // Row 0 claims two entries but one neighbor is listed, so reading the second one fails at
        // index 1 of a list of length 1.
        m.quad_neighborhoods_len = {2};
        m.quad_neighborhoods = {1};
        m.quad_neighborhoods_values = {1.0, 2.0};
        CHECK_EQ(err_text(decode(m)), std::string("decoding failed: index out of bounds: the len is 1 but the index is 1"));
        // Now the neighbors suffice and the values are short. The text is the same because it
        // tells the length and the index but not which list ran out.
        m.quad_neighborhoods = {1, 1};
        m.quad_neighborhoods_values = {1.0};
        CHECK_EQ(err_text(decode(m)), std::string("decoding failed: index out of bounds: the len is 1 but the index is 1"));
        // with quad_size 0 the rows are ignored
        m.quad_size = 0;
        Expression e = decode(m).unwrap();
        CHECK(!e.quadratic);
    }
    {
        DenseExpression m = base;
        m.ho_size = 1;
        m.ho_values = {1.0};
        // The term claims the range 0 to 4 of a list of three ids. The whole range is checked at
        // once, hence a text about a range and not about one index.
        m.ho_lens = {4};
        m.ho_indices = {0, 1, 1};
        CHECK_EQ(err_text(decode(m)),
                 std::string("decoding failed: range end index 4 out of range for slice of length 3"));
        // Terms of degree two or less have places of their own in an expression, so the
        // higher-order part refuses them even when the id list is long enough.
        for (uint32_t len : {0u, 2u}) {
            m.ho_lens = {len};
            CHECK_EQ(err_text(decode(m)), std::string("decoding failed: higher-order term with fewer than three variables"));
        }
        // ids in any order give the canonical key; a later equal key replaces
        m.ho_size = 2;
        m.ho_values = {1.0, 5.0};
        m.ho_lens = {3, 3};
        // The two terms list their ids as 1, 0, 1 and 1, 1, 0. Sorted, both are 0, 1, 1, so they
        // share a key and the later 5.0 replaces 1.0; the values are not added up to 6.0.
        m.ho_indices = {1, 0, 1, 1, 1, 0};
        Expression e = decode(m).unwrap();
        CHECK_EQ(e.higher_order->size(), 1u);
        std::vector<VarId> key = {0, 1, 1};
        CHECK_EQ(*e.higher_order->find(key), 5.0);
    }
    {
        // ids beyond the environment's table, in every part
        DenseExpression m = base;
        // Two flags are set, which agrees with num_variables 2, so the one fault left is id 4.
        m.active = {1, 0, 0, 0, 1};
        CHECK_EQ(err_text(decode(m)),
                 std::string("decoding failed: variable id 4 out of range for an environment of 4 variables"));
        m = base;
        // The position in the linear list is the variable id, so the 1.0 stands for variable 5.
        m.linear = {0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
        CHECK(err_text(decode(m)).find("variable id 5 out of range") != std::string::npos);
        m.linear = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // zeros beyond the table are dropped
        CHECK(decode(m).ok());
        m = base;
        m.quad_size = 2;
        m.quad_neighborhood_indices = {0};
        m.quad_neighborhoods_len = {1};
        // The row id 0 is fine here; the neighbor must be checked too.
        m.quad_neighborhoods = {9};
        m.quad_neighborhoods_values = {1.0};
        CHECK(err_text(decode(m)).find("variable id 9 out of range") != std::string::npos);
        m = base;
        m.ho_size = 1;
        m.ho_values = {1.0};
        m.ho_lens = {3};
        m.ho_indices = {0, 1, 7};
        CHECK(err_text(decode(m)).find("variable id 7 out of range") != std::string::npos);
    }
    {
        // a term on a variable that is not active would be dropped by the writer (fuzz case)
        DenseExpression m = base;
        // Id 2 exists in the environment but is not among the active flags, which end at id 1.
        m.linear = {0.0, 0.0, 2.0};
        CHECK_EQ(err_text(decode(m)), std::string("decoding failed: variable id 2 has a term but is not active"));
        m = DenseExpression{};
        m.quad_size = 6;
        // Both the row id 1 and the neighbor 2 are inactive; the row id is the one reported.
        m.quad_neighborhood_indices = {1};
        m.quad_neighborhoods_len = {1};
        m.quad_neighborhoods = {2};
        m.quad_neighborhoods_values = {-2.0};
        CHECK_EQ(err_text(decode(m)), std::string("decoding failed: variable id 1 has a term but is not active"));
        m = base;
        m.ho_size = 1;
        m.ho_values = {1.0};
        m.ho_lens = {3};
        // Id 3 is inside the environment's table, so this passes the range check that 7 fails
        // above and is caught by the active set instead.
        m.ho_indices = {0, 1, 3};
        CHECK_EQ(err_text(decode(m)), std::string("decoding failed: variable id 3 has a term but is not active"));
    }
    {
        // the variable count must match the active set
        DenseExpression m = base;
        m.num_variables = 5;
        CHECK_EQ(err_text(decode(m)), std::string("decoding failed: num_variables 5 does not match the 2 active variables"));
    }
    {
        // quadratic rows come out sorted, merged (the later entry stands) and under (min, max)
        DenseExpression m = base;
        m.num_variables = 4;
        m.active = {1, 1, 1, 1};
        m.quad_size = 4;
        // The rows read: 3 with neighbor 0 at 7.0; 1 with neighbor 2 at 1.0 and neighbor 1 at 2.0;
        // 1 again with neighbor 2 at 3.0. The pair (3, 0) is turned round into row 0 with neighbor
        // 3. The two rows for 1 are merged and sorted into neighbor 1 at 2.0 and neighbor 2 at
        // 3.0, the later value for that pair.
        m.quad_neighborhood_indices = {3, 1, 1};
        m.quad_neighborhoods_len = {1, 2, 1};
        m.quad_neighborhoods = {0, 2, 1, 2};
        m.quad_neighborhoods_values = {7.0, 1.0, 2.0, 3.0};
        Expression e = decode(m).unwrap();
        // Rows are numbered from here on by their place in the sorted list; rows without entries,
        // such as 2 and 3, do not appear.
        const auto rows = row_list(*e.quadratic);
        CHECK_EQ(rows.size(), 2u);
        CHECK_EQ(rows[0].row, 0u);
        CHECK_EQ(rows[0].entries.size(), 1u);
        CHECK(rows[0].entries[0] == (QuadEntry{7.0, 3}));
        CHECK_EQ(rows[1].row, 1u);
        CHECK_EQ(rows[1].entries.size(), 2u);
        CHECK(rows[1].entries[0] == (QuadEntry{2.0, 1}));
        CHECK(rows[1].entries[1] == (QuadEntry{3.0, 2}));
    }
    {
        // a cut-off offset names the message and the field
        std::string m = bytes({0x19, 0x00, 0x00});
        CHECK_EQ(err_text(decode_expression_bytes(view(m), env)),
                 std::string("decoding failed: failed to decode Protobuf message: SerExpression.offset: buffer underflow"));
    }
    {
        // linear zeros vanish, NaN stays, -0.0 offset reads as 0.0
        DenseExpression m = base;
        m.linear = {0.0, std::numeric_limits<double>::quiet_NaN()};
        Expression e = decode(m).unwrap();
        CHECK_EQ(e.linear.entries.size(), 1u);
        CHECK_EQ(e.linear.entries[0].id, 1u);
        // largest is the highest id that has a linear entry. The dropped zero at id 0 does not
        // matter to it; with no entries at all it is -1, as a later test checks.
        CHECK_EQ(e.linear.largest, 1);
    }
}

TEST_CASE("environment decode: list fit, slots listed once, names once") {
    auto decode = [](const SerEnvironment& m) { return decode_environment(view(reference_bytes(m))); };
    // A message with one binary variable in slot 0 and one integer variable in slot 1, bounded
    // below by 2.0. The list of upper bounds stays empty because the upper flag is 0 and such a
    // flag takes no value.
    SerEnvironment base;
    base.varcount = 2;
    base.variables_len = 2;
    base.binary = {0};
    base.binary_names = {"x"};
    base.integer = {1};
    base.integer_names = {"y"};
    base.integer_bounds_bounded_lower = {1};
    base.integer_bounds_bounded_upper = {0};
    base.integer_bounds_lower = {2.0};
    // The base has to decode on its own; otherwise the cases below could fail for a reason other
    // than their edit.
    CHECK(decode(base).ok());
    const std::string p = "decoding failed: ";
    struct Case {
        std::function<void(SerEnvironment&)> edit;
        std::string text;
    };
    // The counts of listed variables and slots must agree first: adding ghost 1 makes 3 entries
    // for 2 slots and is reported as such, though slot 1 is also repeated. With the count put
    // right, a repeated slot is named. A table of 2^60 slots could not be allocated, so the count
    // must be compared before memory is taken for it. In the last case both the name 'x' and slot
    // 1 occur twice; the second binary entry comes before the integer one, so the name is
    // reported.
    std::vector<Case> cases = {
        {[](SerEnvironment& m) { m.binary_names.clear(); }, "index out of bounds: the len is 0 but the index is 0"},
        {[](SerEnvironment& m) { m.binary = {5}; }, "index out of bounds: the len is 2 but the index is 5"},
        {[](SerEnvironment& m) { m.ghosts = {3}; }, "index out of bounds: the len is 2 but the index is 3"},
        {[](SerEnvironment& m) { m.integer_bounds_bounded_lower.clear(); },
         "index out of bounds: the len is 0 but the index is 0"},
        {[](SerEnvironment& m) { m.integer_bounds_lower.clear(); }, "index out of bounds: the len is 0 but the index is 0"},
        {[](SerEnvironment& m) { m.integer_bounds_bounded_upper = {1}; },
         "index out of bounds: the len is 0 but the index is 0"},
        {[](SerEnvironment& m) { m.integer_names.clear(); }, "index out of bounds: the len is 0 but the index is 0"},
        // each slot exactly once
        {[](SerEnvironment& m) { m.integer = {0}; }, "slot 0 is listed more than once"},
        {[](SerEnvironment& m) { m.ghosts = {1}; }, "the message lists 3 variables for 2 slots"},
        {[](SerEnvironment& m) { m.variables_len = 3; }, "the message lists 2 variables for 3 slots"},
        {[](SerEnvironment& m) { m.variables_len = 1ull << 60; },
         "the message lists 2 variables for 1152921504606846976 slots"},
        {[](SerEnvironment& m) { m.integer_names = {"x"}; }, "variable name 'x' is listed more than once"},
        {[](SerEnvironment& m) {
             m.ghosts = {0};
             m.variables_len = 3;
         },
         "slot 0 is listed more than once"},
        // faults are reported in the order the entries are listed
        {[](SerEnvironment& m) {
             m.binary = {0, 1};
             m.binary_names = {"x", "x"};
             m.variables_len = 3;
         },
         "variable name 'x' is listed more than once"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps the edits from adding up.
        SerEnvironment m = base;
        c.edit(m);
        CHECK_EQ(err_text(decode(m)), p + c.text);
    }
    // no variables_len: varcount is the slot count; the live count is recounted
    SerEnvironment old = base;
    old.variables_len = 0;
    EnvironmentState st = decode(old).unwrap();
    CHECK_EQ(st.variables.size(), 2u);
    // The bound values lie apart from the flags, so this checks that 2.0 found its way back to
    // slot 1 and that the missing upper bound stayed missing.
    CHECK(bounds_equal(st.variables.bounds(1), Bounds{Bound::of(2.0), Bound::none()}));
    CHECK_EQ(st.variables.env_id(1, st.id), st.id);
    SerEnvironment counted = base;
    // The stated 9 is not believed: with variables_len given, two live entries make the count 2.
    counted.varcount = 9;
    CHECK_EQ(decode(counted).unwrap().varcount, 2u);
}

TEST_CASE("environment decode draws one id once the message reads") {
    uint64_t before = next_environment_id();
    SerEnvironment bad;
    // This reads as a message but lists a binary variable without a name, so it fails in the
    // conversion after reading.
    bad.binary = {0};
    CHECK(!decode_environment(view(reference_bytes(bad))).ok());
    uint64_t after = next_environment_id();
    // If before is 10, the failed decode takes 11 and the next call returns 12. The id is used up
    // although no environment came of it.
    CHECK_EQ(after, before + 2);
    CHECK(!decode_environment(view(bytes({0xFF}))).ok());
    // Bytes that do not even read as a message take no id, so the counter moves by this call
    // alone.
    CHECK_EQ(next_environment_id(), after + 1);
}

TEST_CASE("constraints decode: comparator codes, names, unequal lists, repeated keys") {
    SharedEnvironment env = new_environment();
    auto x = var(env, "x");
    std::string lhs = encode_expression_message(lin(x));
    auto decode = [&](const DenseConstraints& m) { return decode_constraints(view(reference_bytes(m)), env); };
    DenseConstraints m;
    m.lhsides = {lhs, lhs, lhs};
    m.rhsides = {1.0, 2.0, 3.0};
    m.comparators = {0, 1, 2};
    // "<NN>" marks a constraint without a name of its own; on decoding it gets an automatic one
    // from its position.
    m.names = {"<NN>", "cap"};
    ConstraintCollection cs = decode(m).unwrap();
    CHECK_EQ(cs.size(), 2u);  // the shortest list decides
    CHECK_EQ(cs.entries()[0].first, std::string("c0"));
    CHECK_EQ(cs.entries()[0].second.name, std::string("c0"));
    CHECK(cs.entries()[0].second.comparator == Comparator::Le);
    CHECK(cs.entries()[1].second.comparator == Comparator::Eq);
    m.comparators = {7, 1, 2};
    // Row 0 is the first to be converted, so its code 7 ends the decode.
    CHECK_EQ(err_text(decode(m)), std::string("decoding failed: undefined comparator '7'"));
    m.comparators = {0, 1, 2};
    // An empty text is not another way to say "unnamed"; it is refused where "<NN>" is accepted.
    m.names = {"", "cap"};
    CHECK_EQ(err_text(decode(m)), std::string("decoding failed: constraint names cannot be empty strings"));
    // a named c1 first, then an unnamed one at position 1: both kept
    m.names = {"c1", "<NN>"};
    cs = decode(m).unwrap();
    CHECK_EQ(cs.size(), 2u);
    CHECK_EQ(cs.entries()[0].first, std::string("c1"));
    // The unnamed row at position 1 would be c1, but that key is taken, so it moves on to c2.
    CHECK_EQ(cs.entries()[1].first, std::string("c2"));
    CHECK_EQ(cs.entries()[1].second.rhs, 2.0);
    // repeated keys take the next free automatic keys, past the named ones
    DenseConstraints rep;
    for (const char* name : {"c3", "c4", "c5", "c0", "c0", "c0", "c0"}) {
        rep.lhsides.push_back(lhs);
        // The value is the row's index, because the size is taken before the element is added.
        // That lets the check below tell which row ended up under which key.
        rep.rhsides.push_back(rep.rhsides.size());
        rep.comparators.push_back(1);
        rep.names.push_back(name);
    }
    cs = decode(rep).unwrap();
    std::vector<std::string> keys;
    for (const auto& [key, c] : cs.entries()) keys.emplace_back(key);
    // The first c0 keeps its name. For the three repeats, c3, c4 and c5 are already taken by the
    // named rows, so they become c6, c7 and c8 in message order.
    CHECK(keys == (std::vector<std::string>{"c3", "c4", "c5", "c0", "c6", "c7", "c8"}));
    // The last entry has the right side 6.0 and is therefore the seventh row: repeated rows are
    // renamed, not dropped or moved.
    CHECK_EQ(cs.entries()[6].second.rhs, 6.0);
    // an empty left side
    m.lhsides = {std::string(), std::string()};
    cs = decode(m).unwrap();
    // Zero bytes are a valid expression message with all fields at their defaults, so the row is
    // kept with no terms.
    CHECK(cs.entries()[0].second.lhs.linear.entries.empty());
    // a left side's own failure ends the decode
    m.lhsides = {bytes({0x19}), lhs};
    CHECK_EQ(err_text(decode(m)),
             std::string("decoding failed: failed to decode Protobuf message: SerExpression.offset: buffer underflow"));
}

TEST_CASE("model decode: sense texts and the environment counter") {
    // Sets the sense and leaves everything else out, so the decoder must supply an empty
    // objective, environment and constraint list.
    auto with_sense = [](std::string sense) {
        SerModel m;
        m.sense = std::move(sense);
        return decode_model(view(reference_bytes(m)));
    };
    CHECK(with_sense("Max").unwrap().sense == Sense::Max);
    CHECK(with_sense("Minimize").unwrap().sense == Sense::Min);
    // Both short and long forms are accepted, but the comparison is case-sensitive.
    CHECK_EQ(err_text(with_sense("maximize")), std::string("decoding failed: Matching variant not found"));
    uint64_t before = next_environment_id();
    Model m = with_sense("Min").unwrap();
    // Decoding takes two ids from the counter, and the model's environment has the second. With
    // before = 10 the ids 11 and 12 are drawn and 12 is found here.
    CHECK_EQ(environment_id(m.environment), before + 2);
    // The objective was absent from the message, yet it must be bound to the model's environment;
    // otherwise later arithmetic with its variables would meet two environments.
    CHECK(m.objective.env.same(m.environment));
    CHECK_EQ(m.name, std::string());
}

// ---------------------------------------------------------------------------
// Round trips

namespace {

// A model with every kind of variable and term, a removed variable and a
// variable created with the ghost type.
Model rich_model() {
    Model m = new_model(std::string("rich"), 1);
    SharedEnvironment env = m.environment;
    auto b = var(env, "b");
    auto s = var(env, "s", Vtype::Spin);
    auto i = var(env, "i", Vtype::Integer, LazyBounds{Bound::of(-3.0), Bound::of(7.0)});
    auto r = var(env, "r", Vtype::Real, LazyBounds{Bound::none(), Bound::of(2.5)});
    auto gone = var(env, "gone");
    auto j = var(env, "j", Vtype::Integer);
    // Removed after j was added. Had it been removed earlier, j would have taken the free slot and
    // the model would have no gap in its ids to carry through the round trip.
    remove_variable(env, gone);
    // 1.5 b - 2 s i + 0.25 i i r: one linear, one quadratic and one higher-order term, the last
    // with a repeated id.
    Expression obj = sum(sum(lin(b, 1.5), prod(lin(s), lin(i, -2.0))), prod(prod(lin(i), lin(i)), lin(r, 0.25)));
    obj = sum(obj, prod(prod(lin(b), lin(j)), lin(r)));
    obj.offset = -4.0;
    m.objective = obj;
    insert_constraint(m.constraints, new_constraint(sum(lin(b), lin(s)), Comparator::Le, std::nullopt, 1.0).unwrap()).unwrap();
    // The named constraint sits between two unnamed ones, so given and automatic keys are both
    // carried along, and its left side is quadratic.
    insert_constraint(m.constraints,
                      new_constraint(prod(lin(i), lin(r)), Comparator::Ge, std::string("prod"), -1.0).unwrap())
        .unwrap();
    insert_constraint(m.constraints, new_constraint(lin(j, 3.0), Comparator::Eq, std::nullopt, 2.0).unwrap()).unwrap();
    return m;
}

}  // namespace

TEST_CASE("round trips: a model with every kind of term and variable") {
    Model m = rich_model();
    for (bool compress : {false, true}) {
        std::string data = encode_model(m, compress, std::nullopt).unwrap();
        Model back = decode_model_bytes(view(data)).unwrap();
        CHECK(models_equal_contents(m, back));
        CHECK(!models_equal(m, back));  // a new environment id
        // what this system writes encodes again to the same bytes
        CHECK_EQ(hex(encode_model(back, compress, std::nullopt).unwrap()), hex(data));
        // The left sides must be bound to the decoded environment and not to separate copies, or
        // they could not be combined with the model's variables.
        for (const auto& entry : back.constraints.entries()) CHECK(entry.second.lhs.env.same(back.environment));
    }
    // each class on its own
    std::string env_bytes = encode_environment(m.environment, true, 5).unwrap();
    // Expression and collection messages carry ids but no environment, so the decoded environment
    // comes first and the other two are read against it.
    SharedEnvironment env2 = decode_environment_bytes(view(env_bytes)).unwrap();
    CHECK(environments_equal_contents(m.environment, env2));
    Expression obj2 = decode_expression_bytes(view(encode_expression(m.objective, true, 3).unwrap()), env2).unwrap();
    CHECK(expressions_equal_contents(m.objective, obj2));
    ConstraintCollection cs2 =
        decode_constraint_collection_bytes(view(encode_constraint_collection(m.constraints, false, 3).unwrap()), env2)
            .unwrap();
    CHECK(constraint_collections_equal(m.constraints, cs2));
}

namespace {

// The payload read whole, its frames as the streamed reading takes them.
Result<Model> decode_model_whole(std::span<const uint8_t> data) {
    // MV_TRY returns a failed unwrapping to the caller as the result, so errors in envelopes and
    // frames take part in the comparison as well.
    Unwrapped u = MV_TRY(unwrap_envelopes_as_streamed(data));
    return decode_model(u.payload.bytes());
}

// Model.decode gives what the whole payload gives: the same model or the
// same error, and it draws as many environment ids.
void decodes_as_whole(const std::string& data) {
    // The three marks each draw an id themselves, and that cancels out. If a decode draws two ids,
    // the marks are for example 10, 13 and 16, and both differences are 3.
    const uint64_t a0 = next_environment_id();
    Result<Model> want = decode_model_whole(view(data));
    const uint64_t a1 = next_environment_id();
    Result<Model> got = decode_model_bytes(view(data));
    const uint64_t a2 = next_environment_id();
    CHECK_EQ(a2 - a1, a1 - a0);
    CHECK_EQ(got.ok(), want.ok());
    if (got.ok() && want.ok()) {
        const Model& m = got.value();
        // The two models have different environment ids, so they are compared through their
        // encoded bytes, which do not contain the id.
        CHECK_EQ(hex(encode_model(m, false, std::nullopt).unwrap()),
                 hex(encode_model(want.value(), false, std::nullopt).unwrap()));
        CHECK(models_equal_contents(m, want.value()));
        CHECK(m.objective.env.same(m.environment));
        for (const auto& entry : m.constraints.entries()) CHECK(entry.second.lhs.env.same(m.environment));
    } else if (!got.ok() && !want.ok()) {
        // Text and class must both agree. When one side succeeds and the other fails, neither
        // branch runs and the comparison of ok() above has already told.
        CHECK_EQ(got.error().msg, want.error().msg);
        CHECK(got.error().cls == want.error().cls);
    }
}

// Here key is the plain field number; the writer adds the wire type, so field(1, ...) begins with
// 0x0A.
std::string field(uint32_t key, const std::string& body) {
    std::string out(wire::delimited_field_size(key, body.size()), '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(out.data()));
    w.bytes_field(key, body);
    return out;
}

// The level is a parameter because different levels cut the same payload into differently encoded
// frames, and the streamed decoder must cope with each.
std::string zstd_enveloped(const std::string& payload, int level) {
    std::string frame = zstd_compress(view(payload), level).unwrap();
    return encode_versioned_envelope(view(compressed_envelope(frame)), 0);
}

}  // namespace

TEST_CASE("model decode read as a stream: the outcome and the environment ids of the whole payload") {
    Model m = rich_model();
    const std::string payload = write_message(ModelMessage(m, *m.environment.lock_read()));
    // With a single variable, id 0 is valid and higher ones are not. Terms that were fine on the
    // model's own environment become errors once this one is read.
    SharedEnvironment small = new_environment();
    var(small, "only");
    const std::string small_env = write_message(EnvironmentMessage(*small.lock_read()));
    const std::string obj = write_message(ExpressionMessage(m.objective));
    const std::string cons = write_message(ConstraintsMessage(m.constraints));
    const std::string env = write_message(EnvironmentMessage(*m.environment.lock_read()));
    const std::string sense = "Maximize";
    // messages whose outcome turns on the environment, read after the terms
    std::vector<std::string> payloads = {
        payload,
        field(1, obj) + field(2, cons) + field(3, small_env) + field(5, sense),
        field(2, cons) + field(3, small_env) + field(5, sense),
        field(2, cons) + field(3, small_env) + field(5, "Sideways"),
        field(2, cons) + field(3, small_env.substr(0, small_env.size() - 1)) + field(5, sense),
        field(2, cons) + field(2, "\x0a\x01\xff") + field(3, env),
        field(2, "\x0a\x01\xff") + field(2, cons) + field(3, env) + field(1, obj),
        field(3, small_env) + field(1, obj) + field(3, env),
        field(1, obj) + field(3, env) + field(2, cons) + "\x2a\x05",
    };
    for (const std::string& p : payloads) {
        std::vector<std::string> forms = {enveloped(p), zstd_enveloped(p, 1), zstd_enveloped(p, 19), p};
        for (const std::string& data : forms) {
            decodes_as_whole(data);
            // cut anywhere, and each byte changed
            for (size_t k = 0; k < data.size(); ++k) {
                decodes_as_whole(data.substr(0, k));
                // 0xFF inverts the whole byte, 0x01 changes the lowest bit, such as a wire type or
                // a small count, and 0x80 toggles the bit that says whether a varint continues.
                for (int flip : {0xFF, 0x01, 0x80}) {
                    std::string bad = data;
                    bad[k] = static_cast<char>(bad[k] ^ flip);
                    decodes_as_whole(bad);
                }
            }
        }
    }
}

namespace {

// Right sides as the packed doubles of field 2 of a constraints message.
std::string packed_rhs(std::initializer_list<double> v) {
    std::string body;
    for (double d : v) body += dbl(d);
    return field(2, body);
}

// Writes one byte per code, which is a correct varint for values below 128.
std::string packed_codes(std::initializer_list<int> v) {
    std::string body;
    for (int c : v) body += static_cast<char>(c);
    return field(3, body);
}

// ConstraintCollection.decode gives what the whole payload gives.
void collection_decodes_as_whole(const std::string& data, const SharedEnvironment& env) {
    // The lambda is called on the spot. MV_TRY returns from the function around it on failure, and
    // this helper returns void, so the Result needs a function of its own to be returned from.
    auto whole = [&]() -> Result<ConstraintCollection> {
        Unwrapped u = MV_TRY(unwrap_envelopes_as_streamed(view(data)));
        return decode_constraints(u.payload.bytes(), env);
    }();
    Result<ConstraintCollection> got = decode_constraint_collection_bytes(view(data), env);
    CHECK_EQ(got.ok(), whole.ok());
    if (got.ok() && whole.ok()) {
        CHECK_EQ(hex(encode_constraint_collection(got.value(), false, std::nullopt).unwrap()),
                 hex(encode_constraint_collection(whole.value(), false, std::nullopt).unwrap()));
    } else if (!got.ok() && !whole.ok()) {
        CHECK_EQ(got.error().msg, whole.error().msg);
    }
}

}  // namespace

TEST_CASE("constraints read as a stream: rows in any field order; the first row that fails decides") {
    SharedEnvironment env = new_environment();
    auto x = var(env, "x"), y = var(env, "y"), z = var(env, "z");
    SharedEnvironment small = new_environment();
    var(small, "only");
    const std::string envs[] = {write_message(EnvironmentMessage(*env.lock_read())),
                                write_message(EnvironmentMessage(*small.lock_read()))};
    Expression shifted = lin(z, 2.0);
    // The constant on the left side is there to be moved: together with the right side 3.0 it must
    // come out as 1.5 below.
    shifted.offset = 1.5;
    const std::string l0 = field(1, encode_expression_message(lin(x))), l1 = field(1, encode_expression_message(lin(y)));
    const std::string l2 = field(1, encode_expression_message(shifted));
    const std::string r = packed_rhs({1.0, 2.0, 3.0}), c = packed_codes({0, 1, 2});
    auto n = [](const std::string& name) { return field(4, name); };
    // The unnamed row in the middle will claim the automatic key c1 before the row that carries
    // this name is reached.
    const std::string named = n("a") + n("<NN>") + n("c1");
    // Left sides, right sides, codes and names are separate lists, and a row is complete when all
    // four have reached it. The bodies therefore differ in which list arrives last, which list is
    // shortest, and in which row a bad name or an unknown comparator stands.
    const std::vector<std::string> bodies = {
        l0 + l1 + l2 + r + c + named,
        named + c + r + l0 + l1 + l2,                                  // names make the rows
        l0 + n("a") + l1 + n("<NN>") + r + l2 + n("c1") + c,            // interleaved
        named + n("d") + l0 + l1 + r + c,                              // more names than left sides
        l0 + l1 + l2 + r + c + named + n(""),                          // a bad name past the shortest list
        l0 + l1 + l2 + packed_rhs({1.0, 2.0}) + c + n("a") + n("b") + n("1st"),
        l0 + l1 + l2 + r + packed_codes({0, 1, 7}) + n("a") + n("1st") + n("b"),  // the name's row comes first
        l0 + l1 + l2 + r + packed_codes({0, 7, 1}) + n("a") + n("b") + n("1st"),  // the comparator's row
        l0 + l1 + l2 + r + packed_codes({7, 1, 1}) + n("1st") + n("b") + n("c"),  // one row: the comparator first
        l0 + l1 + l2 + r + c + n("c2") + n("<NN>") + n("c2"),          // repeated keys
        l0 + l1 + l2 + r + c + named + l0 + n("e"),                     // a fourth row without a right side
    };
    for (const std::string& cons : bodies) {
        // A message of a model has its environment after the constraints here, so rows are read
        // before it is known which ids are valid.
        for (const std::string& e : envs) {
            // on the small environment the second and third left sides name ids past it
            const std::string p = field(2, cons) + field(3, e) + field(5, "Minimize");
            for (const std::string& data : {enveloped(p), zstd_enveloped(p, 3), p}) decodes_as_whole(data);
        }
        // For a collection on its own the environment is an argument, known from the start, so the
        // same bodies are tried against both.
        for (const SharedEnvironment& e : {env, small})
            for (const std::string& data : {enveloped(cons), zstd_enveloped(cons, 3)}) collection_decodes_as_whole(data, e);
    }
    // what the rows become
    Model m = decode_model_bytes(view(enveloped(field(2, bodies[2]) + field(3, envs[0]) + field(5, "Minimize")))).unwrap();
    std::vector<std::string> keys;
    for (const auto& [key, row] : m.constraints.entries()) keys.emplace_back(key);
    // The unnamed second row takes c1, so the third row, named c1, counts as a repeated key and
    // moves to c2.
    CHECK(keys == (std::vector<std::string>{"a", "c1", "c2"}));
    const Constraint& last = m.constraints.entries()[2].second;
    // Building the constraint moves the constant across: 2z + 1.5 >= 3 becomes 2z >= 1.5, with the
    // offset on the left back at 0.
    CHECK_EQ(last.rhs, 1.5);
    CHECK_EQ(last.lhs.offset, 0.0);
    CHECK(last.comparator == Comparator::Ge);
    CHECK(last.lhs.env.same(m.environment));
    // This body has the bad name "1st" in row 1 and the unknown code 7 in row 2. Rows are finished
    // in order, so the name is reported even though the codes came earlier in the message.
    CHECK_EQ(err_text(decode_model_bytes(view(enveloped(field(2, bodies[6]) + field(3, envs[0]) + field(5, "Minimize"))))),
             std::string("decoding failed: constraint names must start with an alphabetical character, is 1"));
}

TEST_CASE("round trips: a variable created with the ghost type decodes as a free slot") {
    SharedEnvironment env = new_environment();
    var(env, "a");
    var(env, "g", Vtype::Ghost);
    var(env, "c", Vtype::Real);
    SharedEnvironment back = decode_environment_bytes(view(encode_environment(env, false, 1).unwrap())).unwrap();
    auto st = back.try_lock();
    // Three slots are written, but the ghost one is not counted as live, so two remain.
    CHECK_EQ(st->varcount, 2u);
    CHECK(st->ghost_vars == (std::vector<uint64_t>{1}));
    CHECK(st->variables[1].vtype == Vtype::Ghost);
    // The slot's name is not restored either, so "g" is free to be given again.
    CHECK(!st->variables_lookup.contains("g", st->variables));
}

TEST_CASE("encoding refuses expressions on another environment than the one written") {
    Model m = new_model(std::nullopt, 0);
    SharedEnvironment other = new_environment();
    auto x = var(other, "x");
    m.objective = lin(x);
    CHECK(encode_model(m, false, std::nullopt).error().cls == ExcClass::VariablesFromDifferentEnvsError);
    CHECK(!model_to_message(m).ok());
    // The objective is put right first, so the next refusal must come from the constraint.
    m.objective = Expression(m.environment);
    insert_constraint(m.constraints, new_constraint(lin(x), Comparator::Le, std::nullopt, 1.0).unwrap()).unwrap();
    CHECK(encode_model(m, true, std::nullopt).error().cls == ExcClass::VariablesFromDifferentEnvsError);
    // a collection's pickling environment: the first left side's, all others alike
    ConstraintCollection cs;
    auto y = var(m.environment, "y");
    insert_constraint(cs, new_constraint(lin(y), Comparator::Le, std::nullopt, 1.0).unwrap()).unwrap();
    // With one row, the environment is simply that of its left side.
    CHECK(constraints_environment(cs).unwrap()->same(m.environment));
    insert_constraint(cs, new_constraint(lin(x), Comparator::Le, std::nullopt, 1.0).unwrap()).unwrap();
    CHECK(constraints_environment(cs).error().cls == ExcClass::VariablesFromDifferentEnvsError);
    // An empty collection has no left side to ask. That is answered with an empty optional and is
    // not an error.
    CHECK(!constraints_environment(ConstraintCollection{}).unwrap().has_value());
}

TEST_CASE("active sets built in one pass equal those built bit by bit") {
    std::vector<std::vector<uint32_t>> patterns = {
        {}, {0}, {5, 900}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 128, 129, 130, 131, 132, 133, 134, 135, 100000}};
    std::vector<uint32_t> flip;  // alternately far and close bits
    // Even steps jump to a multiple of 128 and odd ones take the id right after: 1024, 1025, 1280,
    // 1281 and so on. The ids stay ascending, which from_sorted relies on, and c = 0 is even, so
    // back() is not called on an empty list.
    for (uint32_t c = 0; c < 200; ++c) flip.push_back(c % 2 ? flip.back() + 1 : 128 * (c + 8));
    patterns.push_back(flip);
    for (const auto& ids : patterns) {
        ActiveSet a;
        for (uint32_t id : ids) a.set(id);
        // Makes the length larger than the highest id needs, so equality also covers trailing
        // positions with no bit set.
        a.grow(a.len() + 3);
        ActiveSet b = ActiveSet::from_sorted(ids, a.len());
        CHECK(a == b);
        CHECK(b.ids() == ids);
        CHECK_EQ(b.count(), ids.size());
        for (uint32_t id : ids) CHECK(b.test(id));
    }
}

TEST_CASE("zero coefficients: linear ones vanish, quadratic and higher-order ones survive") {
    SharedEnvironment env = new_environment();
    auto x = var(env, "x", Vtype::Integer);
    auto y = var(env, "y", Vtype::Integer);
    auto z = var(env, "z", Vtype::Integer);
    Expression e(env);
    // The coefficients below are written straight into the parts, so the variables have to be
    // marked active by hand; the decoder refuses a term whose variable is not active.
    for (VarId id : {x.id, y.id, z.id}) mark_variable_active(e, id);
    linear_coefficient_entry(e.linear, x.id) = 0.0;
    e.quadratic.emplace();
    // Asked for as (y, x), but the entry lands under the smaller id: the check after decoding
    // finds it in the first row with neighbor 1.
    quadratic_coefficient_entry(*e.quadratic, y.id, x.id) = 0.0;
    e.higher_order.emplace();
    std::vector<VarId> key = {0, 1, 2};
    e.higher_order->entry(key) = 0.0;
    Expression back = decode_expression_bytes(view(encode_expression(e, false, std::nullopt).unwrap()), env).unwrap();
    CHECK(back.linear.entries.empty());
    CHECK_EQ(back.linear.largest, -1);
    CHECK(back.quadratic->rows().size() == 1 && row_list(*back.quadratic)[0].entries[0] == (QuadEntry{0.0, 1}));
    CHECK(back.higher_order->find(key) != nullptr);
    // All three variables stay active although x has lost its linear entry: activity is written on
    // its own and not derived from the nonzero terms.
    CHECK_EQ(back.num_variables(), 3u);
}

namespace {

// A message of n bytes: runs of zeros (some past the staging block and the
// compressor's window) between runs of pseudo-random and of repeated bytes.
struct PatternMessage {
    size_t n;
    uint64_t seed;
    size_t size() const { return n; }
    template <class W>
    void write(W& w) const {
        uint64_t x = seed;
        auto next = [&] {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            // The low bits of such a generator repeat after short periods, so they are dropped and
            // the upper 31 bits are used.
            return x >> 33;
        };
        size_t at = 0;
        uint8_t chunk[4096];
        while (at < n) {
            const uint64_t kind = next() % 4;
            // Zero runs may reach almost 3 MiB and may also be empty; the other runs have 1 to
            // 4096 bytes and so fit the chunk. The minimum with n - at makes the last run end
            // exactly at the announced size.
            size_t len = std::min<size_t>(n - at, kind == 0 ? next() % (3 << 20) : next() % sizeof(chunk) + 1);
            if (kind == 0) {
                w.zeros(len);
            } else {
                // Kind 1 is close to incompressible, while the other two repeat "abcd", so the
                // compressor meets raw and well-packed blocks in one message.
                for (size_t i = 0; i < len; ++i) chunk[i] = kind == 1 ? static_cast<uint8_t>(next()) : "abcd"[i % 4];
                w.raw(chunk, len);
            }
            at += len;
        }
    }
};

}  // namespace

TEST_CASE("compression: a message streamed into the compressor gives the one-shot frame") {
    // 131072 bytes is the largest zstd block, so this size and the next one lie on either side of
    // the step from one block to two.
    const size_t sizes[] = {0, 1, 100, 131072, 131073, 300000, 2200000, 9000000};
    for (size_t n : sizes)
        for (int level : {1, 3, 9, -5, 19}) {
            // The strong levels are slow, so they skip the 9,000,000-byte message.
            if (level >= 9 && n > 2200000) continue;
            const PatternMessage m{n, n * 31 + static_cast<uint64_t>(level + 7)};
            const std::string whole = write_message(m);
            const std::string want = zstd_compress(view(whole), level).unwrap();
            // Byte equality is asked for, not just a frame that decompresses to the same data. The
            // call is made with the third argument at 0 and at its default, and neither may change
            // the result.
            CHECK(compress_message(m, level, 0).unwrap().text() == want);
            CHECK(compress_message(m, level).unwrap().text() == want);
        }
    // past the window many times over, with pages behind it handed back
    const PatternMessage big{40u << 20, 5};
    CHECK(compress_message(big, 1, 0).unwrap().text() == zstd_compress(view(write_message(big)), 1).unwrap());
    // whole blocks and windows, a byte either side: the last block carries the end of the frame
    for (size_t n : {size_t{4} << 20, (size_t{4} << 20) - 1, (size_t{4} << 20) + 1, size_t{131072} * 17})
        for (int level : {3, 22}) {
            const PatternMessage m{n, n + static_cast<uint64_t>(level)};
            CHECK(compress_message(m, level, 0).unwrap().text() == zstd_compress(view(write_message(m)), level).unwrap());
        }
}

namespace {

// n bytes of zeros with a byte of 1 every stride bytes: an image that is mostly zero pages.
struct SparseMessage {
    size_t n, stride;
    size_t size() const { return n; }
    template <class W>
    void write(W& w) const {
        static constexpr uint8_t kOne = 1;
        size_t at = 0;
        while (at < n) {
            const size_t k = std::min(stride - 1, n - at);
            w.zeros(k);
            at += k;
            // The zeros may already have reached n, and writing the one then would go beyond the
            // announced size.
            if (at < n) {
                w.raw(&kOne, 1);
                ++at;
            }
        }
    }
};

}  // namespace

TEST_CASE("compression: a sparse image past the window gives the one-shot frame at every level") {
    for (int level : {-5, 1, 3, 9, 19}) {
        // The stride is not a multiple of any page or block size, so the ones fall at changing
        // places within pages and blocks.
        const SparseMessage m{(size_t{24} << 20) + 12345, 300007};
        const std::string whole = write_message(m);
        CHECK(compress_message(m, level, 0).unwrap().text() == zstd_compress(view(whole), level).unwrap());
    }
    // the last byte written ends a whole number of blocks, megabytes after the last feed
    for (int level : {1, 3}) {
        // 8 MiB is a whole number of strides, so the last one written is the final byte of the
        // image.
        const SparseMessage m{size_t{8} << 20, size_t{1} << 20};
        CHECK(compress_message(m, level, 0).unwrap().text() == zstd_compress(view(write_message(m)), level).unwrap());
    }
}

TEST_CASE("window mapping: addresses mapped by something else first are reported") {
    auto w = WindowMapping::pick(size_t{64} << 20);
    CHECK(w.has_value());
    // Without an address range the rest would dereference an empty optional.
    if (!w) return;
    CHECK(w->map_to(size_t{4} << 20) == WindowMapping::Map::Ok);
    // Touches the first and the last byte of the mapped part, so a mapping that is too short shows
    // up here.
    w->base()[0] = 7;
    w->base()[(size_t{4} << 20) - 1] = 9;
    // something else takes the addresses from 16 MiB on
    void* other = ::mmap(w->base() + (size_t{16} << 20), size_t{2} << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | 0x100000, -1, 0);
    // The checks below depend on the foreign mapping lying exactly at 16 MiB.
    CHECK(other == w->base() + (size_t{16} << 20));
    CHECK(w->map_to(size_t{8} << 20) == WindowMapping::Map::Ok);
    // Growing to 8 MiB stays below the foreign pages, but 20 MiB would run over those from 16 to
    // 18 MiB. The answer must be Taken, since mapping over them would destroy someone else's
    // memory.
    CHECK(w->map_to(size_t{20} << 20) == WindowMapping::Map::Taken);
    // The refused step leaves the window as it was, with its end still at 8 MiB.
    CHECK_EQ(w->mapped_end(), size_t{8} << 20);
    w->unmap_to(size_t{4} << 20);
    // The byte just past the 4 MiB mark must still be readable after the call; nothing wrote to
    // it, so it is 0.
    CHECK_EQ(static_cast<int>(w->base()[(size_t{4} << 20) + 5]), 0);
    ::munmap(other, size_t{2} << 20);
}

TEST_CASE("decompression: frames that declare more than they hold are read for what they hold") {
    // 200,000 empty frames with no content size: 1.8 MB whose headers bound 26 GB
    const std::string empty = bytes({0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0x01, 0x00, 0x00});
    std::string many;
    for (int i = 0; i < 200000; ++i) many += empty;
    // The smaller threshold sends even tiny outputs through pages of their own, so both ways of
    // holding the output are covered.
    for (size_t paged_min : {size_t{0}, kPagedDecompressionMin}) {
        auto got = zstd_decompress(view(many), paged_min);
        CHECK(got.ok());
        if (got.ok()) CHECK_EQ(got.value().size(), 0u);
        // with a frame of content between them
        const std::string frame = zstd_compress(view(std::string("abc")), 3).unwrap();
        // The three bytes in the middle show that empty frames are passed over on both sides and
        // do not end the reading.
        auto mixed = zstd_decompress(view(many + frame + many), paged_min);
        CHECK(mixed.ok() && mixed.value().text() == "abc");
    }
    // a content size of 10^15 given for three bytes: zstd's error once the frame ends
    std::string huge = bytes({0x28, 0xb5, 0x2f, 0xfd, 0xc0, 0x50});
    uint64_t declared = 1000000000000000ull;
    huge.append(reinterpret_cast<const char*>(&declared), 8);
    // The block header 0x19 is 3 << 3 | 1: three raw bytes, last block. The frame is well formed
    // up to its end, where the sizes turn out not to agree.
    huge += bytes({0x19, 0x00, 0x00}) + "abc";
    auto r = zstd_decompress(view(huge));
    CHECK(!r.ok() && r.error().cls == ExcClass::OSError);
}

namespace {

// A zstd frame by hand: an eight-byte content size, a window of 2^window_log
// bytes (or one segment, whose window is the content size).
std::string frame_header(uint64_t declared, int window_log = 10, bool single = false) {
    // In the descriptor, 0xc0 asks for an eight-byte content size, and the extra bit 0x20 in 0xe0
    // marks a single segment.
    std::string h = bytes({0x28, 0xb5, 0x2f, 0xfd, single ? 0xe0 : 0xc0});
    // A single segment has no window byte. Otherwise the exponent goes into the upper five bits,
    // less 10: a log of 10 gives 0 and a log of 20 gives 0x50.
    if (!single) h += static_cast<char>((window_log - 10) << 3);
    h.append(reinterpret_cast<const char*>(&declared), 8);
    return h;
}
// The header is 24 bits, lowest byte first: bit 0 says last, bits 1 and 2 the type, the rest the
// size. A raw block of 300 bytes that is not the last gives 300 << 3 = 0x960, so the bytes are 60
// 09 00.
std::string block(uint32_t size, int type, bool last) {
    const uint32_t b = size << 3 | static_cast<uint32_t>(type) << 1 | (last ? 1 : 0);
    return bytes({static_cast<int>(b & 0xff), static_cast<int>(b >> 8 & 0xff), static_cast<int>(b >> 16)});
}
std::string raw_block(const std::string& data, bool last) { return block(static_cast<uint32_t>(data.size()), 0, last) + data; }
// A raw block of size 0 with the last bit set; it ends a frame without adding data.
const std::string kEmptyLast = bytes({0x01, 0x00, 0x00});

std::string in_envelopes(const std::string& frame) {
    return encode_versioned_envelope(view(compressed_envelope(frame)), 0);
}

// Both roads of the expression decoder give one outcome.
void expression_decodes_as_whole(const std::string& data, const SharedEnvironment& env) {
    // A lambda again, to give MV_TRY a function that returns a Result.
    auto whole = [&]() -> Result<Expression> {
        Unwrapped u = MV_TRY(unwrap_envelopes_as_streamed(view(data)));
        return decode_expression(u.payload.bytes(), env);
    }();
    Result<Expression> got = decode_expression_bytes(view(data), env);
    CHECK_EQ(got.ok(), whole.ok());
    if (got.ok() && whole.ok()) {
        CHECK_EQ(hex(encode_expression(got.value(), false, std::nullopt).unwrap()),
                 hex(encode_expression(whole.value(), false, std::nullopt).unwrap()));
    } else if (!got.ok() && !whole.ok()) {
        CHECK_EQ(got.error().msg, whole.error().msg);
        CHECK(got.error().cls == whole.error().cls);
    }
}

}  // namespace

TEST_CASE("decompression: a frame that ends short of its declared size reads the same on every road") {
    SharedEnvironment env = new_environment();
    auto x = var(env, "x"), y = var(env, "y");
    Expression e = sum(lin(x, 1.5), lin(y, -2.0));
    e.offset = 0.25;
    const std::string expr = write_message(ExpressionMessage(e));
    ConstraintCollection cs;
    insert_constraint(cs, new_constraint(lin(x), Comparator::Le, std::string("c"), 1.0).unwrap()).unwrap();
    const std::string cons = write_message(ConstraintsMessage(cs));
    Model m = rich_model();
    const std::string model = write_message(ModelMessage(m, *m.environment.lock_read()));
    const std::string model_env = field(3, write_message(EnvironmentMessage(*env.lock_read())));

    const uint64_t K = 1024;
    // The values crowd around 256 KiB and 16 MiB because the way a frame is read changes there, as
    // the checks at the end of this test spell out. The largest could not be allocated on the
    // strength of the header.
    const uint64_t sizes[] = {0, 1, 1000, 256 * K, 256 * K + 1, 256 * K + 17, 1 << 20, 16 << 20, (16 << 20) + 1, 1ull << 31, 1ull << 40};
    // Each message goes through the model, collection and expression decoders alike. Where the
    // kind does not fit the decoder, both roads must still agree on the outcome.
    for (const std::string* p : {&expr, &cons, &model, &model_env}) {
        const std::string& held = *p;
        std::vector<std::string> frames;
        for (uint64_t d : sizes) {
            frames.push_back(frame_header(d) + kEmptyLast);                                    // holds nothing
            frames.push_back(frame_header(d) + block(0, 2, true));                             // an empty compressed block
            frames.push_back(frame_header(d) + raw_block(held, false) + kEmptyLast);           // holds the message
            frames.push_back(frame_header(d) + raw_block(held, true));                         // its last block not empty
            frames.push_back(frame_header(d, 10, true) + raw_block(held, false) + kEmptyLast);  // one segment
        }
        // a whole frame and a short one, in both orders
        const std::string a = held.substr(0, held.size() / 2), b = held.substr(held.size() / 2);
        const std::string whole_a = frame_header(a.size()) + raw_block(a, true);
        frames.push_back(whole_a + frame_header(1 << 20) + raw_block(b, false) + kEmptyLast);
        frames.push_back(frame_header(1 << 20) + raw_block(a, false) + kEmptyLast + frame_header(b.size()) + raw_block(b, true));
        // Both frames are short here, one with a declared size below the 256 KiB mark and one
        // above it.
        frames.push_back(frame_header(1000) + raw_block(a, false) + kEmptyLast + frame_header(1 << 20) + raw_block(b, false) + kEmptyLast);
        for (const std::string& f : frames) {
            const std::string data = in_envelopes(f);
            decodes_as_whole(data);
            collection_decodes_as_whole(data, env);
            expression_decodes_as_whole(data, env);
        }
    }

    // what the frames give: block by block past 256 KiB what they hold, in one pass up to it zstd's refusal
    for (uint64_t d : {256 * K + 1, uint64_t{1} << 20, uint64_t{16} << 20, (uint64_t{16} << 20) + 1, uint64_t{1} << 40}) {
        const std::string f = frame_header(d) + raw_block(expr, false) + kEmptyLast;
        // Above 256 KiB the streamed reading takes what the blocks hold, and the declared size
        // that was never reached is no error.
        CHECK(zstd_decompress_as_streamed(view(f)).unwrap().text() == expr);
        CHECK_EQ(hex(encode_expression(decode_expression_bytes(view(in_envelopes(f)), env).unwrap(), false, std::nullopt)
                         .unwrap()),
                 hex(encode_expression(e, false, std::nullopt).unwrap()));
    }
    for (uint64_t d : {uint64_t{2}, uint64_t{1000}, 256 * K}) {
        // One byte is held, which is short of even the smallest declared size, 2.
        const std::string f = frame_header(d) + raw_block(expr.substr(0, 1), false) + kEmptyLast;
        auto r = zstd_decompress_as_streamed(view(f));
        CHECK(!r.ok() && r.error().cls == ExcClass::OSError);
        // The text is zstd's own, without the "decoding failed: " that message errors carry, since
        // the failure comes before any message is read.
        CHECK_EQ(err_text(decode_expression_bytes(view(in_envelopes(f)), env)), std::string("Data corruption detected"));
    }
    // the one-call reading is as it was: a frame bounded to 16 MB is read in one pass
    CHECK(!zstd_decompress(view(frame_header(1 << 20) + kEmptyLast)).ok());
    // One byte more than 16 MiB declared, and the same empty frame is read block by block and
    // accepted as empty output.
    CHECK(zstd_decompress(view(frame_header((16 << 20) + 1) + kEmptyLast)).ok());
    // an empty model message lacks its sense
    CHECK_EQ(err_text(decode_model_bytes(view(in_envelopes(frame_header(1 << 20) + kEmptyLast)))),
             std::string("decoding failed: Matching variant not found"));
}

TEST_CASE("compression: a model image streamed into the compressor gives the one-shot frame") {
    Model m = new_model(std::string("wide"), 0);
    std::vector<VariableRef> xs;
    for (int i = 0; i < 600; ++i)
        xs.push_back(add_variable(m.environment, "x" + std::to_string(i), Vtype::Binary, std::nullopt).unwrap());
    for (int i = 0; i < 600; ++i) {
        Expression e = expression_from_variable(m.environment, xs[i].id, 1.5);
        // The second variable is never the first one: 7i + 1 = i modulo 600 would need 6i = -1,
        // which has no solution because 6 divides 600. So no two coefficients fall together.
        add_assign_expression(e, expression_from_variable(m.environment, xs[(i * 7 + 1) % 600].id, -2.0)).unwrap();
        insert_constraint(m.constraints, new_constraint(std::move(e), Comparator::Le, std::nullopt, 1.0).unwrap()).unwrap();
    }
    // The guard has a name because the message refers to the state behind it and is written
    // several times below; it has to outlive the last use of msg.
    auto st = m.environment.lock_read();
    const ModelMessage msg(m, *st);
    // The dense linear lists, mostly zeros, make the image this large. A smaller one would not
    // test streaming of long zero runs in a real model.
    CHECK(msg.size() > (size_t{2} << 20));
    const std::string whole = write_message(msg);
    for (int level : {3, 1})
        CHECK(compress_message(msg, level, 0).unwrap().text() == zstd_compress(view(whole), level).unwrap());
    // written in pieces, the bytes are the same
    std::string pieces;
    // Receives zeros by count and other bytes by pointer, and puts both into one string in the
    // order they come, so the stream can be compared with the message written whole.
    struct Collect final : wire::ByteOut {
        std::string* s;
        void bytes(const uint8_t* p, size_t n) override { s->append(reinterpret_cast<const char*>(p), n); }
        void zeros(size_t n) override { s->append(n, '\0'); }
    } out;
    // Must be set before the writer is used, since both overrides append through this pointer.
    out.s = &pieces;
    wire::StreamWriter w(out);
    msg.write(w);
    // The writer collects small writes before passing them on, so without the flush the end of the
    // message could be missing from pieces.
    w.flush();
    CHECK(pieces == whole);
}

TEST_CASE("decompression: output in pages of its own reads the same, and fails the same") {
    // A threshold of 0 takes the paged road for any output and the largest size_t keeps to the
    // other one, so the two results differ in nothing but where the output is held.
    auto same = [](const std::string& data) {
        auto a = zstd_decompress(view(data), 0);
        auto b = zstd_decompress(view(data), std::numeric_limits<size_t>::max());
        CHECK_EQ(a.ok(), b.ok());
        if (a.ok() && b.ok()) CHECK(a.value().text() == b.value().text());
        if (!a.ok() && !b.ok()) {
            CHECK(a.error().cls == b.error().cls);
            CHECK_EQ(a.error().msg, b.error().msg);
        }
    };
    for (size_t n : {size_t{0}, size_t{5000}, size_t{300000}, size_t{9000000}}) {
        const PatternMessage m{n, n + 1};
        const std::string frame = zstd_compress(view(write_message(m)), 3).unwrap();
        same(frame);
        same(frame + frame);
        // A fixed start makes the damage the same on each run, so a failure can be repeated.
        uint64_t x = n + 17;
        for (int k = 0; k < 12 && !frame.empty(); ++k) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            // The shift drops the low bits, which vary least in such a generator, and the
            // remainder keeps the position inside the frame; the loop condition rules out a
            // division by zero.
            const size_t at = (x >> 20) % frame.size();
            std::string bad = frame;
            // One bit is flipped, a different one in each of eight successive rounds. The damage
            // may hit header, block or data, and both roads must give the same output or the same
            // error.
            bad[at] = static_cast<char>(bad[at] ^ (1 << (k % 8)));
            same(bad);
            // The same position also serves as a cut, so truncated frames are compared along with
            // damaged ones; at 0 the input is empty.
            same(frame.substr(0, at));
        }
    }
}
