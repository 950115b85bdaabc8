// Model.decode: envelopes, zstd and the SerModel reader with its embedded
// environment, objective and constraints, read as a stream and read whole;
// the model hash of what decodes.
#include "core/writer/model_writer.hpp"
#include "hashing/model_hash.hpp"
#include "invariants.hpp"
#include "core/environment/environment.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/model.hpp"

namespace {

// The payload read whole (its frames as the streamed reading takes them) and
// decoded in one piece.
mv::Result<mv::Model> decode_whole(std::span<const uint8_t> data) {
    mv::Unwrapped u = MV_TRY(mv::unwrap_envelopes_as_streamed(data));
    return mv::decode_model(u.payload.bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // the streamed reading gives what the whole payload gives, drawing as many environment ids
    const uint64_t a0 = mv::next_environment_id();
    auto whole = decode_whole({data, size});
    const uint64_t a1 = mv::next_environment_id();
    auto r = mv::decode_model_bytes({data, size});
    FUZZ_REQUIRE(mv::next_environment_id() - a1 == a1 - a0);
    FUZZ_REQUIRE(r.ok() == whole.ok());
    if (!r.ok()) {
        FUZZ_REQUIRE(fuzz::refused(r.error()));
        FUZZ_REQUIRE(r.error().msg == whole.error().msg && r.error().cls == whole.error().cls);
        return 0;
    }
    const mv::Model& m = r.value();
    FUZZ_REQUIRE(mv::encode_model(m, false, std::nullopt).unwrap() ==
                 mv::encode_model(whole.value(), false, std::nullopt).unwrap());
    fuzz::check_model(m);
    std::string enc = mv::encode_model(m, false, std::nullopt).unwrap();
    mv::Model back = mv::decode_model_bytes(fuzz::bytes_of(enc)).unwrap();
    FUZZ_REQUIRE(mv::encode_model(back, false, std::nullopt).unwrap() == enc);
    FUZZ_REQUIRE(mv::hash_model_value(m) == mv::hash_model_value(back));
    (void)mv::model_specs_of(m);
    (void)mv::fmt_model(m);
    return 0;
}
