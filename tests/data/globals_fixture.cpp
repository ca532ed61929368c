// A program with one mutable global of each kind scripts/check-globals must
// report, one it is told to allow, and constants it must pass over.
#include <cstdio>
#include <string>

int planted_counter = 1;                        // initialised: .data
long planted_zero;                              // .bss
int planted_allowed;                            // in the fixture's allow-list
thread_local int planted_depth;                 // .tbss
const char* const planted_table[] = {"a", "b"}; // relocated, then read-only

namespace {
int planted_hidden;
}

// A function-local static: its guard variable is the compiler's, the string
// is the program's.
const char* planted_cache(int n) {
    static std::string cache;
    cache = std::to_string(n);
    return cache.c_str();
}

int main(int argc, char**) {
    planted_counter += argc;
    planted_zero += argc;
    planted_allowed += argc;
    planted_depth += argc;
    planted_hidden += argc;
    std::printf("%d %ld %d %d %d %s %s\n", planted_counter, planted_zero, planted_allowed,
                planted_depth, planted_hidden, planted_table[argc % 2], planted_cache(argc));
    return 0;
}
