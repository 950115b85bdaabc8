// Model.decode: envelopes, zstd and the SerModel reader with its embedded
// environment, objective and constraints; the model hash of what decodes.
#include "core/writer/model_writer.hpp"
#include "hashing/model_hash.hpp"
#include "invariants.hpp"
#include "serialization/versions/v0/model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = mv::decode_model_bytes({data, size});
    if (!r.ok()) {
        FUZZ_REQUIRE(fuzz::refused(r.error()));
        return 0;
    }
    const mv::Model& m = r.value();
    fuzz::check_model(m);
    std::string enc = mv::encode_model(m, false, std::nullopt).unwrap();
    mv::Model back = mv::decode_model_bytes(fuzz::bytes_of(enc)).unwrap();
    FUZZ_REQUIRE(mv::encode_model(back, false, std::nullopt).unwrap() == enc);
    FUZZ_REQUIRE(mv::hash_model_value(m) == mv::hash_model_value(back));
    (void)mv::model_specs_of(m);
    (void)mv::fmt_model(m);
    return 0;
}
