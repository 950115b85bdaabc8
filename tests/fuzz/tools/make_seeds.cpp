// Writes the seed corpora of the decode targets: encodings of small objects
// made by the core, compressed and not, with and without envelopes.
// Usage: make_seeds <corpus dir>
#include <filesystem>
#include <fstream>

#include "../decode_env.hpp"
#include "core/model/model.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/constraint.hpp"
#include "serialization/versions/v0/environment.hpp"
#include "serialization/versions/v0/expression.hpp"
#include "serialization/versions/v0/model.hpp"

using namespace mv;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(g_root / target);
    std::ofstream(g_root / target / name, std::ios::binary) << bytes;
}

Expression lin(const SharedEnvironment& env, VarId id, double c = 1.0) { return expression_from_variable(env, id, c); }
Expression prod(const Expression& a, const Expression& b) { return multiply_expressions(a, b).unwrap(); }
Expression sum(Expression a, const Expression& b) {
    add_assign_expression(a, b).unwrap();
    return a;
}

// b s i r (gone) j: the ids of fuzz::target_environment().
Expression rich_objective(const SharedEnvironment& env) {
    Expression e = sum(lin(env, 0, 1.5), prod(lin(env, 1), lin(env, 2, -2.0)));
    e = sum(e, prod(prod(lin(env, 2), lin(env, 2)), lin(env, 3, 0.25)));
    e = sum(e, prod(prod(lin(env, 0), lin(env, 5)), lin(env, 3)));
    e.offset = -4.0;
    return e;
}

ConstraintCollection rich_constraints(const SharedEnvironment& env) {
    ConstraintCollection cs;
    insert_constraint(cs, new_constraint(sum(lin(env, 0), lin(env, 1)), Comparator::Le, std::nullopt, 1.0).unwrap()).unwrap();
    insert_constraint(cs, new_constraint(prod(lin(env, 2), lin(env, 3)), Comparator::Ge, std::string("prod"), -1.0).unwrap())
        .unwrap();
    insert_constraint(cs, new_constraint(lin(env, 5, 3.0), Comparator::Eq, std::nullopt, 2.0).unwrap()).unwrap();
    return cs;
}

template <class F>
void variants(const std::string& target, const std::string& name, F encode, const std::string& payload) {
    put(target, name + "_plain", encode(false));
    put(target, name + "_zstd", encode(true));
    put(target, name + "_raw", payload);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_root = argv[1];
    const SharedEnvironment& env = fuzz::target_environment();

    Expression obj = rich_objective(env);
    variants("expression", "rich", [&](bool z) { return encode_expression(obj, z, 3).unwrap(); },
             encode_expression_message(obj));
    Expression small = lin(env, 1, 2.0);
    variants("expression", "linear", [&](bool z) { return encode_expression(small, z, 1).unwrap(); },
             encode_expression_message(small));

    ConstraintCollection cs = rich_constraints(env);
    variants("constraints", "rich", [&](bool z) { return encode_constraint_collection(cs, z, 3).unwrap(); },
             encode_constraints_message(cs));

    std::string target_payload = encode_environment_message(*env.try_lock());
    variants("environment", "target", [&](bool z) { return encode_environment(env, z, 3).unwrap(); }, target_payload);
    SharedEnvironment bounds = new_environment();
    add_variable(bounds, "x", Vtype::Integer, LazyBounds{Bound::of(2.0), Bound::none()}).unwrap();
    add_variable(bounds, "y", Vtype::Real, LazyBounds{Bound::none(), Bound::of(-1.5)}).unwrap();
    add_variable(bounds, "g", Vtype::Ghost, std::nullopt).unwrap();
    std::string bounds_payload = encode_environment_message(*bounds.try_lock());
    variants("environment", "bounds", [&](bool z) { return encode_environment(bounds, z, 3).unwrap(); }, bounds_payload);

    Model m = new_model(std::string("rich"), 1);
    m.environment = deep_clone_environment(env);
    m.objective = clone_expression_into_environment(obj, m.environment);
    for (const auto& [key, c] : cs.entries()) {
        Constraint copy = clone_constraint(c);
        copy.lhs.env = m.environment;
        insert_constraint(m.constraints, copy).unwrap();
    }
    variants("model", "rich", [&](bool z) { return encode_model(m, z, 3).unwrap(); },
             write_message(model_to_message(m).unwrap()));
    Model empty = new_model(std::nullopt, 0);
    put("model", "empty_plain", encode_model(empty, false, std::nullopt).unwrap());
    return 0;
}
