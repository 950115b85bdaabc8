// Writes the seed corpora of the decode targets: encodings of small objects
// made by the core, compressed and not, with and without envelopes.
// Usage: make_seeds <corpus dir>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../decode_env.hpp"
#include "core/model/model.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/constraint.hpp"
#include "serialization/versions/v0/environment.hpp"
#include "serialization/versions/v0/expression.hpp"
#include "serialization/versions/v0/model.hpp"
#include "serialization/versions/v1/sol.hpp"

using namespace mv;
namespace fs = std::filesystem;

namespace {

// Set once by main before the first call of put.
fs::path g_root;

// Creates the target's directory when needed and replaces a seed of the same name, so the tool can
// be run again. Binary mode keeps newline bytes in the encodings from being translated.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(g_root / target);
    std::ofstream(g_root / target / name, std::ios::binary) << bytes;
}

Expression lin(const SharedEnvironment& env, VarId id, double c = 1.0) { return expression_from_variable(env, id, c); }
Expression prod(const Expression& a, const Expression& b) { return multiply_expressions(a, b).unwrap(); }
// Takes a by value, adds b into that parameter and returns it, so calls can be nested or assigned
// back to their own argument.
Expression sum(Expression a, const Expression& b) {
    add_assign_expression(a, b).unwrap();
    return a;
}

// b s i r (gone) j: the ids of fuzz::target_environment().
Expression rich_objective(const SharedEnvironment& env) {
    // In terms of ids the result is 1.5*x0 - 2*x1*x2 + 0.25*x2*x2*x3 + x0*x3*x5 - 4. It thus has
    // linear, quadratic and higher-order parts, one repeated id, and a gap at the removed id 4.
    Expression e = sum(lin(env, 0, 1.5), prod(lin(env, 1), lin(env, 2, -2.0)));
    e = sum(e, prod(prod(lin(env, 2), lin(env, 2)), lin(env, 3, 0.25)));
    e = sum(e, prod(prod(lin(env, 0), lin(env, 5)), lin(env, 3)));
    e.offset = -4.0;
    return e;
}

ConstraintCollection rich_constraints(const SharedEnvironment& env) {
    ConstraintCollection cs;
    // The three constraints differ in comparator and in the form of the left side: a linear sum, a
    // product and a single scaled variable. Only the product is given a name; the others pass
    // nullopt.
    insert_constraint(cs, new_constraint(sum(lin(env, 0), lin(env, 1)), Comparator::Le, std::nullopt, 1.0).unwrap()).unwrap();
    insert_constraint(cs, new_constraint(prod(lin(env, 2), lin(env, 3)), Comparator::Ge, std::string("prod"), -1.0).unwrap())
        .unwrap();
    insert_constraint(cs, new_constraint(lin(env, 5, 3.0), Comparator::Eq, std::nullopt, 2.0).unwrap()).unwrap();
    return cs;
}

// Writes three files per object: encode(false) as _plain, encode(true) as _zstd, and the payload
// as _raw. The payload is the bare message, so the caller must build it from the same object that
// encode captures.
template <class F>
void variants(const std::string& target, const std::string& name, F encode, const std::string& payload) {
    put(target, name + "_plain", encode(false));
    put(target, name + "_zstd", encode(true));
    put(target, name + "_raw", payload);
}

// A solution of every column kind with flags and timing (version 1), an empty
// one, and a version-0 message with flag rows, as the older writer laid them out.
void put_solution_seeds() {
    Solution s;
    // Each column holds nine values, one per sample, as do counts, obj_values and the rows of both
    // flag tables. Changing the number of samples means changing all of them and n_samples
    // together.
    s.samples.push_back(SampleColumn{0, std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 1, 0, 1}});
    s.samples.push_back(SampleColumn{1, std::vector<int8_t>{-1, 1, -1, 1, 1, 1, -1, -1, 1}});
    // 300 does not fit in eight bits, and the column also has negative values at both ends.
    s.samples.push_back(SampleColumn{2, std::vector<int64_t>{-1, 0, 300, 4, 5, 6, 7, 8, -9}});
    s.samples.push_back(SampleColumn{3, std::vector<double>{0.5, 0.0, -2.0, 1, 2, 3, 4, 5, 6}});
    s.counts = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.n_samples = 9;
    s.obj_values = std::vector<double>{0.5, 1.0, 2.0, 3, 4, 5, 6, 7, 8};
    s.raw_energies = s.obj_values;
    s.constraints = FlagTable::zeros(9, 2);
    // Rows are samples and columns are constraints. Column 1 stays false in every row, which
    // agrees with feasible being all false.
    for (uint64_t r = 0; r < 9; ++r) s.constraints->set(r, 0, true);
    s.variable_bounds = FlagTable::zeros(9, 4);
    // Columns 0 to 2 are set and column 3 is left false, so every row mixes both values.
    for (uint64_t r = 0; r < 9; ++r)
        for (uint64_t j = 0; j < 3; ++j) s.variable_bounds->set(r, j, true);
    s.feasible = std::vector<bool>(9, false);
    s.best_sample_idx = 1;
    s.timing = Timing{{1700000000, 123456789}, {1700000001, 5}, 0.25};
    s.variable_names = {"b", "s", "i", "r"};
    s.sense = Sense::Max;
    variants("solution", "rich", [&](bool z) { return encode_solution(s, z, 3).unwrap(); }, encode_solution_message(s));
    put("solution", "empty_plain", encode_solution(Solution{}, false, std::nullopt).unwrap());

    // Writes key, length, body. The length takes a single char, so bodies must stay short enough
    // for a one-byte length; the longest here is 106 bytes.
    auto field = [](std::string key, const std::string& body) { return key + static_cast<char>(body.size()) + body; };
    // Copies the double as it lies in memory, which gives little-endian bytes only on a
    // little-endian host.
    auto le = [](double d) {
        std::string out(8, '\0');
        std::memcpy(out.data(), &d, 8);
        return out;
    };
    // Wraps the values in two nested fields before adding the key. Two values become 4 bytes, then
    // 6, and 9 in all with a two-byte key and its length. One call makes one row.
    auto flags = [&](std::string key, std::string values) { return field(key, field("\x0A", field("\x0A", values))); };
    using namespace std::string_literals;
    // The s suffix is needed on literals that contain a zero byte; as plain C strings they would
    // be cut off at the first one and the lengths written by field would be wrong.
    const std::string v0 = "\x08\x02\x10\x02"s + field("\x1A", "\x00\x01"s) + field("\x22", "\x01\x00"s) +
                           field("\x2A", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x01"s) + field("\x42", "\x01\x01") +
                           field("\x4A", le(5.0) + le(3.0)) + field("\x52", "\x01\x01") + "\x68\x00"s +
                           field("\x72", "\x11" + le(2.0)) + field("\x7A", "x") + field("\x7A", "s") +
                           flags("\x82\x01", "\x01\x01") + flags("\x82\x01", "\x01\x00"s) + flags("\x8A\x01", "\x01") +
                           flags("\x8A\x01", "\x01");
    // The 104-byte message is wrapped twice, giving 106 and then 108 bytes. The raw seed below is
    // the same message without these two layers.
    put("solution", "v0_plain", field("\x12", field("\x12", v0)));
    put("solution", "v0_raw", v0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_root = argv[1];
    const SharedEnvironment& env = fuzz::target_environment();

    Expression obj = rich_objective(env);
    variants("expression", "rich", [&](bool z) { return encode_expression(obj, z, 3).unwrap(); },
             write_message(ExpressionMessage(obj)));
    // A single linear term, so this seed has no quadratic or higher-order part, unlike the rich
    // one.
    Expression small = lin(env, 1, 2.0);
    variants("expression", "linear", [&](bool z) { return encode_expression(small, z, 1).unwrap(); },
             write_message(ExpressionMessage(small)));

    ConstraintCollection cs = rich_constraints(env);
    variants("constraints", "rich", [&](bool z) { return encode_constraint_collection(cs, z, 3).unwrap(); },
             write_message(ConstraintsMessage(cs)));

    // Building the payload in its own statement ends the try_lock temporary before variants calls
    // encode_environment on the same environment.
    std::string target_payload = write_message(EnvironmentMessage(*env.try_lock()));
    variants("environment", "target", [&](bool z) { return encode_environment(env, z, 3).unwrap(); }, target_payload);
    SharedEnvironment bounds = new_environment();
    // x and y each give only one of their two bounds, on opposite sides, and g adds a ghost that
    // is given no bounds.
    add_variable(bounds, "x", Vtype::Integer, LazyBounds{Bound::of(2.0), Bound::none()}).unwrap();
    add_variable(bounds, "y", Vtype::Real, LazyBounds{Bound::none(), Bound::of(-1.5)}).unwrap();
    add_variable(bounds, "g", Vtype::Ghost, std::nullopt).unwrap();
    std::string bounds_payload = write_message(EnvironmentMessage(*bounds.try_lock()));
    variants("environment", "bounds", [&](bool z) { return encode_environment(bounds, z, 3).unwrap(); }, bounds_payload);

    Model m = new_model(std::string("rich"), 1);
    // The model gets its own copy of the environment, and this must happen before the objective is
    // cloned into it. The objective and all constraints have to share the model's environment, as
    // check_model requires.
    m.environment = deep_clone_environment(env);
    m.objective = clone_expression_into_environment(obj, m.environment);
    for (const auto& [key, c] : cs.entries()) {
        Constraint copy = clone_constraint(c);
        // Only the environment handle is changed, not the ids in the terms. This works because the
        // deep clone is expected to keep every variable in its slot, including the gap at id 4.
        copy.lhs.env = m.environment;
        insert_constraint(m.constraints, copy).unwrap();
    }
    const std::string model_payload = write_message(ModelMessage(m, *m.environment.try_lock()));
    variants("model", "rich", [&](bool z) { return encode_model(m, z, 3).unwrap(); }, model_payload);
    Model empty = new_model(std::nullopt, 0);
    put("model", "empty_plain", encode_model(empty, false, std::nullopt).unwrap());

    // Solutions carry their own variable names, so these seeds need none of the environments built
    // above.
    put_solution_seeds();
    return 0;
}
