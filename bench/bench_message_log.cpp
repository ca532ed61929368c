// Cost of one message_write fragment as the log grows: 200,000 fragments
// into a shown log, with refresh() after every third fragment (a command at
// "Show Commands": "Command sent:", the board, the letters, then the wait),
// against appending the same text to a plain std::string.
#include "ccd.h"
#include "message.h"

#include "message_view.h"
#include <QApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace {
using clk = std::chrono::steady_clock;
constexpr int total = 200000;
constexpr int batch = 10000;
constexpr int per_wait = 3;

double ns_per(clk::duration d, int n) {
    return std::chrono::duration<double, std::nano>(d).count() / n;
}

double cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}
} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    message_view view;
    view.resize(500, 300);
    view.show();
    message_attach(&view, dir.filePath("log").toStdString());

    std::string plain;
    std::printf("goal: <= 10000 ns a fragment, flat from the first 10,000 to the last, the view\n"
                "keeping its newest 100,000 lines\n");
    std::printf("%-10s %12s %12s %14s %8s\n", "fragments", "log wall ns", "log CPU ns",
                "string ns/frag", "ratio");
    for (int done = 0; done < total; done += batch) {
        const double c0 = cpu_ns();
        auto t0 = clk::now();
        for (int i = 0; i < batch; ++i) {
            message_write("Exposure %d: elapsed %d ms\n", done + i, i * 10);
            if (i % per_wait == per_wait - 1) refresh();
        }
        auto t1 = clk::now();
        const double c1 = cpu_ns();
        char buf[256];
        for (int i = 0; i < batch; ++i) {
            int n =
                std::snprintf(buf, sizeof buf, "Exposure %d: elapsed %d ms\n", done + i, i * 10);
            plain.append(buf, static_cast<size_t>(n));
        }
        auto t2 = clk::now();
        if (done == 0 || done + batch >= total || done % 50000 == 0) {
            double log_ns = ns_per(t1 - t0, batch), str_ns = ns_per(t2 - t1, batch);
            std::printf("%-10d %12.0f %12.0f %14.0f %8.1f\n", done + batch, log_ns,
                        (c1 - c0) / batch, str_ns, log_ns / str_ns);
        }
    }
    message_flush();
    std::printf("log: %zu bytes, %d lines in the view\n", plain.size(), view.line_count() - 1);
    message_attach(nullptr, "");
    return 0;
}
