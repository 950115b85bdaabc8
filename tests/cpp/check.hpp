// A small test harness for the core's C++ tests.
#pragma once

#include "core/environment/variable_name.hpp"

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace mv {
// Lets CHECK_EQ print a VariableName, since check_eq streams both sides into its message.
inline std::ostream& operator<<(std::ostream& os, const VariableName& n) { return os << n.view(); }
}  // namespace mv

namespace mvtest {

struct Case {
    const char* name;
    void (*fn)();
};
// The list is a static inside the function, built at the first call, so a registrar in another
// source file can add to it before main whatever the order of initialization.
std::vector<Case>& registry();
struct Registrar {
    // Keeps the pointer and not the text, so name must outlive the run, as a string literal does.
    Registrar(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};
struct Failure {
    std::string what;
};

template <class A, class B>
void check_eq(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line) {
    // Needs == alone, and a NaN on either side fails even against itself.
    if (!(a == b)) {
        std::ostringstream os;
        os << file << ":" << line << ": CHECK_EQ(" << ea << ", " << eb << ") failed\n  left:  " << a << "\n  right: " << b;
        throw Failure{os.str()};
    }
}

}  // namespace mvtest

// The second level lets __LINE__ expand before the pasting; with one level the name would contain
// the word __LINE__ itself.
#define MV_CAT2(a, b) a##b
#define MV_CAT(a, b) MV_CAT2(a, b)
#define TEST_CASE(name)                                                        \
    static void MV_CAT(test_fn_, __LINE__)();                                  \
    static mvtest::Registrar MV_CAT(test_reg_, __LINE__)(name, &MV_CAT(test_fn_, __LINE__)); \
    static void MV_CAT(test_fn_, __LINE__)()
#define CHECK(cond)                                                                                         \
    do {                                                                                                    \
        if (!(cond)) throw mvtest::Failure{std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": CHECK(" #cond ") failed"}; \
    } while (0)
#define CHECK_EQ(a, b) mvtest::check_eq((a), (b), #a, #b, __FILE__, __LINE__)
