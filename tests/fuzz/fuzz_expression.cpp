// Expression.decode: envelopes, zstd and the SerExpression reader and
// conversion, read as a stream and read whole.
#include "core/expression/expr_writer.hpp"
#include "decode_env.hpp"
#include "invariants.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/expression.hpp"

namespace {

// The payload read whole (its frames as the streamed reading takes them) and
// decoded in one piece.
mv::Result<mv::Expression> decode_whole(std::span<const uint8_t> data, const mv::SharedEnvironment& env) {
    mv::Unwrapped u = MV_TRY(mv::unwrap_envelopes_as_streamed(data));
    return mv::decode_expression(u.payload.bytes(), env);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const mv::SharedEnvironment& env = fuzz::target_environment();
    auto whole = decode_whole({data, size}, env);
    auto r = mv::decode_expression_bytes({data, size}, env);
    FUZZ_REQUIRE(r.ok() == whole.ok());
    if (!r.ok()) {
        FUZZ_REQUIRE(fuzz::refused(r.error()));
        FUZZ_REQUIRE(r.error().msg == whole.error().msg && r.error().cls == whole.error().cls);
        return 0;
    }
    const mv::Expression& e = r.value();
    FUZZ_REQUIRE(mv::encode_expression(e, false, std::nullopt).unwrap() ==
                 mv::encode_expression(whole.value(), false, std::nullopt).unwrap());
    fuzz::check_expression(e, fuzz::slots_of(env));
    // what this system writes decodes again, to the same bytes
    std::string enc = mv::encode_expression(e, false, std::nullopt).unwrap();
    mv::Expression back = mv::decode_expression_bytes(fuzz::bytes_of(enc), env).unwrap();
    FUZZ_REQUIRE(mv::encode_expression(back, false, std::nullopt).unwrap() == enc);
    // the core's own operations keep the invariants
    mv::Expression twice = mv::add_expressions(e, back).unwrap();
    fuzz::check_expression(twice, fuzz::slots_of(env));
    mv::Expression scaled = mv::multiply_expressions(e, mv::expression_from_variable(env, 3, 2.0)).unwrap();
    fuzz::check_expression(scaled, fuzz::slots_of(env));
    (void)mv::expression_to_string(e);
    (void)mv::expression_degree(e);
    return 0;
}
