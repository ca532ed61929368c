// indi_velkor_ccd as observers run it: a real indiserver on a free local
// port with the driver as its child, the simulated controller behind it on
// a fast clock, and clients built on the INDI client library.
#include <baseclient.h>
#include <basedevice.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <regex>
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

constexpr char DEVICE[] = "Velkor CCD";
// The controller clock runs this much faster: a 2 s exposure takes 0.1 s,
// a 60 s one about three seconds of countdown.
constexpr char SIM_SPEED[] = "20";

int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        return -1;
    }
    ::close(s);
    return ntohs(a.sin_port);
}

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

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// indiserver with the driver as its child, in a directory of its own (the
// driver's configuration goes to HOME/.indi there).
class indi_server {
  public:
    explicit indi_server(const std::map<std::string, std::string>& overrides) {
        char tmpl[] = "/tmp/velkor-indi-test.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        port_ = free_port();
        // Everything is prepared before fork: the client threads of this
        // process may hold locks the child would wait on.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env.erase("VELKOR_SIM_FAULTS");
        env.erase("VELKOR_TRACE");
        env["HOME"] = dir_;
        env["PATH"] = std::string(VELKOR_BUILD_DIR) + ":" + env["PATH"];
        env["VELKOR_SIM_SPEED"] = SIM_SPEED;
        for (const auto& [k, v] : overrides)
            env[k] = v;
        std::vector<std::string> strings;
        for (const auto& [k, v] : env)
            strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& kv : strings)
            envp.push_back(kv.data());
        envp.push_back(nullptr);
        std::string port = std::to_string(port_);
        // A local socket of its own: the default one is shared by every
        // server on the machine.
        std::vector<std::string> args = {
            "indiserver", "-p", port, "-u", dir_ + "/local", "-r", "0", "-v", "indi_velkor_ccd"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log = dir_ + "/server.log";
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            if (log_fd >= 0) ::dup2(log_fd, 2);
            ::execve("/usr/bin/indiserver", argv.data(), envp.data());
            ::_exit(127);
        }
        if (log_fd >= 0) ::close(log_fd);
        for (int i = 0; i < 100 && !port_open(port_); ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~indi_server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

// A client that keeps what the device tells: property states, numbers,
// switches, messages and the last image. Its accessors may be called from
// the predicates of wait_for, which hold the lock.
class client : public INDI::BaseClient {
  public:
    explicit client(int port) {
        setServer("localhost", static_cast<unsigned>(port));
        watchDevice(DEVICE);
    }
    ~client() override { disconnectServer(); }

    bool start() {
        if (!connectServer()) return false;
        setBLOBMode(B_ALSO, DEVICE, nullptr);
        return wait_for([&] {
            return states_.count("CONNECTION") > 0 && states_.count("VELKOR_CONTROLLER") > 0;
        });
    }

    template <class Pred> bool wait_for(Pred pred, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, pred);
    }
    bool wait_state(const std::string& prop, IPState s, std::chrono::seconds limit = 20s) {
        return wait_for([&] { return state_locked(prop) == s; }, limit);
    }
    IPState state(const std::string& prop) {
        std::lock_guard lock(mutex_);
        return state_locked(prop);
    }
    double number(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = numbers_.find(key);
        return it == numbers_.end() ? -1 : it->second;
    }
    bool on(const std::string& key) {
        std::lock_guard lock(mutex_);
        return switches_[key];
    }
    int images() {
        std::lock_guard lock(mutex_);
        return images_;
    }
    std::string image() {
        std::lock_guard lock(mutex_);
        return image_;
    }
    // Every message so far, one per line.
    std::string messages() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& m : messages_)
            all += m + "\n";
        return all;
    }
    bool wait_message(const std::string& part, std::chrono::seconds limit = 20s) {
        return wait_for(
            [&] {
                for (const auto& m : messages_)
                    if (m.find(part) != std::string::npos) return true;
                return false;
            },
            limit);
    }

    void set_text(const char* prop, const char* elem, const char* text) {
        sendNewText(DEVICE, prop, elem, text);
    }
    void set_number(const char* prop, const char* elem, double v) {
        sendNewNumber(DEVICE, prop, elem, v);
    }
    void press(const char* prop, const char* elem) { sendNewSwitch(DEVICE, prop, elem); }
    // One of many: the others go off in the same request.
    void choose(const char* prop, const char* elem) {
        INDI::PropertySwitch sp = getDevice(DEVICE).getSwitch(prop);
        if (!sp.isValid()) return;
        sp.reset();
        if (auto* w = sp.findWidgetByName(elem)) w->setState(ISS_ON);
        sendNewSwitch(sp);
    }

    void connect_sim() {
        set_text("VELKOR_CONTROLLER", "DEVICE", "sim:0");
        wait_for([&] { return texts_["VELKOR_CONTROLLER.DEVICE"] == "sim:0"; });
        connectDevice(DEVICE);
    }
    // The sample setup file's values (share/sim-1024.setup): reset, the
    // timing board's application 1, camera on, 1024 x 1024.
    void setup(int columns = 1024, int rows = 1024, int application = 1) {
        wait_for([&] { return states_.count("VELKOR_SETUP") > 0; });
        set_number("VELKOR_SETUP_VALUES", "APPLICATION", application);
        set_number("VELKOR_SETUP_VALUES", "COLUMNS", columns);
        set_number("VELKOR_SETUP_VALUES", "ROWS", rows);
        wait_for([&] { return numbers_["VELKOR_SETUP_VALUES.ROWS"] == rows; });
        press("VELKOR_SETUP", "RUN");
    }
    void expose(double seconds) { set_number("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", seconds); }

  protected:
    void newProperty(INDI::Property p) override { record(p); }
    void updateProperty(INDI::Property p) override { record(p); }
    void removeProperty(INDI::Property p) override {
        std::lock_guard lock(mutex_);
        const std::string name = p.getName();
        states_.erase(name);
        for (auto* m : {&numbers_})
            std::erase_if(*m, [&](const auto& kv) { return kv.first.rfind(name + ".", 0) == 0; });
        changed_.notify_all();
    }
    void newMessage(INDI::BaseDevice d, int id) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(d.messageQueue(static_cast<size_t>(id)));
        changed_.notify_all();
    }

  private:
    IPState state_locked(const std::string& prop) const {
        auto it = states_.find(prop);
        return it == states_.end() ? IPS_IDLE : it->second;
    }
    void record(INDI::Property p) {
        std::lock_guard lock(mutex_);
        const std::string name = p.getName();
        states_[name] = p.getState();
        if (auto* n = p.getNumber())
            for (int i = 0; i < n->count(); ++i)
                numbers_[name + "." + n->at(i)->getName()] = n->at(i)->getValue();
        if (auto* s = p.getSwitch())
            for (int i = 0; i < s->count(); ++i)
                switches_[name + "." + s->at(i)->getName()] = s->at(i)->getState() == ISS_ON;
        if (auto* t = p.getText())
            for (int i = 0; i < t->count(); ++i)
                texts_[name + "." + t->at(i)->getName()] =
                    t->at(i)->getText() ? t->at(i)->getText() : "";
        if (auto* b = p.getBLOB()) {
            for (int i = 0; i < b->count(); ++i) {
                auto* w = b->at(i);
                if (w->getSize() > 0 && w->getBlob()) {
                    image_.assign(static_cast<const char*>(w->getBlob()),
                                  static_cast<std::size_t>(w->getSize()));
                    format_ = w->getFormat();
                    ++images_;
                }
            }
        }
        changed_.notify_all();
    }

    std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, IPState> states_;
    std::map<std::string, double> numbers_;
    std::map<std::string, bool> switches_;
    std::map<std::string, std::string> texts_;
    std::vector<std::string> messages_;
    std::string image_, format_;
    int images_ = 0;
};

// The cards astropy reads (KEY -> value), with SHAPE and SUM of the pixels.
std::map<std::string, std::string> astropy_cards(const fs::path& file) {
    const std::string out = run("/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/fits/read_fits.py " +
                                file.string() + " 2>&1");
    std::map<std::string, std::string> cards;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) cards[line.substr(0, tab)] = line.substr(tab + 1);
    }
    if (cards.empty()) cards["ERROR"] = out;
    return cards;
}

class IndiDriver : public ::testing::Test {
  protected:
    void start(const std::map<std::string, std::string>& env = {}) {
        server = std::make_unique<indi_server>(env);
        ASSERT_GT(server->port(), 0);
        observer = std::make_unique<client>(server->port());
        ASSERT_TRUE(observer->start()) << "no driver on port " << server->port();
    }
    void connect_and_set_up(int columns = 1024, int rows = 1024) {
        observer->connect_sim();
        ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }))
            << observer->messages();
        observer->setup(columns, rows);
        ASSERT_TRUE(observer->wait_state("VELKOR_SETUP", IPS_OK)) << observer->messages();
    }
    // Takes an exposure and checks its FITS image with astropy.
    void expose_and_check(double seconds, int columns, int rows) {
        const int before = observer->images();
        observer->expose(seconds);
        ASSERT_TRUE(observer->wait_for([&] { return observer->images() > before; }, 60s))
            << observer->messages();
        EXPECT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK));
        const fs::path file = fs::path(server->dir()) / "image.fits";
        {
            std::ofstream out(file, std::ios::binary);
            const std::string bytes = observer->image();
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        auto cards = astropy_cards(file);
        ASSERT_EQ(cards.count("ERROR"), 0u) << cards["ERROR"];
        EXPECT_EQ(cards["NAXIS1"], std::to_string(columns));
        EXPECT_EQ(cards["NAXIS2"], std::to_string(rows));
        EXPECT_EQ(cards["SHAPE"], std::to_string(rows) + "x" + std::to_string(columns));
        EXPECT_EQ(cards["EXPTIME"], std::to_string(seconds).substr(0, 3));
        // The observation keywords of the program's own files: the first
        // pixel (the simulated board holds 1 and 1) and the UT at the start.
        EXPECT_EQ(cards["ISTART"], "1");
        EXPECT_EQ(cards["JSTART"], "1");
        EXPECT_TRUE(
            std::regex_match(cards["UTSTART"], std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
            << cards["UTSTART"];
        // The simulated sky: bias and more, never an empty frame.
        EXPECT_GT(std::stoll(cards["SUM"]), 100LL * columns * rows);
    }

    std::unique_ptr<indi_server> server;
    std::unique_ptr<client> observer;
};

TEST_F(IndiDriver, SetUpExposeAndReceiveTheFitsImageAsASecondClientSeesIt) {
    start();
    connect_and_set_up();
    EXPECT_EQ(observer->number("CCD_INFO.CCD_MAX_X"), 1024);
    EXPECT_EQ(observer->number("CCD_INFO.CCD_MAX_Y"), 1024);
    EXPECT_EQ(observer->number("CCD_FRAME.WIDTH"), 1024);
    EXPECT_TRUE(observer->wait_message("Camera on complete.")) << observer->messages();
    expose_and_check(2.0, 1024, 1024);

    // Another client on the same server sees the same device state.
    client second(server->port());
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(second.wait_for([&] { return second.on("CONNECTION.CONNECT"); }));
    EXPECT_TRUE(second.wait_for([&] { return second.number("CCD_INFO.CCD_MAX_X") == 1024; }));
    EXPECT_TRUE(second.wait_state("VELKOR_SETUP", IPS_OK));
    // Its arrival changes nothing for the first.
    EXPECT_NE(observer->state("VELKOR_CONTROLLER"), IPS_ALERT);

    // Disconnect and connect again. Each open brings up a fresh simulated
    // controller, so it is set up again, smaller.
    observer->disconnectDevice(DEVICE);
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.DISCONNECT"); }));
    EXPECT_TRUE(second.wait_for([&] { return second.on("CONNECTION.DISCONNECT"); }));
    observer->connectDevice(DEVICE);
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }));
    observer->setup(512, 256);
    EXPECT_TRUE(observer->wait_for([&] { return observer->number("CCD_INFO.CCD_MAX_X") == 512; }))
        << observer->messages();
    expose_and_check(2.0, 512, 256);
}

TEST_F(IndiDriver, AbortMidCountdownStopsTheControllerAndTheNextExposureWorks) {
    const std::string trace = "/tmp/velkor-indi-trace-" + std::to_string(::getpid());
    ::unlink(trace.c_str());
    start({{"VELKOR_TRACE", trace}});
    connect_and_set_up(256, 256);

    // Ten minutes of controller time, half a minute here: an abort that did
    // not answer would leave the property Busy past the wait below.
    observer->expose(600);
    ASSERT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_BUSY));
    // The countdown shows the time left.
    ASSERT_TRUE(observer->wait_for([&] {
        const double left = observer->number("CCD_EXPOSURE.CCD_EXPOSURE_VALUE");
        return left > 0 && left < 600;
    })) << observer->messages();

    // A second exposure is refused; the running one keeps its state.
    observer->expose(1);
    EXPECT_TRUE(observer->wait_message("An exposure is running")) << observer->messages();
    EXPECT_EQ(observer->state("CCD_EXPOSURE"), IPS_BUSY);

    observer->press("CCD_ABORT_EXPOSURE", "ABORT");
    ASSERT_TRUE(observer->wait_for(
        [&] {
            const IPState s = observer->state("CCD_EXPOSURE");
            return s == IPS_IDLE || s == IPS_ALERT;
        },
        10s));
    EXPECT_EQ(observer->images(), 0);
    // The controller got the abort (AEX, 0x414558) after the start (SEX).
    const std::string wire = slurp(trace);
    const auto sex = wire.find("534558");
    ASSERT_NE(sex, std::string::npos) << wire.substr(0, 2000);
    EXPECT_NE(wire.find("414558", sex), std::string::npos);

    expose_and_check(2.0, 256, 256);
    ::unlink(trace.c_str());
}

// A controller that fails: the property goes to Alert with the link's words.
struct fault_case {
    const char* faults;
    const char* property;
    const char* message;
};

TEST_F(IndiDriver, AFailingControllerTurnsThePropertyToAlert) {
    const fault_case cases[] = {
        {"fail-image", "CCD_EXPOSURE", "image read failed"},
        {"short-image", "CCD_EXPOSURE", "image read failed"},
        {"err-start", "CCD_EXPOSURE", "did not start the exposure"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.faults);
        start({{"VELKOR_SIM_FAULTS", c.faults}});
        connect_and_set_up(256, 256);
        observer->expose(2);
        EXPECT_TRUE(observer->wait_state(c.property, IPS_ALERT)) << observer->messages();
        EXPECT_TRUE(observer->wait_message(c.message)) << observer->messages();
        // The fault was one-off: the next exposure brings its image.
        expose_and_check(2.0, 256, 256);
        observer.reset();
        server.reset();
    }
}

TEST_F(IndiDriver, ASetupStepThatFailsIsAnAlertWithTheStepsOwnMessage) {
    start();
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }));
    // The controller knows applications 0 to 3 only.
    observer->setup(256, 256, 7);
    ASSERT_TRUE(observer->wait_state("VELKOR_SETUP", IPS_ALERT)) << observer->messages();
    EXPECT_TRUE(observer->wait_message("Timing Board can not be configured."));
}

TEST_F(IndiDriver, IndiGetpropListsTheDriversProperties) {
    start();
    connect_and_set_up(256, 256);
    const std::string out = run("indi_getprop -p " + std::to_string(server->port()) + " -t 3");
    for (const char* p :
         {"Velkor CCD.CONNECTION.CONNECT=On", "Velkor CCD.VELKOR_CONTROLLER.DEVICE=sim:0",
          "Velkor CCD.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=", "Velkor CCD.CCD_INFO.CCD_MAX_X=256",
          "Velkor CCD.VELKOR_DUAL_IMAGE.DUAL_ON=Off", "Velkor CCD.UPLOAD_MODE.UPLOAD_CLIENT="})
        EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
}

TEST_F(IndiDriver, DualImageSendsTheResetSignalDifference) {
    start();
    connect_and_set_up(256, 256);
    observer->choose("VELKOR_DUAL_IMAGE", "DUAL_ON");
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("VELKOR_DUAL_IMAGE.DUAL_ON"); }));
    const int before = observer->images();
    observer->expose(2);
    ASSERT_TRUE(observer->wait_for([&] { return observer->images() > before; }, 60s))
        << observer->messages();
    const fs::path file = fs::path(server->dir()) / "dual.fits";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string bytes = observer->image();
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto cards = astropy_cards(file);
    ASSERT_EQ(cards.count("ERROR"), 0u) << cards["ERROR"];
    EXPECT_EQ(cards["SHAPE"], "256x256");
    EXPECT_EQ(cards["DUALIMG"], "True");
    // The bias (about 1000 ADU) is gone: the mean is far below it.
    EXPECT_LT(std::stoll(cards["SUM"]), 500LL * 256 * 256);
    EXPECT_GT(std::stoll(cards["SUM"]), 0);
}

TEST_F(IndiDriver, LocalUploadSavesTheFitsFileOnTheDriversMachine) {
    start();
    connect_and_set_up(256, 128);
    const fs::path saved = fs::path(server->dir()) / "night";
    fs::create_directories(saved);
    observer->choose("UPLOAD_MODE", "UPLOAD_LOCAL");
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("UPLOAD_MODE.UPLOAD_LOCAL"); }));
    observer->set_text("UPLOAD_SETTINGS", "UPLOAD_DIR", saved.c_str());
    observer->expose(2);
    ASSERT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK)) << observer->messages();
    ASSERT_TRUE(observer->wait_for([&] { return fs::exists(saved) && !fs::is_empty(saved); }))
        << observer->messages();
    const fs::path file = fs::directory_iterator(saved)->path();
    auto cards = astropy_cards(file);
    ASSERT_EQ(cards.count("ERROR"), 0u) << cards["ERROR"];
    EXPECT_EQ(cards["SHAPE"], "128x256");
    EXPECT_EQ(observer->images(), 0); // nothing sent to the client
}

// While one driver owns the controller, a second program cannot open it.
TEST_F(IndiDriver, ASecondDriverCannotOpenTheControllerTheFirstOwns) {
    char locks[] = "/tmp/velkor-indi-locks.XXXXXX";
    ASSERT_NE(::mkdtemp(locks), nullptr);
    start({{"VELKOR_LOCK_DIR", locks}});
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }));

    indi_server other_server({{"VELKOR_LOCK_DIR", locks}});
    client other(other_server.port());
    ASSERT_TRUE(other.start());
    other.connect_sim();
    EXPECT_TRUE(other.wait_state("CONNECTION", IPS_ALERT)) << other.messages();
    EXPECT_TRUE(other.wait_message("is in use by another program")) << other.messages();
    EXPECT_FALSE(other.on("CONNECTION.CONNECT"));

    // Once the first lets go, the second gets it.
    observer->disconnectDevice(DEVICE);
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.DISCONNECT"); }));
    other.connectDevice(DEVICE);
    EXPECT_TRUE(other.wait_for([&] { return other.on("CONNECTION.CONNECT"); })) << other.messages();
    fs::remove_all(locks);
}

} // namespace
