// What every bench prints: one line per figure, the work measured beside
// its anchor in the same run (repetitions interleaved, medians), as a ratio
// in wall time and in CPU time, with the goal and whether it was met.
//
//   P1 atomic save 3200x1600: wall 1.03x (goal <= 1.05x), cpu 1.01x
//      [anchor wall 41.2 ms cpu 9.8 ms, measured wall 42.4 ms cpu 9.9 ms]
//
// CPU time is the process's (every thread of it), plus what its waited-for
// children used, plus any other process the caller adds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <type_traits>
#include <vector>

namespace bench {

// A point in time: wall (monotonic) and CPU, in ms.
struct stamp {
    double wall_ms = 0;
    double cpu_ms = 0;
};

inline double clock_ms(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU of the children this process has waited for.
inline double children_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

inline stamp now() {
    return {clock_ms(CLOCK_MONOTONIC), clock_ms(CLOCK_PROCESS_CPUTIME_ID) + children_cpu_ms()};
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The times of one kind of run, one entry per repetition.
struct series {
    std::vector<double> wall, cpu;
    void add(double wall_ms, double cpu_ms) {
        wall.push_back(wall_ms);
        cpu.push_back(cpu_ms);
    }
    void add_since(const stamp& begin, double extra_cpu_ms = 0) {
        const stamp end = now();
        add(end.wall_ms - begin.wall_ms, end.cpu_ms - begin.cpu_ms + extra_cpu_ms);
    }
    double wall_median() const { return median(wall); }
    double cpu_median() const { return median(cpu); }
    bool empty() const { return wall.empty(); }
};

// Times one call of `work` into `into`; returns what `work` returned.
template <class Work> auto timed(series& into, Work&& work) {
    const stamp begin = now();
    if constexpr (std::is_void_v<decltype(work())>) {
        work();
        into.add_since(begin);
    } else {
        auto result = work();
        into.add_since(begin);
        return result;
    }
}

// Which of the two ratios the goal binds.
enum class goal_on { wall, wall_and_cpu };

inline std::string duration(double ms) {
    char text[32];
    if (ms >= 1.0)
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    else
        std::snprintf(text, sizeof text, "%.2f us", ms * 1e3);
    return text;
}

// Prints the figure's line; true when the goal was met.
inline bool print_figure(const std::string& what, const series& measured, const series& anchor,
                         double goal, goal_on on = goal_on::wall) {
    if (measured.empty() || anchor.empty() || anchor.wall_median() <= 0) {
        std::printf("%s: MISSED (no measurement)\n", what.c_str());
        std::fflush(stdout);
        return false;
    }
    const double aw = anchor.wall_median(), ac = anchor.cpu_median();
    const double mw = measured.wall_median(), mc = measured.cpu_median();
    const double wall = mw / aw;
    // A CPU time too small for the clock to tell is no ratio.
    const double cpu = ac > 0 ? mc / ac : 0;
    const bool met = wall <= goal && (on == goal_on::wall || (ac > 0 && cpu <= goal));
    char cpu_text[32];
    if (ac > 0)
        std::snprintf(cpu_text, sizeof cpu_text, "%.2fx", cpu);
    else
        std::snprintf(cpu_text, sizeof cpu_text, "n/a");
    if (on == goal_on::wall)
        std::printf("%s: wall %.2fx (goal <= %gx), cpu %s", what.c_str(), wall, goal, cpu_text);
    else
        std::printf("%s: wall %.2fx, cpu %s (goal <= %gx, both)", what.c_str(), wall, cpu_text,
                    goal);
    std::printf("%s  [anchor wall %s cpu %s, measured wall %s cpu %s; medians of %zu]\n",
                met ? "" : "  MISSED", duration(aw).c_str(), duration(ac).c_str(),
                duration(mw).c_str(), duration(mc).c_str(),
                std::min(measured.wall.size(), anchor.wall.size()));
    std::fflush(stdout);
    return met;
}

// The line of a figure that could not be measured here.
inline void print_skipped(const std::string& what, const std::string& why) {
    std::printf("%s: skipped (%s)\n", what.c_str(), why.c_str());
    std::fflush(stdout);
}

} // namespace bench
