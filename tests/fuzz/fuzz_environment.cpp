// Environment.decode: envelopes, zstd and the SerEnvironment reader and conversion.
#include "invariants.hpp"
#include "serialization/versions/v0/environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = mv::decode_environment_bytes({data, size});
    if (!r.ok()) {
        FUZZ_REQUIRE(fuzz::refused(r.error()));
        return 0;
    }
    const mv::SharedEnvironment& env = r.value();
    // The temporary that try_lock returns ends with this statement, so it is gone before env is
    // encoded and changed below.
    fuzz::check_environment(*env.try_lock());
    std::string enc = mv::encode_environment(env, false, std::nullopt).unwrap();
    mv::SharedEnvironment back = mv::decode_environment_bytes(fuzz::bytes_of(enc)).unwrap();
    // The bytes are compared with the first encoding, not with the input, which may wrap the same
    // content differently.
    FUZZ_REQUIRE(mv::encode_environment(back, false, std::nullopt).unwrap() == enc);
    // adding and removing variables keeps the slots consistent
    auto added = mv::add_variable(env, "fuzz_added", mv::Vtype::Real, std::nullopt);
    if (added.ok()) {
        fuzz::check_environment(*env.try_lock());
        mv::remove_variable(env, added.value());
    }
    // Runs after a removal and also after a refused addition, which must leave the slots
    // consistent too.
    fuzz::check_environment(*env.try_lock());
    (void)mv::live_variable_names(env);
    return 0;
}
