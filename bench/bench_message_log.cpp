// Cost of one message_write fragment as the log grows: 200,000 fragments
// into a shown log, with refresh() after every third fragment (a command at
// "Show Commands": "Command sent:", the board, the letters, then the wait),
// once as the program runs without assistive technology and once with
// accessibility on (every insertion and cut of the view becomes a text
// event, as for a screen reader).
//
// Measured side by side, in rounds of 1,000 fragments, so that the load of
// a shared machine falls on all alike:
//   - the log: the fragments with their refreshes, the figure the goal is
//     about (a fragment with its share of the wait: formatting, the view's
//     insertion and repaint, the file, the event dispatch);
//   - the wait alone: the same refreshes with no text, the event loop's own
//     part of it, which the program pays whether or not it writes;
//   - a plain std::string: the same text appended with snprintf.
// Each figure is the mean over a block of 10,000 fragments, wall and CPU
// time: the view takes the text every 50 ms, so a block's total holds its
// insertions and repaints.
#include "ccd.h"
#include "message.h"

#include "message_view.h"
#include <QAccessible>
#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {
using clk = std::chrono::steady_clock;
constexpr int total = 200000;
constexpr int block = 10000;
constexpr int round_size = 1000;
constexpr int per_wait = 3;
constexpr double goal_ns = 10000;
constexpr double flat_goal = 1.5; // the last block against the first

struct cost {
    double wall, cpu; // ns a fragment
};

double cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

template <typename F> cost measure(F&& f) {
    const double c0 = cpu_ns();
    const auto t0 = clk::now();
    f();
    const auto t1 = clk::now();
    const double c1 = cpu_ns();
    return {std::chrono::duration<double, std::nano>(t1 - t0).count() / round_size,
            (c1 - c0) / round_size};
}

cost& operator+=(cost& a, cost b) {
    a.wall += b.wall;
    a.cpu += b.cpu;
    return a;
}

cost per_round(cost sum, int rounds) {
    return {sum.wall / rounds, sum.cpu / rounds};
}

struct block_figures {
    int fragments;
    cost log, wait, plain;
};

std::vector<block_figures> run(message_view& view, const std::string& logfile) {
    message_attach(&view, logfile);
    std::string plain;
    std::vector<block_figures> out;
    for (int done = 0; done < total;) {
        cost log{}, wait{}, str{};
        const int rounds = block / round_size;
        for (int r = 0; r < rounds; ++r, done += round_size) {
            log += measure([&] {
                for (int i = 0; i < round_size; ++i) {
                    message_write("Exposure %d: elapsed %d ms\n", done + i, i * 10);
                    if (i % per_wait == per_wait - 1) refresh();
                }
            });
            wait += measure([&] {
                for (int i = 0; i < round_size; ++i)
                    if (i % per_wait == per_wait - 1) refresh();
            });
            str += measure([&] {
                char buf[256];
                for (int i = 0; i < round_size; ++i) {
                    const int n = std::snprintf(buf, sizeof buf, "Exposure %d: elapsed %d ms\n",
                                                done + i, i * 10);
                    plain.append(buf, static_cast<size_t>(n));
                }
            });
        }
        out.push_back(
            {done, per_round(log, rounds), per_round(wait, rounds), per_round(str, rounds)});
    }
    message_flush();
    std::printf("  (%d lines in the view, %zu bytes written)\n", view.line_count() - 1,
                plain.size());
    message_attach(nullptr, "");
    return out;
}

bool report(const char* title, const std::vector<block_figures>& blocks) {
    std::printf("%s\n", title);
    std::printf("%-10s %17s %17s %17s %13s\n", "fragments", "log wall/CPU", "wait alone",
                "std::string", "log / goal");
    for (const block_figures& b : blocks)
        if (b.fragments == block || b.fragments % 50000 == 0)
            std::printf("%-10d %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %6.2f %6.2f\n", b.fragments,
                        b.log.wall, b.log.cpu, b.wait.wall, b.wait.cpu, b.plain.wall, b.plain.cpu,
                        b.log.wall / goal_ns, b.log.cpu / goal_ns);
    cost worst{}, all{}, wait{}, early{}, late{};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const block_figures& b = blocks[i];
        worst = {std::max(worst.wall, b.log.wall), std::max(worst.cpu, b.log.cpu)};
        all += b.log;
        wait += b.wait;
        // Flat: the last three blocks against the first three, so that one
        // block caught by a burst of load on the machine does not decide.
        if (i < 3) early += b.log;
        if (i + 3 >= blocks.size()) late += b.log;
    }
    const auto n = static_cast<double>(blocks.size());
    std::printf("a fragment's own part (log minus the wait alone, over the run): %.0f ns wall, "
                "%.0f ns CPU\n",
                (all.wall - wait.wall) / n, (all.cpu - wait.cpu) / n);
    std::printf("a fragment over the run: %.0f ns wall, %.0f ns CPU; ratio to the goal %.2f wall, "
                "%.2f CPU (goal <= 1)\n",
                all.wall / n, all.cpu / n, all.wall / n / goal_ns, all.cpu / n / goal_ns);
    std::printf("worst block: %.0f ns wall, %.0f ns CPU; ratio to the goal %.2f wall, %.2f CPU "
                "(a burst of load on a shared machine shows here first)\n",
                worst.wall, worst.cpu, worst.wall / goal_ns, worst.cpu / goal_ns);
    const double flat_wall = late.wall / early.wall, flat_cpu = late.cpu / early.cpu;
    std::printf("flat: the last 30,000 against the first 30,000: %.2f wall, %.2f CPU (goal <= "
                "%.1f)\n",
                flat_wall, flat_cpu, flat_goal);
    return all.wall / n <= goal_ns && worst.cpu <= goal_ns && flat_wall <= flat_goal &&
           flat_cpu <= flat_goal;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    message_view view;
    view.resize(500, 300);
    view.show();

    std::printf("goal: a fragment, with its share of the wait, <= %.0f ns, and flat from the first "
                "10,000 fragments "
                "to 200,000, the view keeping its newest %d lines; ns a fragment\n",
                goal_ns, view.max_lines());
    const auto quiet = run(view, dir.filePath("log").toStdString());
    bool met = report("without assistive technology:", quiet);
    QAccessible::setActive(true);
    const auto spoken = run(view, dir.filePath("log2").toStdString());
    met = report("with accessibility on:", spoken) && met;
    QAccessible::setActive(false);
    std::printf("%s\n", met ? "goals met" : "goals NOT met");
    return 0;
}
