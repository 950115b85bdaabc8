// ConstraintCollection.decode: envelopes, zstd and the SerConstraints reader
// and conversion, read as a stream and read whole.
#include "decode_env.hpp"
#include "invariants.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/constraint.hpp"

namespace {

// The payload read whole (its frames as the streamed reading takes them) and
// decoded in one piece.
mv::Result<mv::ConstraintCollection> decode_whole(std::span<const uint8_t> data, const mv::SharedEnvironment& env) {
    mv::Unwrapped u = MV_TRY(mv::unwrap_envelopes_as_streamed(data));
    return mv::decode_constraints(u.payload.bytes(), env);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const mv::SharedEnvironment& env = fuzz::target_environment();
    auto whole = decode_whole({data, size}, env);
    auto r = mv::decode_constraint_collection_bytes({data, size}, env);
    FUZZ_REQUIRE(r.ok() == whole.ok());
    if (!r.ok()) {
        FUZZ_REQUIRE(fuzz::refused(r.error()));
        FUZZ_REQUIRE(r.error().msg == whole.error().msg && r.error().cls == whole.error().cls);
        return 0;
    }
    mv::ConstraintCollection& cs = r.value();
    FUZZ_REQUIRE(mv::encode_constraint_collection(cs, false, std::nullopt).unwrap() ==
                 mv::encode_constraint_collection(whole.value(), false, std::nullopt).unwrap());
    fuzz::check_constraints(cs, env);
    std::string enc = mv::encode_constraint_collection(cs, false, std::nullopt).unwrap();
    mv::ConstraintCollection back = mv::decode_constraint_collection_bytes(fuzz::bytes_of(enc), env).unwrap();
    FUZZ_REQUIRE(mv::encode_constraint_collection(back, false, std::nullopt).unwrap() == enc);
    FUZZ_REQUIRE(back.size() == cs.size());
    (void)mv::fmt_constraint_collection(cs);
    // an unnamed insertion after decoding finds a free key
    auto c = mv::new_constraint(mv::Expression(env), mv::Comparator::Le, std::nullopt, 0.0).unwrap();
    mv::insert_constraint(cs, c).unwrap();
    fuzz::check_constraints(cs, env);
    return 0;
}
