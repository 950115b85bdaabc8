/*
 * Builds the sample-free Solution that translators fill; columns and names come from the same
 * environment, so both describe the same live variables.
 */
#include "translator/solution/frame.hpp"

namespace mv::translate {

Solution empty_solution_for(const SharedEnvironment& env, size_t capacity, const std::optional<Timing>& timing,
                            Sense sense) {
    Solution s;
    create_columns_from_environment(s, env, capacity);
    s.variable_names = live_variable_names(env);
    s.timing = timing;
    s.sense = sense;
    return s;
}

}  // namespace mv::translate
