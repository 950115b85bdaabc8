/*
 * Runs the registered cases one after another, counts passes and failures, and returns 1 when at
 * least one failed. Registrars fill the list during static initialization, and a failed check ends
 * its own case but not the run.
 */
#include "check.hpp"

namespace mvtest {
std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}
}  // namespace mvtest

int main() {
    int passed = 0, failed = 0;
    for (const auto& c : mvtest::registry()) {
        try {
            c.fn();
            ++passed;
        } catch (const mvtest::Failure& f) {
            ++failed;
            std::cout << "FAILED " << c.name << "\n  " << f.what << "\n";
        } catch (const std::exception& e) {
            ++failed;
            std::cout << "FAILED " << c.name << "\n  unexpected exception: " << e.what() << "\n";
        }
    }
    std::cout << "core_tests: " << passed << " passed, " << failed << " failed\n";
    return failed ? 1 : 0;
}
