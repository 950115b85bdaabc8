// Solution.decode: envelopes, zstd and both message versions. What decodes
// has every column n_samples long, prints and summarises without a crash, and
// its version-1 encoding decodes to a solution that encodes the same again.
#include "core/solution/print.hpp"
#include "core/solution/statistics.hpp"
#include "invariants.hpp"
#include "serialization/versions/v1/sol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto r = mv::decode_solution_bytes({data, size});
    if (!r.ok()) {
        FUZZ_REQUIRE(fuzz::refused(r.error()));
        return 0;
    }
    mv::Solution s = std::move(r).value();
    for (const auto& c : s.samples) FUZZ_REQUIRE(c.size() == s.n_samples);
    // feasibility follows the flags, read one by one
    auto all_set = [](const mv::FlagTable& t, uint64_t i) {
        for (uint64_t j = 0; j < t.row_size(i); ++j)
            if (!t.get(i, j)) return false;
        return true;
    };
    if (s.feasible)
        for (uint64_t i = 0; i < s.feasible->size(); ++i)
            FUZZ_REQUIRE((*s.feasible)[i] == ((!s.constraints || all_set(*s.constraints, i)) &&
                                             (!s.variable_bounds || all_set(*s.variable_bounds, i))));

    // a decoded timing encodes and reads back
    if (s.timing) {
        std::string enc = mv::encode_solution(s, false, std::nullopt).unwrap();
        FUZZ_REQUIRE(mv::decode_solution_bytes(fuzz::bytes_of(enc)).ok());
    }
    s.timing.reset();
    for (auto layout : {mv::PrintLayout::Column, mv::PrintLayout::Row})
        (void)mv::print_solution(s, mv::PrintOptions{.layout = layout});
    (void)mv::solution_expectation_value(s, mv::ValueSource::Obj);
    (void)mv::solution_temperature_weighted(s, 1.0, mv::ValueSource::Raw);
    (void)mv::solution_cvar(s, 0.5, mv::ValueSource::Obj);
    (void)mv::solution_feasibility_ratio(s);
    (void)mv::solution_highest_constraint_violations(s);

    std::string first = mv::encode_solution(s, false, std::nullopt).unwrap();
    mv::Solution once = mv::decode_solution_bytes(fuzz::bytes_of(first)).unwrap();
    std::string second = mv::encode_solution(once, false, std::nullopt).unwrap();
    mv::Solution twice = mv::decode_solution_bytes(fuzz::bytes_of(second)).unwrap();
    FUZZ_REQUIRE(mv::encode_solution(twice, false, std::nullopt).unwrap() == second);
    return 0;
}
