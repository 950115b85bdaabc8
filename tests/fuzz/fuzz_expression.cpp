// Expression.decode: envelopes, zstd and the SerExpression reader and conversion.
#include "core/expression/expr_writer.hpp"
#include "decode_env.hpp"
#include "invariants.hpp"
#include "serialization/versions/v0/expression.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const mv::SharedEnvironment& env = fuzz::target_environment();
    auto r = mv::decode_expression_bytes({data, size}, env);
    if (!r.ok()) {
        FUZZ_REQUIRE(fuzz::refused(r.error()));
        return 0;
    }
    const mv::Expression& e = r.value();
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
