// Linked like the tools (static libstdc++ and libgcc, the wrapped glibc
// references): start-up, exceptions, call_once and random_device behave as
// in any program. Prints "FAIL: ..." for each fault; the last line, from a
// static destructor, says whether all passed.

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Exercises the C++ runtime from main(), one facility after another, once the start-up count has
// been checked. Faults go through fail(), which prints and counts instead of stopping, so later
// checks still run. The count sets the exit status and is read again after main() by the
// destructor of g_global.
int g_failures = 0;
// Zero before any start-up code runs, so both increments count, whichever comes first.
int g_constructors = 0;

void fail(const std::string &what) {
    std::printf("FAIL: %s\n", what.c_str());
    ++g_failures;
}

__attribute__((constructor)) void count_c_constructor() { ++g_constructors; }

struct Global {
    Global() { ++g_constructors; }
    ~Global() {
        std::printf("glibc compat: %s, destructors ran\n", g_failures == 0 ? "all passed" : "FAILED");
        std::fflush(stdout);
    }
} g_global;

// Kept out of line so that the exception has to unwind through a real call. The throw comes at
// depth 0, hence the text "deep 0".
[[gnu::noinline]] void throw_deep(int depth) {
    if (depth == 0) throw std::runtime_error("deep " + std::to_string(depth));
    throw_deep(depth - 1);
}

void check_exceptions() {
    try {
        throw_deep(5);
        fail("no exception");
    } catch (const std::runtime_error &e) {
        if (std::string(e.what()) != "deep 0") fail(std::string("caught ") + e.what());
    }
    std::exception_ptr saved;
    try {
        throw std::out_of_range("saved");
    } catch (...) {
        saved = std::current_exception();
    }
    try {
        // The saved pointer keeps the exception alive after its handler has ended; the empty
        // handler below is the passing case.
        std::rethrow_exception(saved);
    } catch (const std::out_of_range &) {
    } catch (...) {
        fail("rethrown exception lost its type");
    }
}

void check_call_once() {
    // Static, so it stays used up: a second call of this function would count 0 and fail.
    static std::once_flag flag;
    int calls = 0;
    for (int i = 0; i < 3; ++i) std::call_once(flag, [&] { ++calls; });
    if (calls != 1) fail("call_once ran " + std::to_string(calls) + " times");
}

void check_shared_counts() {
    auto p = std::make_shared<int>(7);
    {
        auto q = p;
        if (p.use_count() != 2) fail("use_count with a copy " + std::to_string(p.use_count()));
    }
    if (p.use_count() != 1) fail("use_count after the copy " + std::to_string(p.use_count()));
}

void check_random(const char *token) {
    try {
        std::random_device rd(token);
        const unsigned first = rd();
        bool differs = false;
        // Two random draws may be equal by chance, so only 17 equal values in a row count as a
        // fault.
        for (int i = 0; i < 16 && !differs; ++i) differs = rd() != first;
        if (!differs) fail(std::string("random_device(") + token + ") repeats one value");
    } catch (const std::exception &e) {
        fail(std::string("random_device(") + token + "): " + e.what());
    }
}

} // namespace

int main() {
    if (g_constructors != 2) fail("constructors ran " + std::to_string(g_constructors) + " times, not 2");
    check_exceptions();
    check_call_once();
    check_shared_counts();
    check_random("getentropy");
    check_random("arc4random");
    return g_failures == 0 ? 0 : 1;
}
