// Constraint-collection holders: copies and equalities.
#include "core/model/model_view.hpp"

#include "utils/errors.hpp"

namespace mv {

std::vector<std::pair<std::string, Constraint>> collect_constraint_items(const ConstraintCollectionHolder& h) {
    return read_view(h, [](const ConstraintCollection& cs) { return clone_constraint_entries(cs); });
}

ConstraintCollection clone_constraint_collection(const ConstraintCollectionHolder& h) {
    return clone_view(h);
}

Result<void> check_view_accepts(const ConstraintCollectionHolder& h, const SharedEnvironment& constraint_env) {
    const SharedModel* m = viewed_model(h);
    if (!m) return {};
    // The environment handle is copied out, and the read guard, a temporary, ends with this
    // statement, so the comparison below runs with the model unlocked.
    SharedEnvironment env = m->lock_read()->environment;
    if (!same_env_id(env, constraint_env)) return err::variables_from_different_envs();
    return {};
}

namespace {

template <class Eq>
bool holders_equal(const ConstraintCollectionHolder& a, const ConstraintCollectionHolder& b, Eq eq) {
    const SharedModel* va = viewed_model(a);
    const SharedModel* vb = viewed_model(b);
    // Returning here skips eq altogether. read_view_pair would also lock a shared model only once,
    // but it would still run the full comparison.
    if (va && vb && va->same(*vb)) return true;
    return read_view_pair(a, b, eq);
}

}  // namespace

bool holders_maps_equal(const ConstraintCollectionHolder& a, const ConstraintCollectionHolder& b) {
    return holders_equal(a, b, constraint_maps_equal);
}

bool holders_collections_equal(const ConstraintCollectionHolder& a, const ConstraintCollectionHolder& b) {
    // constraint_collections_equal is also called with a memo as third argument, so its bare name
    // would not serve as a two-argument callable; the lambda fixes the form.
    return holders_equal(a, b, [](const ConstraintCollection& x, const ConstraintCollection& y) {
        return constraint_collections_equal(x, y);
    });
}

}  // namespace mv
