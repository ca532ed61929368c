// A 0.1 s exposure of 1024 x 1024 through INDI, from the request to the
// image received by a client, with indi_velkor_ccd (the simulated
// controller at its own speed) against INDI's own simulated camera on the
// same indiserver; the two take turns, each first every other round. CPU:
// this client, indiserver and the driver that takes the exposure.
// No Qt, and none of the project's headers: the INDI library has a dsp.h
// of its own.
#include "figures.h"

#include <baseclient.h>
#include <basedevice.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char VELKOR[] = "Velkor CCD";
constexpr char SIMULATOR[] = "CCD Simulator";
// Both cameras are set to this square, so each exposure carries 1024 x 1024 pixels on either side
// of the ratio.
constexpr int SIDE = 1024;
// An odd count makes each median a time that was really measured, here the sixth of eleven once
// sorted. Velkor goes first in the six even rounds, the simulator in the five odd ones.
constexpr int ROUNDS = 11;

// The address is zeroed, so bind asks for port 0 and the kernel picks an unused one, which
// getsockname reads back. The socket is closed again so that indiserver can bind the same number.
// Returns -1 when either call fails.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    return ok ? ntohs(a.sin_port) : -1;
}

// Tests for a listener by connecting and hanging up at once. It serves both as the poll while
// indiserver starts and as the final check in main.
bool port_open(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// /proc/PID/stat after the command's name: state, ppid, ... utime, stime.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command's name stands in parentheses and may itself hold spaces or parentheses, so the
    // split starts after the last one. Skipping two characters drops the parenthesis and the
    // space, which puts the state at index 0, the parent's PID at 1, utime at 11 and stime at 12.
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return {};
    std::istringstream fields(stat.substr(close_paren + 2));
    return {std::istream_iterator<std::string>(fields), {}};
}

// User plus system time of a running process, turned from clock ticks into ms: at 100 ticks a
// second, 7 + 3 ticks give 100 ms, and one tick is the finest step it can show. A process whose
// stat cannot be read counts as 0.
double cpu_ms_of(pid_t pid) {
    const auto f = stat_fields(pid);
    if (f.size() < 13) return 0;
    return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) * 1e3 /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The child of `parent` whose command line names `program`.
pid_t child_running(pid_t parent, const std::string& program) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries of /proc whose names are all digits; the others are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        const auto f = stat_fields(pid);
        if (f.size() < 2 || std::atol(f[1].c_str()) != parent) continue;
        std::ifstream cmd(entry.path() / "cmdline");
        // The arguments in cmdline are separated by NUL bytes. Reading it by iterators into a
        // std::string keeps them, so the search also reaches the arguments after the first.
        std::string line((std::istreambuf_iterator<char>(cmd)), {});
        if (line.find(program) != std::string::npos) return pid;
    }
    return -1;
}

// indiserver on a private port and local socket, both drivers its
// children, in a directory of its own; stopped by its PID.
class server {
  public:
    server(const std::string& build_dir) {
        char tmpl[] = "/tmp/velkor-bench-indi.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        port_ = free_port();
        // The build directory comes first in PATH, so indiserver starts the indi_velkor_ccd built
        // there ahead of an installed one.
        const std::string path = build_dir + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin");
        const std::string port = std::to_string(port_), local = dir_ + "/local";
        // Close-on-exec keeps this descriptor out of indiserver. The copy that dup2 makes as
        // stderr does not inherit the flag, so the log stays open there.
        const int log =
            ::open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            // With HOME in the temporary directory, driver settings saved by the user do not enter
            // the run, and those saved here go away with the directory.
            setenv("HOME", dir_.c_str(), 1);
            setenv("PATH", path.c_str(), 1);
            setenv("VELKOR_SIM_SPEED", "1", 1);
            unsetenv("VELKOR_SIM_FAULTS");
            unsetenv("VELKOR_TRACE");
            // The child leaves by _exit, so it does not run the parent's exit handlers or flush
            // its copied stdio buffers.
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            if (log >= 0) ::dup2(log, 2);
            ::execlp("indiserver", "indiserver", "-p", port.c_str(), "-u", local.c_str(), "-r", "0",
                     "indi_velkor_ccd", "indi_simulator_ccd", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (log >= 0) ::close(log);
        // Waits up to 400 x 50 ms, about 20 s, and then goes on either way; main tests the port
        // again to learn whether the server came up.
        for (int i = 0; i < 400 && !port_open(port_); ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~server() {
        // The guard matters after a failed fork: kill with PID -1 would signal every process the
        // user may signal. Waiting for the server comes before its directory is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

// Keeps the property states and numbers of both devices and counts the
// images each has sent.
class client : public INDI::BaseClient {
  public:
    explicit client(int port) { setServer("localhost", static_cast<unsigned>(port)); }
    ~client() override { disconnectServer(); }

    // The predicate runs with the mutex held, at the start and after each notification. Returns
    // its last value, so false means that the limit passed with the condition still unmet.
    template <class Pred> bool wait_for(Pred pred, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, pred);
    }
    bool has(const std::string& key) {
        std::lock_guard lock(mutex_);
        return states_.count(key) > 0;
    }
    // An unknown property reads as idle, so a caller that tests for "not busy" must first make
    // sure with has() that the property exists.
    IPState state(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = states_.find(key);
        return it == states_.end() ? IPS_IDLE : it->second;
    }
    // Keys have the form "CCD Simulator/CCD_FRAME.WIDTH". A number not yet received reads as -1,
    // which cannot be mistaken for the wanted size.
    double number(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = numbers_.find(key);
        return it == numbers_.end() ? -1 : it->second;
    }
    int images(const std::string& device) {
        std::lock_guard lock(mutex_);
        return images_[device];
    }
    std::size_t last_size(const std::string& device) {
        std::lock_guard lock(mutex_);
        return sizes_[device];
    }

  protected:
    void newProperty(INDI::Property p) override { record(p); }
    void updateProperty(INDI::Property p) override { record(p); }

  private:
    // Runs on the INDI client's listening thread while main waits in wait_for, so the maps are
    // touched under the mutex and each change wakes the waiter.
    void record(INDI::Property p) {
        std::lock_guard lock(mutex_);
        const std::string key = std::string(p.getDeviceName()) + "/" + p.getName();
        states_[key] = p.getState();
        if (auto* n = p.getNumber())
            for (int i = 0; i < n->count(); ++i)
                numbers_[key + "." + n->at(i)->getName()] = n->at(i)->getValue();
        // A BLOB property is announced before it holds data; the size and pointer checks keep that
        // announcement from counting as an image.
        if (auto* b = p.getBLOB())
            for (int i = 0; i < b->count(); ++i)
                if (b->at(i)->getSize() > 0 && b->at(i)->getBlob()) {
                    ++images_[p.getDeviceName()];
                    sizes_[p.getDeviceName()] = static_cast<std::size_t>(b->at(i)->getSize());
                }
        changed_.notify_all();
    }

    // Recursive because predicates run inside wait_for call has(), state() and the like, which
    // lock it again on the same thread. That in turn needs condition_variable_any, as the plain
    // condition_variable works with std::mutex alone.
    std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, IPState> states_;
    std::map<std::string, double> numbers_;
    std::map<std::string, int> images_;
    std::map<std::string, std::size_t> sizes_;
};

// Each step waits for the property that the next one uses. The device is named before the
// connection is asked for, and RUN is sent once the driver has reported both dimensions back.
bool connect_velkor(client& c) {
    if (!c.wait_for([&] { return c.has(std::string(VELKOR) + "/VELKOR_CONTROLLER"); }))
        return false;
    c.sendNewText(VELKOR, "VELKOR_CONTROLLER", "DEVICE", "sim:0");
    c.connectDevice(VELKOR);
    const std::string setup = std::string(VELKOR) + "/VELKOR_SETUP";
    if (!c.wait_for([&] { return c.has(setup) && c.state(setup) != IPS_BUSY; })) return false;
    const std::string values = std::string(VELKOR) + "/VELKOR_SETUP_VALUES";
    c.sendNewNumber(VELKOR, "VELKOR_SETUP_VALUES", "APPLICATION", 1);
    c.sendNewNumber(VELKOR, "VELKOR_SETUP_VALUES", "COLUMNS", SIDE);
    c.sendNewNumber(VELKOR, "VELKOR_SETUP_VALUES", "ROWS", SIDE);
    if (!c.wait_for([&] {
            return c.number(values + ".COLUMNS") == SIDE && c.number(values + ".ROWS") == SIDE;
        }))
        return false;
    c.sendNewSwitch(VELKOR, "VELKOR_SETUP", "RUN");
    // Busy, then done (the state may pass Busy between two looks).
    c.wait_for([&] { return c.state(setup) == IPS_BUSY; }, 5s);
    // Looking for Busy first keeps an OK left from before the request from passing as the result.
    // If Busy is not seen within 5 s, the wait for OK decides alone.
    return c.wait_for([&] { return c.state(setup) == IPS_OK; });
}

bool connect_simulator(client& c) {
    const std::string connection = std::string(SIMULATOR) + "/CONNECTION";
    if (!c.wait_for([&] { return c.has(connection); })) return false;
    c.connectDevice(SIMULATOR);
    const std::string settings = std::string(SIMULATOR) + "/SIMULATOR_SETTINGS";
    if (!c.wait_for([&] { return c.has(settings); })) return false;
    // The whole property is fetched and sent back with two values changed, so the simulator's
    // other settings keep what they had.
    INDI::PropertyNumber sp = c.getDevice(SIMULATOR).getNumber("SIMULATOR_SETTINGS");
    if (!sp.isValid()) return false;
    if (auto* w = sp.findWidgetByName("SIM_XRES")) w->setValue(SIDE);
    if (auto* w = sp.findWidgetByName("SIM_YRES")) w->setValue(SIDE);
    c.sendNewNumber(sp);
    const std::string frame = std::string(SIMULATOR) + "/CCD_FRAME";
    return c.wait_for(
        [&] { return c.number(frame + ".WIDTH") == SIDE && c.number(frame + ".HEIGHT") == SIDE; });
}

} // namespace

int main(int argc, char** argv) {
    const char* what =
        "P9 INDI 0.1 s exposure 1024x1024 to the BLOB received vs indi_simulator_ccd";
    if (std::system("command -v indiserver >/dev/null 2>&1 && command -v indi_simulator_ccd "
                    ">/dev/null 2>&1") != 0) {
        bench::print_skipped(what, "indiserver or indi_simulator_ccd is not installed");
        return 0;
    }
    const std::string build_dir = argc > 1 ? argv[1] : VELKOR_BUILD_DIR;
    server srv(build_dir);
    if (!port_open(srv.port())) {
        std::printf("%s: indiserver did not start: no figure\n", what);
        return 1;
    }
    // Declared after the server and so destroyed before it: the client disconnects while
    // indiserver still runs.
    client c(srv.port());
    if (!c.connectServer()) {
        std::printf("%s: no connection to indiserver: no figure\n", what);
        return 1;
    }
    // INDI sends no BLOBs until a client asks for them. B_ALSO brings them along with the other
    // messages, which the state and number waits still need.
    c.setBLOBMode(B_ALSO, VELKOR, nullptr);
    c.setBLOBMode(B_ALSO, SIMULATOR, nullptr);
    if (!connect_velkor(c) || !connect_simulator(c)) {
        std::printf("%s: a camera did not connect or set up: no figure\n", what);
        return 1;
    }
    const pid_t velkor = child_running(srv.pid(), "indi_velkor_ccd");
    const pid_t simulator = child_running(srv.pid(), "indi_simulator_ccd");

    bench::series ours, theirs;
    bool ok = true;
    const auto expose = [&](const char* device, pid_t driver, bench::series* into) {
        // The count is taken before the request, so an image that arrives at once is still seen as
        // new.
        const int before = c.images(device);
        // bench::now() covers this process and children already waited for. The server and the
        // driver are still running, so their CPU is read from /proc, outside the timed span, and
        // added as a difference.
        const double others = cpu_ms_of(srv.pid()) + cpu_ms_of(driver);
        const bench::stamp begin = bench::now();
        c.sendNewNumber(device, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0.1);
        const bool got = c.wait_for([&] { return c.images(device) > before; }, 60s);
        const bench::stamp end = bench::now();
        const double extra = cpu_ms_of(srv.pid()) + cpu_ms_of(driver) - others;
        if (into) into->add(end.wall_ms - begin.wall_ms, end.cpu_ms - begin.cpu_ms + extra);
        // The device is done with it before the next request.
        const std::string exposure = std::string(device) + "/CCD_EXPOSURE";
        c.wait_for([&] { return c.state(exposure) != IPS_BUSY; }, 10s);
        return got;
    };
    // One of each unmeasured: first images, pages and buffers.
    ok = expose(VELKOR, velkor, nullptr) && expose(SIMULATOR, simulator, nullptr);
    for (int round = 0; round < ROUNDS && ok; ++round) {
        // The exposure stands before "&& ok", so it runs regardless and an earlier failure is
        // still remembered.
        const auto theirs_one = [&] { ok = expose(SIMULATOR, simulator, &theirs) && ok; };
        if (round % 2) theirs_one();
        ok = expose(VELKOR, velkor, &ours) && ok;
        if (round % 2 == 0) theirs_one();
    }
    if (!ok) {
        std::printf("%s: an image did not arrive within 60 s: no figure\n", what);
        return 1;
    }
    std::printf("(images: %zu bytes from %s, %zu bytes from %s)\n", c.last_size(VELKOR), VELKOR,
                c.last_size(SIMULATOR), SIMULATOR);
    // The goal binds the wall ratio, with CPU printed beside it. Both times include the 100 ms
    // exposure itself: against an anchor of 200 ms, the goal is met at 140 ms or less.
    bench::print_figure(what, ours, theirs, 0.7);
    return 0;
}
