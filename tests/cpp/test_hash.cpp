/*
 * Checks the model hash from the bottom up: the SipHash functions against fixed results, the byte
 * image a model is encoded to, and the hash of whole models. Small helpers build models through
 * the library's own calls and unwrap the results, so a refused step stops the test. The image is
 * rebuilt by a separate reference encoder and compared byte for byte. The streamed forms of
 * hashing are then held to the value of one call on the whole data.
 */
#include <cstring>

#include "check.hpp"
#include "reference_messages.hpp"
#include "core/model/model.hpp"
#include "hashing/model_hash.hpp"
#include "hashing/siphash.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/model.hpp"

using namespace mv;
using namespace mv::ref;

namespace {

VariableRef var(const SharedEnvironment& env, const std::string& name, Vtype vt = Vtype::Binary) {
    return add_variable(env, name, vt, std::nullopt).unwrap();
}
Expression lin(const VariableRef& x, double c = 1.0) { return expression_from_variable(x.env, x.id, c); }
Expression prod(const Expression& a, const Expression& b) { return multiply_expressions(a, b).unwrap(); }
// Takes its first operand by value, so the caller's expression stays as it was; cubic_model relies
// on this when it uses t1 and t2 again for the constraint.
Expression sum(Expression a, const Expression& b) {
    add_assign_expression(a, b).unwrap();
    return a;
}

// Three integer variables and the higher-order terms added in the given order.
Model cubic_model(bool reversed) {
    Model m = new_model(std::string("cubic"), 0);
    auto a = var(m.environment, "a", Vtype::Integer);
    auto b = var(m.environment, "b", Vtype::Integer);
    auto c = var(m.environment, "c", Vtype::Integer);
    // The terms are 2abc, 3a²b and 5c³, three different keys, so none merge when summed.
    Expression t1 = prod(prod(lin(a, 2.0), lin(b)), lin(c));
    Expression t2 = prod(prod(lin(a, 3.0), lin(a)), lin(b));
    Expression t3 = prod(prod(lin(c, 5.0), lin(c)), lin(c));
    m.objective = reversed ? sum(sum(t3, t2), t1) : sum(sum(t1, t2), t3);
    insert_constraint(m.constraints, new_constraint(reversed ? sum(t2, t1) : sum(t1, t2), Comparator::Le, std::nullopt, 4.0).unwrap())
        .unwrap();
    return m;
}

}  // namespace

TEST_CASE("siphash: reference vectors of SipHash-2-4 on the shared code, split input") {
    uint8_t key[16], msg[64];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<uint8_t>(i);
    // The key halves are copied in the machine's byte order; on a little-endian machine k0 becomes
    // 0x0706050403020100.
    uint64_t k0, k1;
    std::memcpy(&k0, key, 8);
    std::memcpy(&k1, key + 8, 8);
    // The lengths cover no input, part of a word, exactly one 8-byte word, and a word with seven
    // bytes left over.
    CHECK_EQ(siphash24(k0, k1, msg, 0), 0x726fdb47dd0e0e31ull);
    CHECK_EQ(siphash24(k0, k1, msg, 1), 0x74f839c593dc67fdull);
    CHECK_EQ(siphash24(k0, k1, msg, 8), 0x93f5f5799a932462ull);
    CHECK_EQ(siphash24(k0, k1, msg, 15), 0xa129ca6149be45e5ull);
    // a prefix and the data hash as one stream, wherever the split falls
    for (size_t split : {0, 3, 8, 11, 16, 40})
        CHECK_EQ(siphash13(k0, k1, msg, split, msg + split, 64 - split), siphash13(k0, k1, msg, 64));
}

TEST_CASE("model hash: image layout and stability") {
    Model m = new_model(std::string("h"), 1);
    auto x = var(m.environment, "x");
    auto y = var(m.environment, "y", Vtype::Real);
    auto gone = var(m.environment, "gone");
    m.objective = sum(lin(x, 2.0), prod(lin(x), lin(y)));
    insert_constraint(m.constraints, new_constraint(lin(y), Comparator::Ge, std::string("lo"), 1.0).unwrap()).unwrap();
    // Taken while the unused variable is still live, to show below that a live variable counts in
    // the hash even when no term names it.
    uint64_t with_gone = hash_model_value(m);
    remove_variable(m.environment, gone);
    // the image is the model message whose environment lacks fields 19 and 20
    SerModel msg = model_to_message(m).unwrap();
    SerEnvironment env = environment_to_message(*m.environment.try_lock());
    env.variables_len = 0;
    env.ghosts.clear();
    msg.environment = reference_bytes(env);
    CHECK(encode_model_for_hash(m) == reference_bytes(msg));
    const uint64_t h = hash_model_value(m);
    CHECK(h != with_gone);
    CHECK_EQ(hash_model_value(m), h);
    CHECK_EQ(hash_model(new_shared_model(deep_clone_model(m))), h);
    // the same value in every process and run
    CHECK_EQ(h, 0xcdb807ba405b62e8ull);
    m.sense = Sense::Min;
    CHECK(hash_model_value(m) != h);
    // Python reserves -1 as the error result of a hash function, so all ones, which is -1 as a
    // signed number, becomes -2.
    CHECK_EQ(python_hash_of(~0ull), -2);
    CHECK_EQ(python_hash_of(5), 5);
}

TEST_CASE("model hash: higher-order terms in ascending key order") {
    Model a = cubic_model(false), b = cubic_model(true);
    // The plain encoding shows the order in which terms were added; the hash must not, because the
    // two models count as equal.
    CHECK(encode_model(a, false, std::nullopt).unwrap() != encode_model(b, false, std::nullopt).unwrap());
    CHECK_EQ(hash_model_value(a), hash_model_value(b));
    CHECK(models_equal_contents(a, b));
}

TEST_CASE("siphash: pieces and runs of zeros hash as one call on the whole") {
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        if (i % 97 < 40) data[i] = static_cast<char>(i * 31 + 7);
    const uint64_t want = siphash13(0, 0, data.data(), data.size());
    for (size_t step : {1, 3, 7, 8, 13, 64, 999}) {
        SipHash13 h(0, 0);
        for (size_t at = 0; at < data.size(); at += step) {
            // The last piece is cut to what remains: step 64 gives fifteen full pieces and one of
            // 40 bytes.
            const size_t n = std::min(step, data.size() - at);
            // zeros given as a run wherever the piece is all zeros
            if (data.find_first_not_of('\0', at) >= at + n) h.update_zeros(n);
            else h.update(data.data() + at, n);
        }
        CHECK_EQ(h.finish(), want);
    }
    SipHash13 empty(0, 0);
    CHECK_EQ(empty.finish(), siphash13(0, 0, "", 0));
}

TEST_CASE("model hash: the streamed image hashes as the whole image") {
    Model m = new_model(std::string("wide"), 1);
    std::vector<VariableRef> xs;
    for (int i = 0; i < 300; ++i) xs.push_back(var(m.environment, "x" + std::to_string(i), i % 3 ? Vtype::Binary : Vtype::Integer));
    m.objective = sum(lin(xs[5], 2.0), prod(prod(lin(xs[1]), lin(xs[2])), lin(xs[299])));
    // When i is a multiple of 50, (i * 7) % 300 is i again and the product is a square, of an
    // integer at 0 and 150 and of a binary at 50, 100, 200 and 250.
    for (int i = 0; i < 300; ++i)
        insert_constraint(m.constraints,
                          new_constraint(sum(lin(xs[i], 1.5), prod(lin(xs[(i * 7) % 300]), lin(xs[i]))), Comparator::Ge,
                                         std::nullopt, -1.0)
                              .unwrap())
            .unwrap();
    CHECK_EQ(hash_model_value(m), hash_model_bytes(encode_model_for_hash(m)));
}
