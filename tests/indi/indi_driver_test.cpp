// indi_velkor_ccd as observers run it: a real indiserver on a free local
// port with the driver as its child, the simulated controller behind it on
// a fast clock, and clients built on the INDI client library.
#include <baseclient.h>
#include <basedevice.h>
#include <lilxml.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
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
constexpr char DRIVER[] = "indi_velkor_ccd";
// The catalog's second entry: the simulated camera, no configuration needed.
constexpr char SIM_DEVICE[] = "Velkor CCD Simulator";
constexpr char SIM_DRIVER[] = "indi_velkor_ccd_sim";
// The controller clock runs this much faster: a 2 s exposure takes 0.1 s,
// a 60 s one about three seconds of countdown.
constexpr char SIM_SPEED[] = "20";
// How long a test waits for what must come: only a fault reaches it, not a
// loaded machine under the sanitizers.
constexpr std::chrono::seconds LIMIT = 60s;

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
// driver's configuration goes to HOME/.indi there). A server given the
// directory of an earlier one finds that one's saved configuration.
class indi_server {
  public:
    explicit indi_server(const std::map<std::string, std::string>& overrides,
                         const std::string& home = {}, const std::string& driver = DRIVER) {
        if (home.empty()) {
            char tmpl[] = "/tmp/velkor-indi-test.XXXXXX";
            dir_ = ::mkdtemp(tmpl);
            owns_dir_ = true;
        } else {
            dir_ = home;
        }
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
        std::vector<std::string> args = {"indiserver", "-p", port, "-u",  dir_ + "/local",
                                         "-r",         "0",  "-v", driver};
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
        const auto end = std::chrono::steady_clock::now() + LIMIT;
        while (!port_open(port_) && std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) { // it ended: no server
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    ~indi_server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (owns_dir_) fs::remove_all(dir_, ec);
    }
    int port() const { return port_; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    bool owns_dir_ = false;
    int port_ = -1;
    pid_t pid_ = -1;
};

// A client that keeps what the device tells: property states, numbers,
// switches, messages and the last image. Its accessors may be called from
// the predicates of wait_for, which hold the lock.
class client : public INDI::BaseClient {
  public:
    explicit client(int port, std::string device = DEVICE) : device_(std::move(device)) {
        setServer("localhost", static_cast<unsigned>(port));
        watchDevice(device_.c_str());
    }
    const char* device() const { return device_.c_str(); }
    ~client() override { disconnectServer(); }

    bool start() {
        if (!connectServer()) return false;
        setBLOBMode(B_ALSO, device(), nullptr);
        return wait_for([&] {
            return states_.count("CONNECTION") > 0 && states_.count("VELKOR_CONTROLLER") > 0;
        });
    }

    template <class Pred> bool wait_for(Pred pred, std::chrono::seconds limit = LIMIT) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, pred);
    }
    bool wait_state(const std::string& prop, IPState s, std::chrono::seconds limit = LIMIT) {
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
    std::string text(const std::string& key) {
        std::lock_guard lock(mutex_);
        return texts_[key];
    }
    int images() {
        std::lock_guard lock(mutex_);
        return images_;
    }
    // How many times `prop` was defined or set.
    int updates(const std::string& prop) {
        std::lock_guard lock(mutex_);
        return updates_[prop];
    }
    // Every state `prop` has been in, in order (repeats folded).
    std::vector<IPState> states_seen(const std::string& prop) {
        std::lock_guard lock(mutex_);
        return history_[prop];
    }
    // How many messages so far hold `part`.
    int messages_with(const std::string& part) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(messages_.begin(), messages_.end(), [&](auto& m) {
            return m.find(part) != std::string::npos;
        }));
    }
    // How many times VELKOR_SETUP has left Busy: one setup ended (the one at
    // connect included).
    int setups_ended() {
        std::lock_guard lock(mutex_);
        return setups_ended_;
    }
    // VELKOR_SETUP is there and no setup runs (it is defined Busy at
    // connect, while the driver reads the image size and sets it up).
    bool wait_setup_idle(std::chrono::seconds limit = LIMIT) {
        return wait_for(
            [&] {
                return states_.count("VELKOR_SETUP") > 0 && states_["VELKOR_SETUP"] != IPS_BUSY;
            },
            limit);
    }
    bool wait_setup_end(int ended_before, std::chrono::seconds limit = LIMIT) {
        return wait_for([&] { return setups_ended_ > ended_before; }, limit);
    }
    // Every CCD_EXPOSURE update: when it came, the time left and the state.
    struct countdown_sample {
        std::chrono::steady_clock::time_point at;
        double left;
        IPState state;
    };
    std::vector<countdown_sample> countdown() {
        std::lock_guard lock(mutex_);
        return countdown_;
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
    bool wait_message(const std::string& part, std::chrono::seconds limit = LIMIT) {
        return wait_for(
            [&] {
                for (const auto& m : messages_)
                    if (m.find(part) != std::string::npos) return true;
                return false;
            },
            limit);
    }

    void set_text(const char* prop, const char* elem, const char* text) {
        sendNewText(device(), prop, elem, text);
    }
    void set_number(const char* prop, const char* elem, double v) {
        sendNewNumber(device(), prop, elem, v);
    }
    void press(const char* prop, const char* elem) { sendNewSwitch(device(), prop, elem); }
    // One switch of an any-of-many, on or off, the others as they are.
    void set_switch(const char* prop, const char* elem, ISState state) {
        INDI::PropertySwitch sp = getDevice(device()).getSwitch(prop);
        if (!sp.isValid()) return;
        if (auto* w = sp.findWidgetByName(elem)) w->setState(state);
        sendNewSwitch(sp);
    }
    // One of many: the others go off in the same request.
    void choose(const char* prop, const char* elem) {
        INDI::PropertySwitch sp = getDevice(device()).getSwitch(prop);
        if (!sp.isValid()) return;
        sp.reset();
        if (auto* w = sp.findWidgetByName(elem)) w->setState(ISS_ON);
        sendNewSwitch(sp);
    }

    void connect_sim() {
        set_text("VELKOR_CONTROLLER", "DEVICE", "sim:0");
        wait_for([&] { return texts_["VELKOR_CONTROLLER.DEVICE"] == "sim:0"; });
        connectDevice(device());
    }
    // The sample setup file's values (share/sim-1024.setup): reset, the
    // timing board's application 1, camera on, 1024 x 1024. Waits for the
    // setup at connect to end first, and for this one to end.
    bool setup(int columns = 1024, int rows = 1024, int application = 1) {
        wait_setup_idle();
        set_number("VELKOR_SETUP_VALUES", "APPLICATION", application);
        set_number("VELKOR_SETUP_VALUES", "COLUMNS", columns);
        set_number("VELKOR_SETUP_VALUES", "ROWS", rows);
        wait_for([&] { return numbers_["VELKOR_SETUP_VALUES.ROWS"] == rows; });
        const int before = setups_ended();
        press("VELKOR_SETUP", "RUN");
        return wait_setup_end(before);
    }
    void expose(double seconds) { set_number("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", seconds); }
    // The setup's hardware test, long, with `words` test words.
    bool choose_long_test(int words) {
        set_switch("VELKOR_SETUP_STEPS", "HARDWARE_TEST", ISS_ON);
        choose("VELKOR_HARDWARE_TEST", "LONG");
        set_number("VELKOR_SETUP_VALUES", "TEST_WORDS", words);
        return wait_for([&] {
            return switches_["VELKOR_SETUP_STEPS.HARDWARE_TEST"] &&
                   switches_["VELKOR_HARDWARE_TEST.LONG"] &&
                   numbers_["VELKOR_SETUP_VALUES.TEST_WORDS"] == words;
        });
    }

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
    std::string device_;
    IPState state_locked(const std::string& prop) const {
        auto it = states_.find(prop);
        return it == states_.end() ? IPS_IDLE : it->second;
    }
    void record(INDI::Property p) {
        std::lock_guard lock(mutex_);
        const std::string name = p.getName();
        if (name == "VELKOR_SETUP" && state_locked(name) == IPS_BUSY && p.getState() != IPS_BUSY)
            ++setups_ended_;
        if (name == "CCD_EXPOSURE")
            if (auto* n = p.getNumber(); n && n->count() > 0)
                countdown_.push_back(
                    {std::chrono::steady_clock::now(), n->at(0)->getValue(), p.getState()});
        states_[name] = p.getState();
        ++updates_[name];
        if (auto& h = history_[name]; h.empty() || h.back() != p.getState())
            h.push_back(p.getState());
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
    std::map<std::string, int> updates_;
    std::map<std::string, std::vector<IPState>> history_;
    std::map<std::string, double> numbers_;
    std::map<std::string, bool> switches_;
    std::map<std::string, std::string> texts_;
    std::vector<std::string> messages_;
    std::string image_, format_;
    int images_ = 0;
    int setups_ended_ = 0;
    std::vector<countdown_sample> countdown_;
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

// No error. The header's EPOCH card draws a warning (its successor is
// EQUINOX), as in every file the program writes.
bool fitsverify_passes(const fs::path& file, std::string& report) {
    report = run("fitsverify " + file.string() + " 2>&1");
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.find("*** Warning") != std::string::npos &&
            line.find("EPOCH is deprecated") == std::string::npos)
            return false;
    return report.find(" 0 error(s)") != std::string::npos;
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string xml_unescaped(std::string text) {
    for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        for (std::size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += c.size())
            text.replace(at, entity.size(), c);
    }
    return text;
}

// Sends one request on a connection of its own and returns the message
// that came with the first Alert of `property`: what a client shows beside
// the failed property. Empty when no Alert came within the limit.
std::string alert_message(int port, const std::string& request, const std::string& property,
                          std::chrono::seconds limit = LIMIT) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return {};
    }
    const std::string hello = "<getProperties version=\"1.7\"/>" + request;
    if (::send(s, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
        ::close(s);
        return {};
    }
    timeval tv{0, 200'000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::regex tag("<set[A-Za-z]+Vector([^>]*)>");
    const std::regex message("message=\"([^\"]*)\"");
    std::string stream, found;
    std::size_t scanned = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (found.empty() && std::chrono::steady_clock::now() < end) {
        char buf[65536];
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) stream.append(buf, static_cast<std::size_t>(n));
        // Only whole tags, from where the last scan stopped.
        const std::size_t last_close = stream.rfind('>');
        if (last_close == std::string::npos || last_close < scanned) continue;
        for (std::sregex_iterator it(stream.begin() + static_cast<long>(scanned),
                                     stream.begin() + static_cast<long>(last_close) + 1, tag),
             e;
             it != e && found.empty(); ++it) {
            const std::string attributes = (*it)[1];
            std::smatch m;
            if (attributes.find("name=\"" + property + "\"") != std::string::npos &&
                attributes.find("state=\"Alert\"") != std::string::npos &&
                std::regex_search(attributes, m, message))
                found = xml_unescaped(m[1]);
        }
        scanned = last_close + 1;
    }
    ::close(s);
    return found;
}

std::string exposure_request(double seconds, const std::string& device = DEVICE) {
    return "<newNumberVector device=\"" + device +
           "\" name=\"CCD_EXPOSURE\"><oneNumber name=\"CCD_EXPOSURE_VALUE\">" +
           std::to_string(seconds) + "</oneNumber></newNumberVector>";
}

class IndiDriver : public ::testing::Test {
  protected:
    ~IndiDriver() override {
        observer.reset();
        server.reset();
        std::error_code ec;
        if (!home_.empty()) fs::remove_all(home_, ec);
    }
    void start(const std::map<std::string, std::string>& env = {}, const std::string& home = {},
               const std::string& driver = DRIVER, const std::string& device = DEVICE) {
        server = std::make_unique<indi_server>(env, home, driver);
        ASSERT_GT(server->port(), 0);
        observer = std::make_unique<client>(server->port(), device);
        ASSERT_TRUE(observer->start()) << "no driver on port " << server->port();
    }
    // A home that outlives the server, so a new server (and driver) finds
    // the configuration the last one saved.
    const std::string& saved_home() {
        if (home_.empty()) {
            char tmpl[] = "/tmp/velkor-indi-home.XXXXXX";
            home_ = ::mkdtemp(tmpl);
        }
        return home_;
    }
    void restart(const std::map<std::string, std::string>& env = {}) {
        observer.reset();
        server.reset();
        start(env, saved_home());
    }
    void connect_again() {
        observer->connectDevice(observer->device());
        ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }))
            << observer->messages();
        ASSERT_TRUE(observer->wait_setup_idle()) << observer->messages();
    }
    void connect_and_set_up(int columns = 1024, int rows = 1024) {
        observer->connect_sim();
        ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }))
            << observer->messages();
        ASSERT_TRUE(observer->setup(columns, rows)) << observer->messages();
        ASSERT_EQ(observer->state("VELKOR_SETUP"), IPS_OK) << observer->messages();
    }
    // Takes an exposure and checks its FITS image with astropy and
    // fitsverify; `read` receives the cards.
    void expose_and_check(double seconds, int columns, int rows,
                          std::map<std::string, std::string>* read = nullptr) {
        const int before = observer->images();
        observer->expose(seconds);
        ASSERT_TRUE(observer->wait_for([&] { return observer->images() > before; }, 60s))
            << observer->messages();
        EXPECT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK));
        const fs::path file = fs::path(server->dir()) / "image.fits";
        write_file(file, observer->image());
        auto cards = astropy_cards(file);
        ASSERT_EQ(cards.count("ERROR"), 0u) << cards["ERROR"];
        // The controller's unsigned counts, as the standard stores them.
        EXPECT_EQ(cards["BITPIX"], "16");
        EXPECT_EQ(cards["BZERO"], "32768");
        EXPECT_GT(std::stoll(cards["MIN"]), 0);
        // The cards the library gives every frame, beside the program's own.
        EXPECT_EQ(cards["INSTRUME"], observer->device());
        EXPECT_EQ(cards["FRAME"], "Light");
        EXPECT_EQ(cards["IMAGETYP"], "Light Frame");
        EXPECT_EQ(cards["XBINNING"], "1");
        EXPECT_EQ(cards["DUALIMG"], "False");
        EXPECT_TRUE(std::regex_match(cards["DATE-OBS"],
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")))
            << cards["DATE-OBS"];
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
        std::string report;
        EXPECT_TRUE(fitsverify_passes(file, report)) << report;
        if (read) *read = cards;
    }

    std::unique_ptr<indi_server> server;
    std::unique_ptr<client> observer;

  private:
    std::string home_;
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
    // not stop it would leave the property Busy until then, and OK with an
    // image after.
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
    ASSERT_TRUE(observer->wait_for([&] { return observer->state("CCD_EXPOSURE") != IPS_BUSY; }));
    const IPState ended = observer->state("CCD_EXPOSURE");
    EXPECT_TRUE(ended == IPS_IDLE || ended == IPS_ALERT) << ended;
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
    int coadds = 1;
};

TEST_F(IndiDriver, AFailingControllerTurnsThePropertyToAlert) {
    const fault_case cases[] = {
        // The exposure engine's sentences, as the window's notices give them.
        {"fail-image", "CCD_EXPOSURE", "The image did not arrive whole"},
        {"short-image", "CCD_EXPOSURE", "The image did not arrive whole"},
        {"err-start", "CCD_EXPOSURE", "refused to start the exposure: the camera may be off"},
        // A coadd that fails ends them all, saying which.
        {"short-image", "CCD_EXPOSURE", "Failed in coadd 1 of 4: 0 done, nothing was saved.", 4},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + ", " + std::to_string(c.coadds) + " coadds");
        start({{"VELKOR_SIM_FAULTS", c.faults}});
        connect_and_set_up(256, 256);
        observer->set_number("VELKOR_COADDS", "COADDS", c.coadds);
        ASSERT_TRUE(observer->wait_for(
            [&] { return observer->number("VELKOR_COADDS.COADDS") == c.coadds; }));
        observer->expose(2);
        EXPECT_TRUE(observer->wait_state(c.property, IPS_ALERT)) << observer->messages();
        EXPECT_TRUE(observer->wait_message(c.message)) << observer->messages();
        // At the error level, the engine's sentence with it.
        EXPECT_TRUE(observer->wait_message("[ERROR] Exposure failed: ")) << observer->messages();
        EXPECT_EQ(observer->images(), 0);
        observer->set_number("VELKOR_COADDS", "COADDS", 1);
        ASSERT_TRUE(
            observer->wait_for([&] { return observer->number("VELKOR_COADDS.COADDS") == 1; }));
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

// A dual image is the signal read minus the reset read, exact and signed:
// BITPIX 32 without BZERO. A short exposure's differences are noise around
// 0, so negative values must come through. With UPLOAD_BOTH the file saved
// is the very file the client got.
TEST_F(IndiDriver, DualImageSendsTheResetSignalDifference) {
    start();
    connect_and_set_up(256, 256);
    const fs::path saved = fs::path(server->dir()) / "both";
    observer->choose("VELKOR_DUAL_IMAGE", "DUAL_ON");
    observer->choose("UPLOAD_MODE", "UPLOAD_BOTH");
    observer->set_text("UPLOAD_SETTINGS", "UPLOAD_DIR", saved.c_str());
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->on("VELKOR_DUAL_IMAGE.DUAL_ON") &&
               observer->on("UPLOAD_MODE.UPLOAD_BOTH") &&
               observer->text("UPLOAD_SETTINGS.UPLOAD_DIR") == saved.string();
    }));
    const int before = observer->images();
    observer->expose(0.001);
    ASSERT_TRUE(observer->wait_for([&] { return observer->images() > before; }, 60s))
        << observer->messages();
    EXPECT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK)) << observer->messages();
    const fs::path file = fs::path(server->dir()) / "dual.fits";
    const std::string sent = observer->image();
    write_file(file, sent);
    auto cards = astropy_cards(file);
    ASSERT_EQ(cards.count("ERROR"), 0u) << cards["ERROR"];
    EXPECT_EQ(cards["BITPIX"], "32");
    EXPECT_EQ(cards.count("BZERO"), 0u);
    EXPECT_EQ(cards.count("BSCALE"), 0u);
    EXPECT_EQ(cards["SHAPE"], "256x256");
    EXPECT_EQ(cards["DUALIMG"], "True");
    EXPECT_LT(std::stoll(cards["MIN"]), 0);
    EXPECT_GT(std::stoll(cards["MAX"]), 0);
    // The bias (about 1000 ADU) is gone: the mean is far below it.
    EXPECT_LT(std::llabs(std::stoll(cards["SUM"])), 500LL * 256 * 256);
    std::string report;
    EXPECT_TRUE(fitsverify_passes(file, report)) << report;

    ASSERT_TRUE(observer->wait_for([&] { return fs::exists(saved) && !fs::is_empty(saved); }))
        << observer->messages();
    std::vector<fs::path> files(fs::directory_iterator(saved), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "IMAGE_001.fits");
    EXPECT_TRUE(slurp(files[0]) == sent) << "the file saved is not the file sent";
}

// A local save is written whole under a name of its own: a prefix without
// a number given twice keeps the first file and numbers the second.
TEST_F(IndiDriver, LocalUploadSavesTheFitsFileOnTheDriversMachine) {
    start();
    connect_and_set_up(256, 128);
    const fs::path saved = fs::path(server->dir()) / "night";
    observer->choose("UPLOAD_MODE", "UPLOAD_LOCAL");
    observer->set_text("UPLOAD_SETTINGS", "UPLOAD_DIR", saved.c_str());
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->on("UPLOAD_MODE.UPLOAD_LOCAL") &&
               observer->text("UPLOAD_SETTINGS.UPLOAD_DIR") == saved.string();
    }));
    observer->set_text("UPLOAD_SETTINGS", "UPLOAD_PREFIX", "dark");
    ASSERT_TRUE(observer->wait_for(
        [&] { return observer->text("UPLOAD_SETTINGS.UPLOAD_PREFIX") == "dark"; }));

    const fs::path first = saved / "dark.fits", second = saved / "dark_002.fits";
    observer->expose(2);
    ASSERT_TRUE(observer->wait_for([&] { return fs::exists(first); })) << observer->messages();
    ASSERT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK)) << observer->messages();
    const std::string first_bytes = slurp(first);
    EXPECT_TRUE(observer->wait_for(
        [&] { return observer->text("CCD_FILE_PATH.FILE_PATH") == first.string(); }));

    observer->expose(2);
    ASSERT_TRUE(observer->wait_for([&] { return fs::exists(second); })) << observer->messages();
    EXPECT_TRUE(observer->wait_message("Image saved to " + second.string()))
        << observer->messages();
    EXPECT_TRUE(slurp(first) == first_bytes) << "the first file was replaced";
    std::vector<fs::path> files(fs::directory_iterator(saved), fs::directory_iterator{});
    EXPECT_EQ(files.size(), 2u); // no temporary file left behind
    for (const fs::path& file : {first, second}) {
        auto cards = astropy_cards(file);
        ASSERT_EQ(cards.count("ERROR"), 0u) << cards["ERROR"];
        EXPECT_EQ(cards["SHAPE"], "128x256");
        EXPECT_EQ(cards["BZERO"], "32768");
        std::string report;
        EXPECT_TRUE(fitsverify_passes(file, report)) << report;
    }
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

// The setup an observer applied is saved, and a later connect to a
// controller that holds no image size applies it from the configuration
// alone; with that turned off, a capture fails with the reason in its Alert.
TEST_F(IndiDriver, TheSavedSetupIsAppliedAtConnect) {
    start({}, saved_home());
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }));
    // A fresh controller holds no size: the setup's defaults go in at once,
    // and are called so though choosing the controller saved them.
    ASSERT_TRUE(observer->wait_setup_idle()) << observer->messages();
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_OK) << observer->messages();
    EXPECT_TRUE(
        observer->wait_message("Default setup applied at connect (application 1, 1024 x 1024)."))
        << observer->messages();
    EXPECT_EQ(observer->number("CCD_INFO.CCD_MAX_X"), 1024);

    // The observer's own: the long hardware test, application 2, 512 x 256.
    ASSERT_TRUE(observer->choose_long_test(200));
    ASSERT_TRUE(observer->setup(512, 256, 2)) << observer->messages();
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_OK) << observer->messages();
    EXPECT_TRUE(observer->wait_message("Number of errors for Timing board:  0 of 200"))
        << observer->messages();

    // A new server and driver, a fresh controller, no property touched.
    restart();
    connect_again();
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_OK) << observer->messages();
    EXPECT_EQ(observer->text("VELKOR_CONTROLLER.DEVICE"), "sim:0");
    // Each step reported as it went.
    for (const char* step :
         {"Resetting Timing Board", "Number of errors for Timing board:  0 of 200",
          "Timing Board configured.", "Camera on complete.", "Dimensions set.",
          "Saved setup applied at connect."})
        EXPECT_TRUE(observer->wait_message(step)) << step << "\n" << observer->messages();
    EXPECT_EQ(observer->number("CCD_INFO.CCD_MAX_X"), 512);
    EXPECT_EQ(observer->number("CCD_INFO.CCD_MAX_Y"), 256);
    expose_and_check(2.0, 512, 256);

    // Turned off, the setup at connect leaves a fresh controller as it is.
    observer->choose("VELKOR_AUTO_SETUP", "INDI_DISABLED");
    ASSERT_TRUE(
        observer->wait_for([&] { return observer->on("VELKOR_AUTO_SETUP.INDI_DISABLED"); }));
    observer->disconnectDevice(DEVICE);
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.DISCONNECT"); }));
    const std::size_t mark = observer->messages().size();
    connect_again();
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_IDLE) << observer->messages();
    EXPECT_EQ(observer->messages().find("Starting setup...", mark), std::string::npos)
        << observer->messages();
    // The Alert of the refused capture carries the reason itself.
    const std::string alert = alert_message(server->port(), exposure_request(2), "CCD_EXPOSURE");
    EXPECT_NE(alert.find("holds no image size: no setup has run"), std::string::npos) << alert;
    EXPECT_NE(alert.find("VELKOR_SETUP"), std::string::npos) << alert;
    EXPECT_EQ(observer->images(), 1);
}

// A controller that does not answer at connect is reported as such, not
// as a controller waiting for its setup; one lost reply is asked again.
TEST_F(IndiDriver, ALinkFailureAtConnectIsReportedAsSuch) {
    struct link_case {
        const char* faults;
        IPState setup_state;
        const char* message;
    };
    const link_case cases[] = {
        {"drop=1", IPS_OK, "did not answer when asked for its image size (Data transfer time out)"},
        // The reason in brackets is the link's own last word on it.
        {"drop=2", IPS_ALERT, "The controller does not answer: its image size could not be read ("},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.faults);
        start({{"VELKOR_SIM_FAULTS", c.faults}});
        observer->connect_sim();
        ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }));
        ASSERT_TRUE(observer->wait_setup_idle()) << observer->messages();
        EXPECT_EQ(observer->state("VELKOR_SETUP"), c.setup_state) << observer->messages();
        EXPECT_TRUE(observer->wait_message(c.message)) << observer->messages();
        EXPECT_EQ(observer->messages().find("no image size"), std::string::npos)
            << observer->messages();
        if (c.setup_state == IPS_ALERT) {
            // No setup thrown at a controller that may hold one.
            EXPECT_EQ(observer->messages().find("Starting setup..."), std::string::npos);
            const std::string alert =
                alert_message(server->port(), exposure_request(2), "CCD_EXPOSURE");
            EXPECT_NE(alert.find("did not answer"), std::string::npos) << alert;
        } else {
            expose_and_check(2.0, 1024, 1024);
        }
        observer.reset();
        server.reset();
    }
}

// The setup runs on the worker: while it waits for the controller, clients
// are served, and its abort stops it before the next step.
TEST_F(IndiDriver, ARunningSetupIsAbortedAndClientsAreServedMeanwhile) {
    // Every reply comes a second of controller time late (50 ms here): a
    // long hardware test of 1000 words takes about a minute.
    start({{"VELKOR_SIM_FAULTS", "slow=1000"}});
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }));
    ASSERT_TRUE(observer->wait_setup_idle()) << observer->messages();
    ASSERT_TRUE(observer->choose_long_test(1000));
    const int ended = observer->setups_ended();
    observer->press("VELKOR_SETUP", "RUN");
    ASSERT_TRUE(observer->wait_message("100 of 1000 test words sent")) << observer->messages();
    ASSERT_EQ(observer->state("VELKOR_SETUP"), IPS_BUSY);

    // Meanwhile a new client gets the device, and a setting is answered
    // before the setup ends.
    client second(server->port());
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(second.wait_state("VELKOR_SETUP", IPS_BUSY));
    observer->set_number("VELKOR_PIXEL_SIZE", "PIXEL_SIZE_X", 20);
    EXPECT_TRUE(observer->wait_for([&] {
        return observer->number("VELKOR_PIXEL_SIZE.PIXEL_SIZE_X") == 20 ||
               observer->setups_ended() > ended;
    }));
    EXPECT_EQ(observer->number("VELKOR_PIXEL_SIZE.PIXEL_SIZE_X"), 20);
    EXPECT_EQ(observer->setups_ended(), ended) << "answered only once the setup had ended";
    // An exposure waits for the setup's end.
    const std::string refused = alert_message(server->port(), exposure_request(2), "CCD_EXPOSURE");
    EXPECT_NE(refused.find("The setup is running"), std::string::npos) << refused;
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_BUSY);

    // Aborted, the setup ends before its words are all sent, and the steps
    // after the test do not run.
    const std::size_t mark = observer->messages().size();
    observer->press("VELKOR_SETUP_ABORT", "ABORT");
    ASSERT_TRUE(observer->wait_setup_end(ended)) << observer->messages();
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_ALERT);
    EXPECT_TRUE(observer->wait_message("Setup aborted")) << observer->messages();
    const std::string after = observer->messages().substr(mark);
    for (const char* not_run : {"900 of 1000 test words sent", "Number of errors",
                                "Configuring Timing board", "Doing camera on"})
        EXPECT_EQ(after.find(not_run), std::string::npos) << not_run << "\n" << after;

    // Until a setup completes, the board has no image size to expose with.
    const std::string no_size = alert_message(server->port(), exposure_request(2), "CCD_EXPOSURE");
    EXPECT_NE(no_size.find("the setup was aborted"), std::string::npos) << no_size;

    // The link is free again: the next setup runs whole. (The test word the
    // abort cut short is still answered, a second of controller time later;
    // the link drops that reply whenever it comes, before or during its next
    // command.)
    observer->set_switch("VELKOR_SETUP_STEPS", "HARDWARE_TEST", ISS_OFF);
    ASSERT_TRUE(
        observer->wait_for([&] { return !observer->on("VELKOR_SETUP_STEPS.HARDWARE_TEST"); }));
    ASSERT_TRUE(observer->setup(256, 256)) << observer->messages();
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_OK) << observer->messages();
}

// The countdown runs on the driver's own clock between the controller's
// polls and through the last four seconds, which the controller does not
// report: below 2 s only in the last 2 s, every second on the way down,
// and Busy at 0 during the read-out.
TEST_F(IndiDriver, TheCountdownReachesZeroWhenTheExposureEnds) {
    // The controller's clock at the driver's pace; a frame whose read-out
    // takes about a second.
    start({{"VELKOR_SIM_SPEED", "1"}});
    connect_and_set_up(2048, 2048);
    const auto sent = std::chrono::steady_clock::now();
    observer->expose(10);
    ASSERT_TRUE(observer->wait_for([&] { return observer->images() > 0; })) << observer->messages();
    // What the client heard while the exposure was Busy, from the request
    // on (as if it had shown a whole second more then).
    std::vector<client::countdown_sample> heard = {{sent, 10.5, IPS_BUSY}};
    for (const auto& c : observer->countdown())
        if (c.at >= sent && c.state == IPS_BUSY) heard.push_back(c);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard.back().left, 0) << "not Busy at 0 during the read-out";
    std::vector<double> gaps;
    for (std::size_t i = 1; i < heard.size(); ++i) {
        const auto& before = heard[i - 1];
        const auto& now = heard[i];
        const double t = std::chrono::duration<double>(now.at - sent).count();
        const double gap = std::chrono::duration<double>(now.at - before.at).count();
        gaps.push_back(gap);
        // Never early: the client hears it after the driver sent it.
        if (now.left < 2.0) {
            EXPECT_GE(t, 7.95) << "at " << t << " s the countdown showed " << now.left << " s left";
        }
        // No second passed over, unless the driver was not heard from for
        // a while (a loaded machine holds up its 0.2 s updates).
        const int from = static_cast<int>(std::ceil(before.left));
        const int to = static_cast<int>(std::ceil(now.left));
        if (from - to > 1 && gap < 0.5) {
            ADD_FAILURE() << "the countdown went from " << before.left << " to " << now.left
                          << " s left within " << gap << " s, at " << t << " s";
        }
    }
    // Several updates a second, not one every few seconds.
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 0.5) << "median time between updates";
}

// With coadds the countdown is the total's: it falls across the coadds,
// holds while a coadd is read out (the next one has not begun), and never
// jumps back up when one starts. Coadds of 2 s are too short for the
// controller's polls; those of 5 s are polled once each. A 2048 x 2048
// read-out takes about a second.
TEST_F(IndiDriver, TheCountdownFallsAcrossTheCoaddsAndHoldsThroughTheirReadOuts) {
    struct coadd_case {
        double total;
        int coadds;
    };
    for (const coadd_case c : {coadd_case{8, 4}, coadd_case{15, 3}}) {
        SCOPED_TRACE(std::to_string(c.coadds) + " coadds, " + std::to_string(c.total) + " s");
        start({{"VELKOR_SIM_SPEED", "1"}});
        connect_and_set_up(2048, 2048);
        observer->set_number("VELKOR_COADDS", "COADDS", c.coadds);
        ASSERT_TRUE(observer->wait_for([&] {
            return observer->number("VELKOR_COADDS.COADDS") == c.coadds;
        })) << observer->messages();
        const auto sent = std::chrono::steady_clock::now();
        observer->expose(c.total);
        ASSERT_TRUE(observer->wait_for([&] { return observer->images() > 0; }))
            << observer->messages();
        ASSERT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK)) << observer->messages();
        std::vector<client::countdown_sample> heard;
        for (const auto& s : observer->countdown())
            if (s.at >= sent) heard.push_back(s);
        ASSERT_GE(heard.size(), 3u);
        EXPECT_EQ(heard.back().state, IPS_OK);
        EXPECT_EQ(heard.back().left, 0);
        const double each = c.total / c.coadds;
        double least = c.total;
        for (const auto& s : heard) {
            const double t = std::chrono::duration<double>(s.at - sent).count();
            EXPECT_LE(s.left, least + 1e-9)
                << "the countdown rose from " << least << " to " << s.left << " s at " << t << " s";
            // The last coadd begins after the others and their read-outs:
            // less than one coadd's time never shows before then.
            if (s.left < each - 1e-9) {
                EXPECT_GE(t, (c.coadds - 1) * (each + 0.9))
                    << "at " << t << " s the countdown showed " << s.left << " s left";
            }
            least = std::min(least, s.left);
        }
        // It went down through the coadds rather than jumping to 0.
        const auto shown = [&](double low, double high) {
            return std::any_of(heard.begin(), heard.end(), [&](const auto& s) {
                return s.state == IPS_BUSY && s.left > low && s.left < high;
            });
        };
        EXPECT_TRUE(shown(c.total / 2, c.total) && shown(0, c.total / 2))
            << "too few countdown values heard";
        observer.reset();
        server.reset();
    }
}

// The pitch the observer gives goes into CCD_INFO and the header, and is
// saved; until given, the header has no pixel size card rather than 0.
TEST_F(IndiDriver, ThePixelSizeGoesIntoTheHeaderOnceGivenAndIsSaved) {
    start({}, saved_home());
    connect_and_set_up(256, 256);
    std::map<std::string, std::string> cards;
    expose_and_check(2.0, 256, 256, &cards);
    for (const char* key : {"PIXSIZE1", "PIXSIZE2", "XPIXSZ", "YPIXSZ", "SCALE"})
        EXPECT_EQ(cards.count(key), 0u) << key << " = " << cards[key];
    EXPECT_EQ(observer->number("CCD_INFO.CCD_PIXEL_SIZE_X"), 0);

    // One pitch given: square pixels.
    observer->set_number("VELKOR_PIXEL_SIZE", "PIXEL_SIZE_X", 18.5);
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->number("CCD_INFO.CCD_PIXEL_SIZE_X") == 18.5 &&
               observer->number("CCD_INFO.CCD_PIXEL_SIZE_Y") == 18.5;
    })) << observer->messages();
    expose_and_check(2.0, 256, 256, &cards);
    ASSERT_EQ(cards.count("PIXSIZE1"), 1u);
    EXPECT_DOUBLE_EQ(std::stod(cards["PIXSIZE1"]), 18.5);
    EXPECT_DOUBLE_EQ(std::stod(cards["PIXSIZE2"]), 18.5);

    // A new driver finds it in the saved configuration.
    restart();
    connect_again();
    EXPECT_TRUE(observer->wait_for([&] {
        return observer->number("CCD_INFO.CCD_PIXEL_SIZE_X") == 18.5 &&
               observer->number("VELKOR_PIXEL_SIZE.PIXEL_SIZE_Y") == 18.5;
    })) << observer->messages();
}

std::string number_request(const std::string& property, const std::string& element,
                           const std::string& value) {
    return std::string("<newNumberVector device=\"") + DEVICE + "\" name=\"" + property +
           "\"><oneNumber name=\"" + element + "\">" + value + "</oneNumber></newNumberVector>";
}

// NaN and infinity are no number of the camera: each property refuses them
// with an Alert that says so, keeps what it held, and the saved
// configuration never holds them, nor is taken from one that does.
TEST_F(IndiDriver, NanAndInfinityAreRefusedAndNeverSaved) {
    start({}, saved_home());
    connect_and_set_up(256, 256);
    observer->set_number("VELKOR_PIXEL_SIZE", "PIXEL_SIZE_X", 18.5);
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->number("VELKOR_PIXEL_SIZE.PIXEL_SIZE_Y") == 18.5;
    })) << observer->messages();
    struct number_case {
        const char* property;
        const char* element;
        const char* value;
    };
    const number_case cases[] = {
        {"CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", "nan"},
        {"CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", "inf"},
        {"VELKOR_PIXEL_SIZE", "PIXEL_SIZE_X", "nan"},
        {"VELKOR_PIXEL_SIZE", "PIXEL_SIZE_Y", "-inf"},
        {"VELKOR_SETUP_VALUES", "COLUMNS", "nan"},
        // The library's own numbers pass the driver first.
        {"SCOPE_INFO", "FOCAL_LENGTH", "nan"},
        {"POLLING_PERIOD", "PERIOD_MS", "inf"},
    };
    for (const number_case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " " + c.value);
        const std::string alert = alert_message(
            server->port(), number_request(c.property, c.element, c.value), c.property);
        EXPECT_EQ(alert, std::string(c.property) + " " + c.element + " = " + c.value +
                             " refused: not a finite number.")
            << observer->messages();
    }
    EXPECT_EQ(observer->images(), 0);
    EXPECT_EQ(observer->messages().find("Exposure of"), std::string::npos) << observer->messages();
    EXPECT_EQ(observer->number("VELKOR_PIXEL_SIZE.PIXEL_SIZE_X"), 18.5);
    EXPECT_EQ(observer->number("VELKOR_SETUP_VALUES.COLUMNS"), 256);
    EXPECT_FALSE(std::isnan(observer->number("SCOPE_INFO.FOCAL_LENGTH")));
    EXPECT_TRUE(std::isfinite(observer->number("POLLING_PERIOD.PERIOD_MS")));
    // A setup saves its values and the configuration with them.
    ASSERT_TRUE(observer->setup(256, 256)) << observer->messages();
    const fs::path config = fs::path(saved_home()) / ".indi" / "Velkor CCD_config.xml";
    std::string saved = slurp(config);
    ASSERT_NE(saved.find("PIXEL_SIZE_X"), std::string::npos) << saved;
    for (const char* bad : {"nan", "inf"})
        EXPECT_EQ(saved.find(bad), std::string::npos) << saved;

    // A configuration that holds NaN (as an older driver saved it) is
    // refused when loaded: the pitch stays unknown and frames are whole.
    const auto at = saved.find("18.5", saved.find("PIXEL_SIZE_X"));
    ASSERT_NE(at, std::string::npos) << saved;
    saved.replace(at, 4, "nan");
    std::ofstream(config) << saved;
    restart();
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }));
    ASSERT_TRUE(observer->wait_setup_idle()) << observer->messages();
    EXPECT_TRUE(observer->wait_message(
        "VELKOR_PIXEL_SIZE PIXEL_SIZE_X = nan in the saved configuration refused"))
        << observer->messages();
    EXPECT_EQ(observer->state("VELKOR_PIXEL_SIZE"), IPS_ALERT);
    EXPECT_FALSE(std::isnan(observer->number("VELKOR_PIXEL_SIZE.PIXEL_SIZE_X")));
    EXPECT_FALSE(std::isnan(observer->number("CCD_INFO.CCD_PIXEL_SIZE_X")));
    expose_and_check(2.0, 256, 256);
}

// The controller's and the link's failures reach clients as errors, not
// as progress.
TEST_F(IndiDriver, ControllerErrorsAreSentAsErrors) {
    start();
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CONNECTION.CONNECT"); }));
    observer->setup(256, 256, 7); // the controller knows applications 0 to 3 only
    ASSERT_TRUE(observer->wait_message("Timing Board can not be configured."));
    const std::string all = observer->messages();
    for (const char* line : {"[ERROR] ***ERR", "[ERROR] Timing Board can not be configured."})
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    EXPECT_NE(all.find("[INFO] Configuring Timing board..."), std::string::npos) << all;
}

// The controller times an exposure in a 24-bit word of milliseconds: a
// longer one is refused before anything goes out; the longest one starts.
TEST_F(IndiDriver, AnExposureLongerThanTheControllerCanTimeIsRefusedUnsent) {
    const std::string trace = "/tmp/velkor-indi-trace-" + std::to_string(::getpid());
    ::unlink(trace.c_str());
    start({{"VELKOR_TRACE", trace}});
    connect_and_set_up(256, 256);
    const std::string alert =
        alert_message(server->port(), exposure_request(16777.216), "CCD_EXPOSURE");
    EXPECT_NE(alert.find("longer than the controller can time (16777.215 s)"), std::string::npos)
        << alert;
    // No exposure started (SEX, 0x534558).
    EXPECT_EQ(slurp(trace).find("534558"), std::string::npos);

    observer->expose(16777.215);
    EXPECT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_BUSY)) << observer->messages();
    EXPECT_TRUE(
        observer->wait_for([&] { return slurp(trace).find("534558") != std::string::npos; }));
    observer->press("CCD_ABORT_EXPOSURE", "ABORT");
    EXPECT_TRUE(observer->wait_for([&] { return observer->state("CCD_EXPOSURE") != IPS_BUSY; }));
    ::unlink(trace.c_str());
}

// The driver catalog as INDI front ends read it: "Velkor CCD" among the
// CCDs, run by indi_velkor_ccd, with the version the driver itself reports;
// `cmake --install` puts it in INDI's data directory.
TEST_F(IndiDriver, TheInstalledDriverCatalogListsTheCamera) {
    const fs::path source = fs::path(VELKOR_SOURCE_DIR) / "indi";
    if (!fs::exists(source / "indi_velkor_ccd.xml") &&
        !fs::exists(source / "indi_velkor_ccd.xml.in"))
        GTEST_SKIP() << "No driver catalog on this branch (indi/indi_velkor_ccd.xml): the install "
                        "rules bring it.";
    char tmpl[] = "/tmp/velkor-indi-install.XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    // Removed however the test ends.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_root(
        &root, [](const fs::path* p) {
            std::error_code ec;
            fs::remove_all(*p, ec);
        });
    const std::string log =
        run("DESTDIR=" + root.string() + " " VELKOR_CMAKE " --install " + VELKOR_BUILD_DIR " 2>&1");
    fs::path catalog;
    std::vector<std::string> drivers;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const fs::path& p = e.path();
        if (p.filename() == "indi_velkor_ccd.xml" && p.parent_path().filename() == "indi" &&
            p.parent_path().parent_path().filename() == "share")
            catalog = p;
        if (p.parent_path().filename() == "bin") drivers.push_back(p.filename());
    }
    for (const char* driver : {DRIVER, SIM_DRIVER})
        EXPECT_NE(std::find(drivers.begin(), drivers.end(), driver), drivers.end())
            << driver << " not installed\n"
            << log;
    ASSERT_FALSE(catalog.empty()) << "no share/indi/indi_velkor_ccd.xml installed\n" << log;

    FILE* f = std::fopen(catalog.c_str(), "r");
    ASSERT_NE(f, nullptr);
    LilXML* parser = newLilXML();
    char error[MAXRBUF] = "";
    XMLEle* list = readXMLFile(f, parser, error);
    std::fclose(f);
    delLilXML(parser);
    ASSERT_NE(list, nullptr) << error;
    auto trimmed = [](const char* text) {
        std::string t = text ? text : "";
        const auto b = t.find_first_not_of(" \t\n");
        const auto e = t.find_last_not_of(" \t\n");
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    EXPECT_STREQ(tagXMLEle(list), "driversList");
    // Each entry: the group, the executable, the driver's name and version.
    struct entry {
        std::string group, executable, driver_name, version;
    };
    std::map<std::string, entry> entries;
    for (XMLEle* g = nextXMLEle(list, 1); g; g = nextXMLEle(list, 0)) {
        for (XMLEle* d = nextXMLEle(g, 1); d; d = nextXMLEle(g, 0)) {
            entry& e = entries[findXMLAttValu(d, "label")];
            e.group = findXMLAttValu(g, "group");
            if (XMLEle* x = findXMLEle(d, "driver")) {
                e.executable = trimmed(pcdataXMLEle(x));
                e.driver_name = findXMLAttValu(x, "name");
            }
            if (XMLEle* v = findXMLEle(d, "version")) e.version = trimmed(pcdataXMLEle(v));
        }
    }
    delXMLEle(list);
    for (const auto& [device, driver] : {std::pair{DEVICE, DRIVER}, {SIM_DEVICE, SIM_DRIVER}}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(entries.count(device), 1u);
        const entry& e = entries[device];
        EXPECT_EQ(e.group, "CCDs");
        EXPECT_EQ(e.executable, driver);
        // The name the device calls itself, which front ends look for.
        EXPECT_EQ(e.driver_name, device);
        start({}, {}, driver, device);
        ASSERT_TRUE(observer->wait_for(
            [&] { return !observer->text("DRIVER_INFO.DRIVER_VERSION").empty(); }));
        EXPECT_EQ(e.version, observer->text("DRIVER_INFO.DRIVER_VERSION"));
        observer.reset();
        server.reset();
    }
}

} // namespace

// The simulated array rests near 77 K (-196.15 C); each interval
// CCD_TEMPERATURE reports it.
constexpr char TEMPERATURE[] = "CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE";
constexpr double REST_C = 77.0 - 273.15;

bool near(double value, double want, double within) {
    return std::fabs(value - want) <= within;
}

// With no settings at all the simulated camera has a temperature: the
// cooler is declared (so Ekos offers it), the array's reading is reported,
// and a set point makes the property Busy while the monitor ramps the set
// point at CCD_TEMP_RAMP's pace and the array follows it, Ok once there.
// Every reading goes into the night's log.
TEST_F(IndiDriver, CcdTemperatureFollowsTheSimulatedArrayAndTakesASetPoint) {
    start();
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->updates("CCD_TEMPERATURE") >= 2 &&
               near(observer->number(TEMPERATURE), REST_C, 0.5);
    })) << observer->messages();
    EXPECT_EQ(observer->state("CCD_TEMPERATURE"), IPS_OK) << observer->messages();
    EXPECT_TRUE(observer->wait_message("Array temperature: on."));
    ASSERT_TRUE(
        observer->wait_for([&] { return observer->number("CCD_TEMP_RAMP.RAMP_SLOPE") == 1; }));

    // 30 K/min on the driver's clock: a half-kelvin step each second.
    observer->set_number("CCD_TEMP_RAMP", "RAMP_SLOPE", 30);
    ASSERT_TRUE(
        observer->wait_for([&] { return observer->number("CCD_TEMP_RAMP.RAMP_SLOPE") == 30; }));
    const double target_c = REST_C + 3.0; // 80 K
    observer->set_number("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", target_c);
    EXPECT_TRUE(observer->wait_message("Set point 80.00 K (-193.15 C)")) << observer->messages();
    EXPECT_TRUE(observer->wait_state("CCD_TEMPERATURE", IPS_BUSY)) << observer->messages();
    // Busy on the way, the reading moving towards the set point.
    EXPECT_TRUE(observer->wait_for([&] {
        return observer->state("CCD_TEMPERATURE") == IPS_BUSY &&
               observer->number(TEMPERATURE) > REST_C + 0.7;
    })) << observer->messages();
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->state("CCD_TEMPERATURE") == IPS_OK &&
               near(observer->number(TEMPERATURE), target_c, 0.5);
    })) << observer->messages();
    // Written in ramp steps (how many depends on how far apart the polls
    // came), the last of them the set point itself.
    EXPECT_GE(observer->messages_with("(a ramp step)"), 1) << observer->messages();
    EXPECT_EQ(observer->messages_with("Set point 80.00 K written as reading"), 1)
        << observer->messages();

    // Below absolute zero is no set point; the last one stays.
    observer->set_number("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", -300);
    EXPECT_TRUE(observer->wait_state("CCD_TEMPERATURE", IPS_ALERT));

    // The night's log, one line per reading: time,adu,kelvin,setpoint_kelvin.
    const fs::path logs = fs::path(server->dir()) / ".local/share/velkor";
    std::string log;
    for (const auto& e : fs::directory_iterator(logs))
        if (e.path().filename().string().starts_with("temperature-")) log = slurp(e.path());
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z?,\d+,\d+\.\d+,[0-9.]+)");
    std::istringstream lines(log);
    int good = 0;
    for (std::string l; std::getline(lines, l);)
        good += std::regex_search(l, line) ? 1 : 0;
    EXPECT_GE(good, 3) << log;
}

// A sensor that answers ERR gives no reading: Alert with when the last
// good one came, and Ok again once the sensor answers.
TEST_F(IndiDriver, ASensorThatAnswersErrIsAnAlertUntilItReadsAgain) {
    start({{"VELKOR_SIM_FAULTS", "temp-err=4"}});
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_state("CCD_TEMPERATURE", IPS_ALERT)) << observer->messages();
    EXPECT_TRUE(observer->wait_message("the sensor answered ERR")) << observer->messages();
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->state("CCD_TEMPERATURE") == IPS_OK &&
               near(observer->number(TEMPERATURE), REST_C, 0.5);
    })) << observer->messages();
    EXPECT_EQ(observer->messages_with("Array temperature: no reading"), 1) << observer->messages();
}

// A cryostat that warms (its cryogen gone) crosses the high limit: Alert,
// and one warning for the crossing however many polls follow. The limits
// and the ramp are saved.
TEST_F(IndiDriver, LeavingTheLimitsIsAnAlertSaidOncePerCrossing) {
    start({{"VELKOR_SIM_FAULTS", "warm"}}, saved_home());
    // A client sets only the properties it has heard of.
    ASSERT_TRUE(
        observer->wait_for([&] { return observer->number("VELKOR_TEMP_LIMITS.HIGH") == 0; }));
    observer->set_number("VELKOR_TEMP_LIMITS", "LOW", 70);
    observer->set_number("VELKOR_TEMP_LIMITS", "HIGH", 78.5);
    ASSERT_TRUE(
        observer->wait_for([&] { return observer->number("VELKOR_TEMP_LIMITS.HIGH") == 78.5; }));
    observer->connect_sim();
    ASSERT_TRUE(observer->wait_state("CCD_TEMPERATURE", IPS_ALERT)) << observer->messages();
    EXPECT_GT(observer->number(TEMPERATURE), 78.5 - 273.15);
    // Ok first, while the array was inside the limits.
    const std::vector<IPState> seen = observer->states_seen("CCD_TEMPERATURE");
    EXPECT_NE(std::find(seen.begin(), seen.end(), IPS_OK), seen.end());
    const int after = observer->updates("CCD_TEMPERATURE");
    ASSERT_TRUE(
        observer->wait_for([&] { return observer->updates("CCD_TEMPERATURE") >= after + 3; }));
    EXPECT_EQ(observer->state("CCD_TEMPERATURE"), IPS_ALERT);
    EXPECT_EQ(observer->messages_with("is outside the limits 70.00 K to 78.50 K"), 1)
        << observer->messages();

    observer->set_number("CCD_TEMP_RAMP", "RAMP_SLOPE", 2.5);
    ASSERT_TRUE(
        observer->wait_for([&] { return observer->number("CCD_TEMP_RAMP.RAMP_SLOPE") == 2.5; }));

    restart();
    EXPECT_TRUE(
        observer->wait_for([&] { return observer->number("VELKOR_TEMP_LIMITS.HIGH") == 78.5; }));
    observer->connect_sim();
    EXPECT_TRUE(observer->wait_for([&] {
        return observer->number("CCD_TEMP_RAMP.RAMP_SLOPE") == 2.5;
    })) << observer->messages();
}

// During an exposure the engine reads the temperature between the
// countdown's polls, and CCD_TEMPERATURE goes on reporting; the image
// carries the temperature at the start, after the read-out and the set
// point.
TEST_F(IndiDriver, AnExposureReadsTheTemperatureIntoItsHeader) {
    start();
    connect_and_set_up(256, 256);
    ASSERT_TRUE(observer->wait_for([&] {
        return near(observer->number(TEMPERATURE), REST_C, 0.5);
    })) << observer->messages();
    observer->set_number("CCD_TEMP_RAMP", "RAMP_SLOPE", 30);
    ASSERT_TRUE(
        observer->wait_for([&] { return observer->number("CCD_TEMP_RAMP.RAMP_SLOPE") == 30; }));
    observer->set_number("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE", REST_C + 0.5);
    ASSERT_TRUE(observer->wait_message("Set point 77.50 K written as reading"))
        << observer->messages();
    const int before = observer->updates("CCD_TEMPERATURE");
    std::map<std::string, std::string> cards;
    expose_and_check(8.0, 256, 256, &cards);
    EXPECT_TRUE(observer->wait_for([&] { return observer->updates("CCD_TEMPERATURE") > before; }));
    ASSERT_TRUE(cards.count("DETTEMP")) << "no DETTEMP";
    EXPECT_TRUE(near(std::stod(cards["DETTEMP"]), 77.5, 0.7)) << cards["DETTEMP"];
    ASSERT_TRUE(cards.count("DETTEME")) << "no DETTEME";
    EXPECT_TRUE(near(std::stod(cards["DETTEME"]), 77.5, 0.7)) << cards["DETTEME"];
    EXPECT_EQ(cards["DETSETP"], "77.5");
}

namespace {

// The frame the client last received, written to `name` in the server's
// directory and read by astropy.
std::map<std::string, std::string> received_cards(const indi_server& server, client& c,
                                                  const std::string& name) {
    const fs::path file = fs::path(server.dir()) / name;
    write_file(file, c.image());
    return astropy_cards(file);
}

std::string number_request(const std::string& property,
                           const std::vector<std::pair<std::string, std::string>>& values) {
    std::string r =
        std::string("<newNumberVector device=\"") + DEVICE + "\" name=\"" + property + "\">";
    for (const auto& [name, value] : values)
        r += "<oneNumber name=\"" + name + "\">" + value + "</oneNumber>";
    return r + "</newNumberVector>";
}

// The median of a saved frame's pixels, as numpy reads them through astropy.
double median_of(const fs::path& file) {
    const std::string out =
        run("/usr/bin/python3 -c 'import sys, numpy; from astropy.io import fits; "
            "print(float(numpy.median(fits.getdata(sys.argv[1]))))' " +
            file.string() + " 2>&1");
    try {
        return std::stod(out);
    } catch (const std::exception&) {
        ADD_FAILURE() << out;
        return -1;
    }
}

// The lines of a wire trace from line `from` on.
std::vector<std::string> trace_lines(const std::string& path, std::size_t from = 0) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return {lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end()};
}

// A command sent to the utility board (header 0x302: board 3, two words).
bool sent_to_utility_board(const std::vector<std::string>& lines, const char* code_hex) {
    const std::regex command(std::string(R"(^send \S+ 000302 )") + code_hex + "\\b");
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return std::regex_search(l, command); });
}

std::vector<std::string> scratch_folders() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/tmp", ec))
        if (e.path().filename().string().rfind("indi_velkor_ccd.", 0) == 0)
            found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace

// A subframe binned 2 x 2 is cut from the whole array after the read-out:
// each pixel is the mean of its four (numpy on the whole frame of the same
// simulated sky says which), the file has the binned size, and the header
// gives the region (LTV, LTM), the binning, and ISTART/JSTART its first
// pixel on the array. The file saved on the driver's machine is the one sent.
TEST_F(IndiDriver, ABinnedSubframeIsTheMeanOfTheWholeFramesPixels) {
    const std::map<std::string, std::string> sky = {{"VELKOR_SIM_SEED", "11"}};
    start(sky);
    connect_and_set_up(1024, 1024);
    expose_and_check(2.0, 1024, 1024);
    const fs::path whole = fs::path(saved_home()) / "whole.fits";
    write_file(whole, observer->image());
    observer.reset();
    server.reset();

    // The same sky from a fresh controller, the region asked for first.
    start(sky);
    connect_and_set_up(1024, 1024);
    const fs::path saved = fs::path(server->dir()) / "binned";
    observer->choose("UPLOAD_MODE", "UPLOAD_BOTH");
    observer->set_text("UPLOAD_SETTINGS", "UPLOAD_DIR", saved.c_str());
    observer->set_number("CCD_BINNING", "HOR_BIN", 2);
    observer->set_number("CCD_BINNING", "VER_BIN", 2);
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->number("CCD_BINNING.HOR_BIN") == 2 &&
               observer->number("CCD_BINNING.VER_BIN") == 2 &&
               observer->on("UPLOAD_MODE.UPLOAD_BOTH");
    })) << observer->messages();
    INDI::PropertyNumber frame = observer->getDevice(DEVICE).getNumber("CCD_FRAME");
    ASSERT_TRUE(frame.isValid());
    frame.findWidgetByName("X")->setValue(128);
    frame.findWidgetByName("Y")->setValue(256);
    frame.findWidgetByName("WIDTH")->setValue(512);
    frame.findWidgetByName("HEIGHT")->setValue(512);
    observer->sendNewNumber(frame);
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->number("CCD_FRAME.X") == 128 && observer->number("CCD_FRAME.Y") == 256 &&
               observer->number("CCD_FRAME.WIDTH") == 512 && observer->state("CCD_FRAME") == IPS_OK;
    })) << observer->messages();

    observer->expose(2.0);
    ASSERT_TRUE(observer->wait_for([&] { return observer->images() > 0; })) << observer->messages();
    ASSERT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK)) << observer->messages();
    auto cards = received_cards(*server, *observer, "binned.fits");
    ASSERT_EQ(cards.count("ERROR"), 0u) << cards["ERROR"];
    EXPECT_EQ(cards["SHAPE"], "256x256");
    EXPECT_EQ(cards["BITPIX"], "16");
    EXPECT_EQ(cards["XBINNING"], "2");
    EXPECT_EQ(cards["YBINNING"], "2");
    // Logical pixel 1 is centred on physical 129.5 (x) and 257.5 (y).
    EXPECT_EQ(std::stod(cards["LTV1"]), -63.75);
    EXPECT_EQ(std::stod(cards["LTV2"]), -127.75);
    EXPECT_EQ(std::stod(cards["LTM1_1"]), 0.5);
    EXPECT_EQ(std::stod(cards["LTM2_2"]), 0.5);
    EXPECT_EQ(cards["ISTART"], "129"); // the subframe's first pixel on the array
    EXPECT_EQ(cards.count("NSATPIX"), 1u);
    EXPECT_EQ(cards["JSTART"], "257");
    std::string report;
    const fs::path binned = fs::path(server->dir()) / "binned.fits";
    EXPECT_TRUE(fitsverify_passes(binned, report)) << report;

    // numpy bins the whole frame's region: the mean of each box, halves up
    // (the counts are not negative).
    const std::string compare =
        run("/usr/bin/python3 -c \"import sys, numpy as np; from astropy.io import fits; "
            "w = fits.getdata(sys.argv[1]).astype(np.int64)[256:768, 128:640]; "
            "b = (2 * w.reshape(256, 2, 256, 2).sum(axis=(1, 3)) + 4) // 8; "
            "f = fits.getdata(sys.argv[2]).astype(np.int64); "
            "print('same' if (b == f).all() else 'differ in %d pixels' % (b != f).sum())\" " +
            whole.string() + " " + binned.string() + " 2>&1");
    EXPECT_EQ(compare, "same\n");

    ASSERT_TRUE(observer->wait_for([&] { return fs::exists(saved) && !fs::is_empty(saved); }));
    std::vector<fs::path> files(fs::directory_iterator(saved), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(slurp(files[0]) == observer->image()) << "the file saved is not the file sent";
}

// A frame or binning the array cannot give is refused with the reason in
// the Alert; the frame in force stays, and the next exposure uses it.
TEST_F(IndiDriver, ARefusedFrameSaysWhyAndTheFrameInForceStays) {
    start();
    connect_and_set_up(256, 256);
    struct frame_case {
        const char* property;
        std::vector<std::pair<std::string, std::string>> values;
        const char* reason;
    };
    const frame_case cases[] = {
        {"CCD_FRAME", {{"WIDTH", "512"}, {"HEIGHT", "512"}}, "goes outside the 256 x 256 array"},
        {"CCD_FRAME", {{"X", "-5"}}, "cannot start at -5, 0"},
        {"CCD_FRAME", {{"WIDTH", "0"}}, "has no pixels"},
        {"CCD_FRAME", {{"WIDTH", "-5"}}, "has no pixels"},
        {"CCD_FRAME", {{"WIDTH", "100.5"}}, "not a whole number"},
        {"CCD_BINNING", {{"HOR_BIN", "5"}}, "1 to 4 on each side"},
        {"CCD_BINNING", {{"HOR_BIN", "3"}}, "does not divide into whole 3 x 1 bins"},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(number_request(c.property, c.values));
        const std::string alert =
            alert_message(server->port(), number_request(c.property, c.values), c.property);
        EXPECT_NE(alert.find(c.reason), std::string::npos) << alert;
        EXPECT_NE(alert.find("The frame stays 256 x 256 at 0, 0, binned 1 x 1"), std::string::npos)
            << alert;
    }
    // Text for a number never reaches the driver: the library says so.
    alert_message(server->port(), number_request("CCD_FRAME", {{"WIDTH", "text"}}), "CCD_FRAME",
                  2s);
    EXPECT_TRUE(observer->wait_message("CCD_FRAME: Bad format text")) << observer->messages();
    EXPECT_EQ(observer->number("CCD_FRAME.WIDTH"), 256);
    EXPECT_EQ(observer->number("CCD_BINNING.HOR_BIN"), 1);
    expose_and_check(2.0, 256, 256);
}

// Fast exposures follow each other while the read-out is shorter than the
// exposure (a 256 x 256 frame reads in about 16 ms): every frame comes.
// A 1024 x 1024 frame reads in about 0.25 s, longer than 0.2 s: refused at
// once, with the reason, and nothing runs.
TEST_F(IndiDriver, FastExposuresDeliverEveryFrameOrAreRefusedAtOnce) {
    start();
    connect_and_set_up(256, 256);
    observer->choose("CCD_FAST_TOGGLE", "INDI_ENABLED");
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("CCD_FAST_TOGGLE.INDI_ENABLED"); }))
        << observer->messages();
    observer->set_number("CCD_FAST_COUNT", "FRAMES", 5);
    ASSERT_TRUE(observer->wait_for([&] { return observer->number("CCD_FAST_COUNT.FRAMES") == 5; }))
        << observer->messages();
    observer->expose(0.2);
    ASSERT_TRUE(observer->wait_for([&] { return observer->images() >= 5; }))
        << observer->messages();
    ASSERT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK)) << observer->messages();
    EXPECT_EQ(observer->images(), 5);
    EXPECT_EQ(observer->messages_with("Rapid exposure not possible"), 0) << observer->messages();
    const std::vector<IPState> seen = observer->states_seen("CCD_EXPOSURE");
    EXPECT_EQ(std::find(seen.begin(), seen.end(), IPS_ALERT), seen.end());
    auto cards = received_cards(*server, *observer, "fast.fits");
    EXPECT_EQ(cards["SHAPE"], "256x256");

    ASSERT_TRUE(observer->setup(1024, 1024)) << observer->messages();
    observer->set_number("CCD_FAST_COUNT", "FRAMES", 3);
    ASSERT_TRUE(observer->wait_for([&] { return observer->number("CCD_FAST_COUNT.FRAMES") == 3; }))
        << observer->messages();
    const std::string alert = alert_message(server->port(), exposure_request(0.2), "CCD_EXPOSURE");
    EXPECT_NE(alert.find("Fast exposures of 0.200 s are not possible"), std::string::npos) << alert;
    EXPECT_NE(alert.find("read-out takes about 0.250 s"), std::string::npos) << alert;
    EXPECT_EQ(observer->images(), 5);
}

// Coadds: CCD_EXPOSURE is the total, split into VELKOR_COADDS exposures
// the engine adds into a 32-bit frame (NCOADDS, ITIME = total / N, EXPTIME
// = total). The quick look fills VELKOR_FRAME_STATS; the saturation level
// reaches NSATPIX and SATURATE. A total that does not split into whole
// milliseconds is refused unsent. Both settings are saved.
TEST_F(IndiDriver, CoaddsSplitTheTotalAndTheFrameStatisticsFollowEachFrame) {
    start({}, saved_home());
    connect_and_set_up(256, 256);
    observer->set_number("VELKOR_COADDS", "COADDS", 4);
    observer->set_number("VELKOR_SATURATION", "LEVEL", 1000);
    ASSERT_TRUE(observer->wait_for([&] {
        return observer->number("VELKOR_COADDS.COADDS") == 4 &&
               observer->number("VELKOR_SATURATION.LEVEL") == 1000;
    })) << observer->messages();

    observer->expose(2.0);
    ASSERT_TRUE(observer->wait_for([&] { return observer->images() > 0; })) << observer->messages();
    ASSERT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK)) << observer->messages();
    auto cards = received_cards(*server, *observer, "coadds.fits");
    ASSERT_EQ(cards.count("ERROR"), 0u) << cards["ERROR"];
    EXPECT_EQ(cards["BITPIX"], "32");
    EXPECT_EQ(cards["NCOADDS"], "4");
    EXPECT_EQ(cards["ITIME"], "0.5");
    EXPECT_EQ(cards["EXPTIME"], "2.0");
    EXPECT_EQ(cards["SATURATE"], "4000");
    ASSERT_TRUE(observer->wait_state("VELKOR_FRAME_STATS", IPS_OK)) << observer->messages();
    // The figures are those of the file the client got.
    EXPECT_EQ(observer->number("VELKOR_FRAME_STATS.MIN"), std::stod(cards["MIN"]));
    EXPECT_EQ(observer->number("VELKOR_FRAME_STATS.MAX"), std::stod(cards["MAX"]));
    EXPECT_EQ(observer->number("VELKOR_FRAME_STATS.NSATPIX"), std::stod(cards.at("NSATPIX")));
    const double median = observer->number("VELKOR_FRAME_STATS.MEDIAN");
    EXPECT_GT(median, std::stod(cards["MIN"]));
    EXPECT_LT(median, std::stod(cards["MAX"]));
    EXPECT_GT(observer->number("VELKOR_FRAME_STATS.SIGMA"), 0);
    EXPECT_GT(observer->number("VELKOR_FRAME_STATS.FULL_PERCENT"), 0);

    observer->set_number("VELKOR_COADDS", "COADDS", 3);
    ASSERT_TRUE(observer->wait_for([&] { return observer->number("VELKOR_COADDS.COADDS") == 3; }));
    const std::string alert = alert_message(server->port(), exposure_request(0.01), "CCD_EXPOSURE");
    EXPECT_NE(alert.find("0.010 s cannot be split into 3 coadds of whole milliseconds"),
              std::string::npos)
        << alert;
    EXPECT_EQ(observer->images(), 1);

    restart();
    connect_again();
    EXPECT_TRUE(observer->wait_for([&] { return observer->number("VELKOR_COADDS.COADDS") == 3; }))
        << observer->messages();
    EXPECT_EQ(observer->number("VELKOR_SATURATION.LEVEL"), 1000);
}

// The simulator's entry as a new observer meets it: an empty INDI
// configuration folder and CONNECT, nothing else. It opens the simulated
// controller, sets it up and shows the simulated array's temperature.
TEST_F(IndiDriver, TheSimulatorEntryConnectsWithNoConfiguration) {
    start({}, {}, SIM_DRIVER, SIM_DEVICE);
    const fs::path config = fs::path(server->dir()) / ".indi";
    EXPECT_TRUE(!fs::exists(config) || fs::is_empty(config));
    EXPECT_EQ(observer->text("VELKOR_CONTROLLER.DEVICE"), "sim:0");
    connect_again();
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_OK) << observer->messages();
    // Nothing was saved: the message says the defaults went in, not a setup
    // of the observer's.
    EXPECT_TRUE(
        observer->wait_message("Default setup applied at connect (application 1, 1024 x 1024)."))
        << observer->messages();
    EXPECT_EQ(observer->messages().find("Saved setup applied"), std::string::npos)
        << observer->messages();
    EXPECT_EQ(observer->number("CCD_INFO.CCD_MAX_X"), 1024);
    EXPECT_EQ(observer->number("CCD_INFO.CCD_MAX_Y"), 1024);
    EXPECT_TRUE(observer->wait_for([&] {
        return observer->updates("CCD_TEMPERATURE") >= 2 &&
               near(observer->number(TEMPERATURE), REST_C, 0.5);
    })) << observer->messages();
    expose_and_check(2.0, 1024, 1024);
}

// The camera's entry opens the device node until its configuration names
// another controller. Without one, the connect fails with the reason and
// Alerts; with one saved, CONNECT alone opens it.
TEST_F(IndiDriver, TheCameraEntryOpensTheControllerItsConfigurationNames) {
    start({}, saved_home());
    EXPECT_EQ(observer->text("VELKOR_CONTROLLER.DEVICE"), "/dev/vediz0");
    observer->connectDevice(DEVICE);
    EXPECT_TRUE(observer->wait_state("VELKOR_CONTROLLER", IPS_ALERT)) << observer->messages();
    EXPECT_TRUE(observer->wait_state("CONNECTION", IPS_ALERT)) << observer->messages();
    EXPECT_TRUE(observer->wait_message("[ERROR] Cannot open the controller /dev/vediz0: "))
        << observer->messages();
    EXPECT_FALSE(observer->on("CONNECTION.CONNECT"));

    // What an earlier night saved: the simulated controller.
    observer.reset();
    server.reset();
    fs::create_directories(fs::path(saved_home()) / ".indi");
    write_file(fs::path(saved_home()) / ".indi" / (std::string(DEVICE) + "_config.xml"),
               std::string("<INDIDriver>\n<newTextVector device='") + DEVICE +
                   "' name='VELKOR_CONTROLLER'>\n  <oneText name='DEVICE'>\n      sim:0\n  "
                   "</oneText>\n</newTextVector>\n</INDIDriver>\n");
    start({}, saved_home());
    EXPECT_EQ(observer->text("VELKOR_CONTROLLER.DEVICE"), "sim:0");
    connect_again();
    EXPECT_EQ(observer->state("VELKOR_SETUP"), IPS_OK) << observer->messages();
    EXPECT_NE(observer->state("VELKOR_CONTROLLER"), IPS_ALERT);
}

// With VELKOR_SHUTTER on, a dark closes the shutter (CSH to the utility
// board) before it starts, and is dark: the simulated array behind the
// closed shutter sees no sky and no stars. The next light opens it (OSH),
// even with the setting turned off meanwhile.
TEST_F(IndiDriver, WithAShutterADarkIsTakenClosedAndTheNextLightOpensIt) {
    const std::string trace = "/tmp/velkor-indi-shutter-" + std::to_string(::getpid());
    ::unlink(trace.c_str());
    start({{"VELKOR_TRACE", trace}}, saved_home());
    connect_and_set_up(256, 256);
    observer->choose("VELKOR_SHUTTER", "INDI_ENABLED");
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("VELKOR_SHUTTER.INDI_ENABLED"); }));

    // A 20 s frame of the given kind: its median and FRAME card; the trace
    // lines its exposure added.
    struct frame {
        double median;
        std::string kind;
        std::vector<std::string> trace;
    };
    auto take = [&](const char* type) {
        observer->choose("CCD_FRAME_TYPE", type);
        EXPECT_TRUE(observer->wait_for(
            [&] { return observer->on(std::string("CCD_FRAME_TYPE.") + type); }));
        const std::size_t mark = trace_lines(trace).size();
        const int before = observer->images();
        observer->expose(20);
        EXPECT_TRUE(observer->wait_for([&] { return observer->images() > before; }))
            << observer->messages();
        EXPECT_TRUE(observer->wait_state("CCD_EXPOSURE", IPS_OK)) << observer->messages();
        const fs::path file = fs::path(server->dir()) / (std::string(type) + ".fits");
        write_file(file, observer->image());
        return frame{median_of(file), astropy_cards(file)["FRAME"], trace_lines(trace, mark)};
    };
    const frame light = take("FRAME_LIGHT");
    const frame dark = take("FRAME_DARK");
    // The setting turned off after the dark: the shutter it closed still
    // opens for the next light.
    observer->choose("VELKOR_SHUTTER", "INDI_DISABLED");
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("VELKOR_SHUTTER.INDI_DISABLED"); }));
    const frame next = take("FRAME_LIGHT");
    observer->choose("VELKOR_SHUTTER", "INDI_ENABLED");
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("VELKOR_SHUTTER.INDI_ENABLED"); }));
    ::unlink(trace.c_str());

    EXPECT_TRUE(sent_to_utility_board(light.trace, "4f5348")); // OSH
    EXPECT_TRUE(sent_to_utility_board(dark.trace, "435348"));  // CSH
    EXPECT_FALSE(sent_to_utility_board(dark.trace, "4f5348"));
    EXPECT_TRUE(sent_to_utility_board(next.trace, "4f5348"));
    EXPECT_EQ(dark.kind, "Dark");
    EXPECT_EQ(light.kind, "Light");
    // The sky alone is 1000 ADU in 20 s; the dark current 400 ADU.
    EXPECT_LT(dark.median, light.median - 800) << dark.median << " vs " << light.median;
    EXPECT_GT(dark.median, 1000 + 300) << "bias and dark current stay";
    EXPECT_NEAR(next.median, light.median, 100);

    // Saved: the next driver has it on again.
    restart();
    EXPECT_TRUE(observer->wait_for([&] { return observer->on("VELKOR_SHUTTER.INDI_ENABLED"); }));
}

// A shutter that does not move fails the exposure before it starts, with
// the controller's reason at the property and as an error.
TEST_F(IndiDriver, AShutterThatDoesNotMoveFailsTheExposureWithTheReason) {
    start();
    connect_and_set_up(128, 128);
    // The timing board's reset leaves the camera off: the utility board
    // then refuses the shutter.
    observer->set_switch("VELKOR_SETUP_STEPS", "CAMERA_ON", ISS_OFF);
    ASSERT_TRUE(observer->wait_for([&] { return !observer->on("VELKOR_SETUP_STEPS.CAMERA_ON"); }));
    ASSERT_TRUE(observer->setup(128, 128));
    observer->choose("VELKOR_SHUTTER", "INDI_ENABLED");
    ASSERT_TRUE(observer->wait_for([&] { return observer->on("VELKOR_SHUTTER.INDI_ENABLED"); }));
    const std::string alert = alert_message(server->port(), exposure_request(2), "CCD_EXPOSURE");
    EXPECT_NE(alert.find("The shutter did not open (OSH to the utility board): ***ERR."),
              std::string::npos)
        << alert;
    EXPECT_TRUE(observer->wait_message("[ERROR] The shutter did not open")) << observer->messages();
    EXPECT_EQ(observer->images(), 0);
}

// The image stays in memory: no folder in /tmp or TMPDIR, while the
// driver runs or after it.
TEST_F(IndiDriver, TheDriverLeavesNoScratchFolder) {
    const fs::path tmp = fs::path(saved_home()) / "tmp";
    fs::create_directories(tmp);
    const std::vector<std::string> before = scratch_folders();
    auto new_folders = [&] {
        std::vector<std::string> now = scratch_folders(), added;
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        return added;
    };
    start({{"TMPDIR", tmp.string()}}, saved_home());
    connect_and_set_up(64, 64);
    expose_and_check(2.0, 64, 64);
    EXPECT_EQ(new_folders(), std::vector<std::string>{});
    observer.reset();
    server.reset();
    EXPECT_EQ(new_folders(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(tmp));
}
