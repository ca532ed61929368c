// The exposure sequence end to end: the whole application offscreen, the
// camera configured from the sample setup file on the simulated
// controller, a manual clock, the observer's presses made inside the
// controller waits, and the file read back by astropy and fitsverify.
#include "../display/iis_fake_server.h"
#include "../display/iis_fifo.h"
#include "announce.h"
#include "ccd_ui.h"
#include "ccd_utils.h"
#include "conversion.h"
#include "direct_dsp.h"
#include "dsp_command.h"
#include "dsp_image.h"
#include "expose_engine.h"
#include "expose_fixture.h"
#include "fits.h"
#include "fits_ui.h"
#include "gfm.h"
#include "operation.h"
#include "sao-iis.h"
#include "setup.h"
#include "setup_ui.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace dspcmd;

// What the observer does while the program waits for the controller.
std::function<void()> during_wait;
int pump() {
    if (during_wait) during_wait();
    return refresh();
}

// The cards and figures read_fits.py prints, by keyword.
std::map<std::string, std::string> astropy(const std::string& path) {
    return velkor_test_table("/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/fits/read_fits.py " +
                             path);
}

std::vector<std::uint16_t> pixels_of(const unsigned char* bytes, std::size_t n) {
    std::vector<std::uint16_t> p(n / 2);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return p;
}

double median(std::vector<std::uint16_t> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

std::string wire(const char* request, std::initializer_list<int> words) {
    std::string s = std::string("send ") + request;
    char buf[16];
    for (int w : words) {
        std::snprintf(buf, sizeof buf, " %06x", w & 0xFFFFFF);
        s += buf;
    }
    return s;
}

bool has(const lines& l, const std::string& s) {
    return std::find(l.begin(), l.end(), s) != l.end();
}

const std::string REMAINING = "Exposure time remaining (secs): ";

class Sequence : public ExposeWindow {
  protected:
    void SetUp() override {
        ExposeWindow::SetUp();
        // A notice no test waits for is recorded and answered, never left up.
        unasked = std::make_unique<NoticeRecorder>();
        unsetenv("INDEV");
        unsetenv("OUTDEV");
        configure(64, 48);
        dsp_set(dsp, {{REPLY_FUNC_PTR, pump}});
        beeps = 0;
        set_expctl_beeper(obj, [this] { ++beeps; });
        set_expctl_value(obj, {{IMAGE_FILENAME, "TEST0002"}, {IMAGE_DIRECTORY, dir()}});
        reset_expctl_panel(obj);
        trace();
        log_start = message_written();
    }
    void TearDown() override {
        during_wait = nullptr;
        set_expctl_beeper(obj, {});
        unasked.reset();
        ExposeWindow::TearDown();
    }

    // The sample setup file with Apply; a size other than its 1024 x 1024
    // typed into the form first.
    void configure(int ncols = 0, int nrows = 0) {
        load_setup_gfm_proc(ccd_obj->Gfm, VELKOR_SOURCE_DIR "/share", "sim-1024.setup");
        if (ncols) {
            ::Setup->ncols_text->setText(QString::number(ncols));
            ::Setup->nrows_text->setText(QString::number(nrows));
        }
        ::Setup->apply_button->click();
        ASSERT_EQ(ccd_obj->next_func_ptr, do_setup);
        ccd_obj->next_func_ptr();
        ASSERT_EQ(get_setup_value(ccd_obj->setup_obj, CCD_SETUP_COMPLETE), 1);
        ASSERT_EQ(sim->memory(2, 'Y', 1), ncols ? ncols : 1024);
    }

    void set_time(const char* seconds) { type(ip()->exposure_time_setting, seconds); }
    void tick(QCheckBox* box, bool on) {
        if (box->isChecked() != on) box->click();
    }

    // EXPOSE, then the main loop's turn.
    void expose() {
        ASSERT_TRUE(shown(ip()->expose_button));
        ASSERT_TRUE(ip()->expose_button->isEnabled());
        ip()->expose_button->click();
        ASSERT_EQ(ccd_obj->next_func_ptr, do_expose);
        ccd_obj->next_func_ptr();
    }

    // Records each new footer text and progress bar text the observer sees.
    void watch() {
        during_wait = [this] {
            if (footers.empty() || footers.back() != footer()) footers.push_back(footer());
            const std::string bar =
                ip()->progress->isVisible() ? ip()->progress->text().toStdString() : std::string();
            if (bars.empty() || bars.back() != bar) bars.push_back(bar);
            if (act) act();
        };
    }

    // Idle again: EXPOSE and the time shown, nothing pending, abort clear.
    void expect_idle() {
        EXPECT_TRUE(shown(ip()->expose_button));
        EXPECT_TRUE(ip()->expose_button->isEnabled());
        EXPECT_TRUE(shown(ip()->exposure_time_setting));
        EXPECT_FALSE(shown(ip()->abort_button));
        EXPECT_FALSE(shown(ip()->pause_button));
        EXPECT_FALSE(shown(ip()->change_time_field));
        EXPECT_TRUE(shown(ip()->readout_ccd_button));
        EXPECT_TRUE(ip()->readout_ccd_button->isEnabled());
        EXPECT_TRUE(shown(ip()->save_to_disk_button));
        EXPECT_FALSE(shown(ip()->progress));
        EXPECT_EQ(footer(), "");
        EXPECT_EQ(ccd_obj->next_func_ptr, nullptr);
        EXPECT_EQ(dsp->abort, 0);
    }

    long file_size(const std::string& name) {
        struct stat st {};
        return stat(file(name).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    // The pixel bytes of an image file, behind its header.
    // Unsigned counts are stored with the sign bit flipped (BZERO 32768):
    // given back as the controller's counts, so they compare with memory.
    std::string file_pixels(const std::string& name) {
        const std::string all = read_file(file(name));
        if (all.size() < 2880) return {};
        std::string px = all.substr(2880);
        const std::string header = all.substr(0, 2880);
        const auto card = [&](const std::string& key) {
            const std::size_t at = header.find(key);
            return at == std::string::npos ? -1L : std::atol(header.substr(at + 10, 20).c_str());
        };
        if (card("BZERO   =") == 32768) {
            const long n = card("NAXIS1  =") * card("NAXIS2  =") * 2;
            for (long i = 0; i < n && i < static_cast<long>(px.size()); i += 2)
                px[static_cast<std::size_t>(i)] ^= static_cast<char>(0x80);
        }
        return px;
    }
    static const unsigned char* image_bytes() { return ccd_obj->image_memory->bytes().data(); }
    // The first bytes of the frame in memory as file_pixels() gives a
    // file's: a single frame's raw counts, a dual frame's 32-bit values.
    std::string memory(std::size_t bytes) {
        const expose_frame& frame = *ccd_obj->frame;
        if (frame.kind() != expose_frame_kind::dual)
            return std::string(reinterpret_cast<const char*>(image_bytes()), bytes);
        std::string out(bytes, '\0');
        frame.data_at(0, std::span(reinterpret_cast<unsigned char*>(out.data()), bytes));
        return out;
    }

    std::unique_ptr<NoticeRecorder> unasked;
    int beeps = 0;
    lines footers, bars;
    std::function<void()> act;
};

// A 10 s exposure from the sample setup (1024 x 1024), Diagnostic on: the
// exposure time goes to X:1, SEX starts it, the footer counts down, the
// file holds the sky and reads back in astropy and fitsverify.
TEST_F(Sequence, TenSecondsFromTheSampleSetup) {
    configure();
    tick(ip()->do_dual_image, true);
    tick(ip()->auto_increment_setting, true);
    set_time("10");
    watch();
    trace();
    log_start = message_written();
    expose();

    const lines w = trace();
    const auto at = [&](const std::string& s) {
        return std::find(w.begin(), w.end(), s) - w.begin();
    };
    EXPECT_LT(at(wire("80100003", {0x204, WRM, 0x200001, 10000})),
              at(wire("80080003", {0x202, SEX})));
    EXPECT_FALSE(has(w, wire("80080003", {0x202, RRR})));
    EXPECT_TRUE(has(w, "image 200000")) << "one frame of 1024 x 1024 x 2 bytes";

    // The countdown, then the read-out; cleared at the end.
    std::vector<std::string> counted;
    for (const std::string& f : footers)
        if (f.starts_with(REMAINING)) counted.push_back(f.substr(REMAINING.size()));
    // The last figure stays while the read waits through the last seconds.
    EXPECT_EQ(counted, (lines{"9", "8", "7", "6", "5", "4"}));
    EXPECT_TRUE(has(footers, "Reading out CCD..."));
    EXPECT_TRUE(has(bars, "1 of 10 s"));
    EXPECT_TRUE(has(bars, "5 of 10 s"));
    EXPECT_TRUE(has(bars, "Reading out 0%"));
    expect_idle();
    EXPECT_EQ(ip()->exposure_time_setting->text(), "    10.000");
    EXPECT_EQ(ip()->filename_field->text(), "TEST0003");
    EXPECT_EQ(beeps, 1);

    const std::string l = log();
    EXPECT_TRUE(l.starts_with("**************************\nStarting exposure sequence...\n"
                              "Saving image header to disk...\n"))
        << l;
    // The quick look at the frame comes between the read-out and the save.
    const std::size_t look = l.find("Reading out CCD...\nTEST0002: median ");
    EXPECT_NE(look, std::string::npos) << l;
    EXPECT_NE(
        l.find("% of full scale\nSave complete.\nDisplay in progress\nopening connection\n"
               "Open Connection to Ximtool failed\nThe image was not shown: the display server "
               "on " +
                   si_pipe_name() +
                   " could not be reached (is it running?).\nExposure sequence failed.\n",
               look),
        std::string::npos)
        << l;

    // The file: the image memory behind the header, the sky in it.
    const std::size_t bytes = 1024 * 1024 * 2;
    EXPECT_EQ(file_size("TEST0002"), 2880 + (bytes + 2879) / 2880 * 2880);
    const std::string px = file_pixels("TEST0002");
    ASSERT_GE(px.size(), bytes);
    EXPECT_TRUE(px.compare(0, bytes, memory(bytes)) == 0);
    const auto sky = pixels_of(reinterpret_cast<const unsigned char*>(px.data()), bytes);
    EXPECT_NEAR(median(sky), 1000 + 0.07 * 10000, 150) << "bias, dark current and sky";
    EXPECT_GT(*std::max_element(sky.begin(), sky.end()), median(sky) + 1000) << "stars";

    auto cards = astropy(file("TEST0002"));
    EXPECT_EQ(cards["SHAPE"], "1024x1024");
    EXPECT_EQ(cards["EXPTIME"], "10.0");
    EXPECT_EQ(cards["IRAFNAME"], "TEST0002");
    EXPECT_TRUE(std::regex_match(cards["DATE-OBS"], std::regex(R"(\d{4}-\d\d-\d\d)")))
        << cards["DATE-OBS"];
    EXPECT_TRUE(std::regex_match(cards["UTSTART"], std::regex(R"(\d\d:\d\d:\d\d)")));
    EXPECT_EQ(cards["ISTART"], "1");
    std::string out;
    velkor_test_run("/usr/bin/fitsverify " + file("TEST0002"), out);
    EXPECT_NE(out.find("0 error(s)"), std::string::npos) << out;
}

// Diagnostic off: RRR, a reset frame at the start and the signal at the
// end. The file holds their difference exactly, as 32-bit values: a 5 s
// 1024 x 1024 frame of the sky has star cores more than 32767 counts
// above their reset, which a 16-bit difference would wrap to large
// negative values. astropy reads every pixel as signal minus reset;
// fitsverify finds no error.
TEST_F(Sequence, DualImageKeepsTheDifference) {
    configure(1024, 1024);
    tick(ip()->do_dual_image, false);
    tick(ip()->do_display, false);
    set_time("5");
    expose();
    const lines w = trace();
    EXPECT_TRUE(has(w, wire("80080003", {0x202, RRR})));
    EXPECT_FALSE(has(w, wire("80080003", {0x202, SEX})));
    const std::size_t bytes = 1024 * 1024 * 2;
    const auto signal = pixels_of(image_bytes() + bytes, bytes);
    EXPECT_GT(median(signal), 1000);
    const std::string reset_file = file("reset.raw"), signal_file = file("signal.raw");
    std::ofstream(reset_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_bytes()), static_cast<long>(bytes));
    std::ofstream(signal_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_bytes() + bytes), static_cast<long>(bytes));
    std::string out;
    ASSERT_EQ(velkor_test_run("/usr/bin/python3 " VELKOR_SOURCE_DIR "/tests/fits/check_dual.py " +
                                  file("TEST0002") + " " + reset_file + " " + signal_file,
                              out),
              0)
        << out;
    EXPECT_NE(out.find("BITPIX\t32\n"), std::string::npos) << out;
    EXPECT_NE(out.find("PIXELS\t1048576\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DIFFER\t0\n"), std::string::npos) << out;
    // The frame has what a 16-bit difference would have wrapped.
    EXPECT_EQ(out.find("WANT_ABOVE_32767\t0\n"), std::string::npos) << out;
    velkor_test_run("/usr/bin/fitsverify " + file("TEST0002"), out);
    EXPECT_NE(out.find("0 error(s)"), std::string::npos) << out;
    EXPECT_NE(log().find("Exposure sequence complete.\n"), std::string::npos);
    expect_idle();
}

// PAUSE during the countdown: PEX, the notice, "paused" on the bar; the
// time spent paused does not count; RESUME sends REX.
TEST_F(Sequence, PauseAndResume) {
    set_time("10");
    tick(ip()->do_display, false);
    std::vector<std::string> seen_in_notice;
    NoticeRecorder notices;
    set_notice_handler([&](const notice& n) {
        seen_in_notice = n.lines;
        seen_in_notice.insert(seen_in_notice.end(), n.buttons.begin(), n.buttons.end());
        EXPECT_EQ(n.owner, ip()->expctl_popup);
        EXPECT_EQ(ip()->progress->text(), "paused");
        clock.advance(5000); // the observer takes five seconds
        return 1;
    });
    watch();
    bool pressed = false;
    act = [&] {
        if (!pressed && footer() == REMAINING + "7") {
            pressed = true;
            ip()->pause_button->click();
        }
    };
    expose();
    EXPECT_EQ(seen_in_notice, (lines{"Exposure Paused!...", "RESUME"}));
    const lines w = trace();
    const auto at = [&](const std::string& s) {
        return std::find(w.begin(), w.end(), s) - w.begin();
    };
    const auto pex = at(wire("80080003", {0x202, PEX}));
    ASSERT_LT(pex, static_cast<long>(w.size()));
    EXPECT_LT(pex, at(wire("80080003", {0x202, REX})));
    std::vector<std::string> counted;
    for (const std::string& f : footers)
        if (f.starts_with(REMAINING)) counted.push_back(f.substr(REMAINING.size()));
    // The last figure stays while the read waits through the last seconds.
    EXPECT_EQ(counted, (lines{"9", "8", "7", "6", "5", "4"}));
    EXPECT_GE(clock.now_ms(), 15000);
    EXPECT_EQ(pause_flag, 0);
    EXPECT_EQ(astropy(file("TEST0002"))["EXPTIME"], "10.0");
    EXPECT_NE(log().find("Exposure paused.\nResuming exposure...\n"), std::string::npos) << log();
    expect_idle();
}

// Change Exposure Time to 12 s (the field as the sequence writes it, with
// a fraction that is dropped): Y:0x18 gets 12000, the countdown follows,
// and the field and the file's EXPTIME end at 12.
TEST_F(Sequence, ChangeExposureTimeTo12) {
    set_time("10");
    tick(ip()->do_display, false);
    watch();
    std::string field_at_start;
    bool pressed = false;
    act = [&] {
        if (!pressed && footer() == REMAINING + "8") {
            pressed = true;
            field_at_start = ip()->change_time_field->text().toStdString();
            type(ip()->change_time_field, "    12.500");
            ip()->change_exp_time->click();
        }
    };
    expose();
    EXPECT_EQ(field_at_start, "    10.000");
    EXPECT_TRUE(has(trace(), wire("80100003", {0x204, WRM, 0x400018, 12000})));
    std::vector<std::string> counted;
    for (const std::string& f : footers)
        if (f.starts_with(REMAINING)) counted.push_back(f.substr(REMAINING.size()));
    // The figure goes up once the countdown has taken the new time (at its
    // next poll or the one after, as window events come), then on down.
    ASSERT_GE(counted.size(), 6u);
    EXPECT_EQ(counted[0], "9");
    EXPECT_EQ(counted[1], "8");
    EXPECT_TRUE(std::adjacent_find(counted.begin(), counted.end(), [](auto& a, auto& b) {
                    return std::stoi(b) > std::stoi(a);
                }) != counted.end());
    EXPECT_EQ(counted.back(), "4");
    EXPECT_GE(clock.now_ms(), 12000);
    EXPECT_EQ(target_time, 12000);
    EXPECT_NE(log().find("Exposure time changed to 12.000 s.\n"), std::string::npos) << log();
    EXPECT_EQ(ip()->exposure_time_setting->text(), "    12.000");
    EXPECT_EQ(astropy(file("TEST0002"))["EXPTIME"], "12.0");
    EXPECT_TRUE(file_pixels("TEST0002").compare(0, 64 * 48 * 2, memory(64 * 48 * 2)) == 0)
        << "the header rewritten, the pixels kept";
    expect_idle();
}

// Abort Exposure: "No" goes on, "Yes" sends ABR and ends the sequence with
// no image, no display and the buttons idle.
TEST_F(Sequence, AbortNoThenYes) {
    set_time("10");
    NoticeRecorder notices({1, 0}); // "No", then "Yes"
    watch();
    std::string pressed_at;
    act = [&] {
        const std::string f = footer();
        if ((f == REMAINING + "8" || f == REMAINING + "6") && f != pressed_at) {
            pressed_at = f;
            ip()->abort_button->click();
        }
    };
    expose();
    ASSERT_EQ(notices.notices.size(), 2u);
    EXPECT_EQ(notices.notices[1].lines, (lines{"Really Abort?"}));
    EXPECT_EQ(notices.notices[1].buttons, (lines{"No", "Yes"}));
    const lines w = trace();
    EXPECT_EQ(std::count(w.begin(), w.end(), wire("80080003", {0x202, ABR})), 1);
    const std::string l = log();
    EXPECT_NE(l.find("Exposure Aborted.\n"), std::string::npos) << l;
    EXPECT_EQ(l.find("Display in progress"), std::string::npos);
    EXPECT_EQ(l.find("Save complete."), std::string::npos);
    EXPECT_EQ(l.find("complete"), std::string::npos);
    EXPECT_EQ(file_size("TEST0002"), -1) << "nothing passes for the image";
    EXPECT_EQ(files(), lines{}) << "and no partial file is left";
    EXPECT_FALSE(sim->exposing());
    EXPECT_EQ(beeps, 0);
    expect_idle();
}

// What a screen reader hears of an exposure: the countdown at its first
// poll, then at most every 10 s, and its end (the read-out, or the closing
// line of an aborted one). Each announcement shows the notification afresh.
namespace {
class Listener : public QObject {
  public:
    std::vector<std::pair<std::int64_t, std::string>> said;
    int shown = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::DynamicPropertyChange)
            said.emplace_back(dsp_get_clock().now_ms(),
                              last_announcement(static_cast<QWidget*>(o)).toStdString());
        if (e->type() == QEvent::Show) ++shown;
        return false;
    }
};
} // namespace

TEST_F(Sequence, CountdownIsAnnouncedEveryTenSecondsAndAtItsEnd) {
    Listener listener;
    ip()->announcer->installEventFilter(&listener);
    auto& said = listener.said;
    tick(ip()->do_display, false);
    tick(ip()->do_save, false);
    NoticeRecorder notices({0}); // "Yes" to "Really Abort?"
    watch();
    const auto texts = [&] {
        lines t;
        for (const auto& [ms, text] : said)
            t.push_back(text);
        return t;
    };

    set_time("60");
    expose();
    EXPECT_EQ(texts(),
              (lines{REMAINING + "59", REMAINING + "49", REMAINING + "39", REMAINING + "29",
                     REMAINING + "19", REMAINING + "9", "Reading out CCD..."}));
    for (std::size_t i = 1; i + 1 < said.size(); ++i)
        EXPECT_GE(said[i].first - said[i - 1].first, 10000) << said[i].second;

    said.clear();
    set_time("30");
    act = [&] {
        if (footer() == REMAINING + "15" && shown(ip()->abort_button)) ip()->abort_button->click();
    };
    expose();
    EXPECT_EQ(texts(), (lines{REMAINING + "29", REMAINING + "19", "Exposure Aborted."}));
    EXPECT_EQ(listener.shown, 10);
    ip()->announcer->removeEventFilter(&listener);
    expect_idle();
}

// Each pre-flight problem: its notice over its window, only the interface
// reset on the wire, no state change.
struct CheckCase {
    const char* name;
    int code;
    lines notice;
    bool setup_window;
};
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}
class Check : public Sequence, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Check, NoticeAndNothingSent) {
    const CheckCase& c = GetParam();
    SETUP_OBJ* setup = ccd_obj->setup_obj;
    switch (c.code) {
    case -3: // every other setting wrong as well: the setup comes first
        set_setup_value(setup, {{CCD_SETUP_COMPLETE, 0}, {DO_DIMENSIONS, 0}});
        set_time("-123.456");
        type(ip()->filename_field, "");
        break;
    case -2:
        set_time("-123.456");
        break;
    case -1:
        type(ip()->filename_field, "");
        break;
    case -4:
        type(ip()->directory_field, "/nonexistent/velkor");
        break;
    case -5:
        set_setup_value(setup, {{DO_DIMENSIONS, 0}});
        break;
    }
    NoticeRecorder notices;
    testing::internal::CaptureStdout();
    expose();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_EQ(notices.notices[0].lines, c.notice);
    EXPECT_EQ(notices.notices[0].owner, c.setup_window ? ::Setup->setup_popup : ip()->expctl_popup);
    EXPECT_EQ(out, c.code == -5 ? "ERROR\n" : "");
    EXPECT_EQ(trace(), (lines{"send 80000009", "send 80040004 000000"}));
    EXPECT_EQ(log(), "");
    expect_idle();
    configure(64, 48);
}

INSTANTIATE_TEST_SUITE_P(
    Expose, Check,
    ::testing::Values(
        CheckCase{"SetupNotCompleteComesFirst",
                  -3,
                  {"The IR Array interface has not been", "configured.  Please select",
                   "'Configure IR Array...' from the", " Setup menu."},
                  false},
        CheckCase{"NoExposureTime", -2, {"You must specify an", "exposure time."}, false},
        CheckCase{"NoFilename", -1, {"You must specify a filename", "to save the image."}, false},
        CheckCase{
            "FileCannotBeCreated", -4, {"The image file specified", "cannot be created."}, false},
        CheckCase{"NoDimensions",
                  -5,
                  {"You have to specify dimensions", "in order to complete setup"},
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe or a device in place of the image file would take the header and
// lose the image: only a regular file will do.
TEST_F(Sequence, ImageFileMustBeARegularFile) {
    ASSERT_EQ(mkfifo(file("pipe").c_str(), 0600), 0);
    type(ip()->filename_field, "pipe");
    NoticeRecorder notices;
    expose();
    EXPECT_EQ(notices.all_lines(), (lines{"The image file specified", "cannot be created."}));
    EXPECT_EQ(log(), "");
}

// Save on, read-out off: the header alone, the name advanced, no exposure;
// Display asks for the read-out. Save without read-out saves the image in
// memory: with none, the observer is told and nothing is written.
TEST_F(Sequence, SaveWithoutReadOut) {
    tick(ip()->do_readout_ccd, false);
    tick(ip()->auto_increment_setting, true);
    set_time("7.5");
    NoticeRecorder notices;
    expose();
    EXPECT_EQ(notices.all_lines(),
              (lines{"You must READOUT_CCD", "in order to display an image.",
                     "There is no image in memory to save: take an exposure or read the array "
                     "out first."}));
    for (const std::string& l : trace())
        EXPECT_TRUE(l == "send 80000009" || l == "send 80040004 000000")
            << l; // the interface reset only
    EXPECT_EQ(files(), lines{});
    EXPECT_EQ(ip()->filename_field->text(), "TEST0002");
    EXPECT_EQ(ip()->exposure_time_setting->text(), "7.5") << "the observer's time stays";
    EXPECT_TRUE(log().ends_with("Exposure sequence failed.\n")) << log();
    expect_idle();
}

// "Readout IRA" then "Save to Disk": RDC reads the array into memory only;
// the save writes header and that image.
TEST_F(Sequence, ReadOutOnlyThenSaveOnly) {
    clock.advance(3000);
    ip()->readout_ccd_button->click();
    ASSERT_EQ(ccd_obj->next_func_ptr, read_out_ccd);
    ccd_obj->next_func_ptr();
    EXPECT_TRUE(has(trace(), wire("80080003", {0x202, RDC})));
    // The quick look of the frame read stands before the closing line.
    EXPECT_TRUE(
        log().starts_with("\nReading out IR Array...\nReading out CCD...\nReadout: median "))
        << log();
    EXPECT_TRUE(log().ends_with("of full scale\nRead out complete...\n")) << log();
    EXPECT_EQ(files(), lines{}) << "a read-out touches no file";
    EXPECT_EQ(beeps, 1);
    const std::string image = memory(64 * 48 * 2);
    EXPECT_NEAR(median(pixels_of(image_bytes(), 64 * 48 * 2)), 1000 + 0.07 * 3000, 150);
    expect_idle();

    log_start = message_written();
    bool busy_seen = false;
    sim->set_slow(50); // every wait lets window events through
    during_wait = [&] {
        busy_seen = busy_seen || (shown(ip()->abort_button3) && !shown(ip()->save_to_disk_button));
    };
    ip()->save_to_disk_button->click();
    ASSERT_EQ(ccd_obj->next_func_ptr, save_to_disk);
    ccd_obj->next_func_ptr();
    EXPECT_TRUE(busy_seen);
    EXPECT_EQ(log(),
              "Saving image header to disk...\n\nSaving the image to disk...\nSave complete.\n");
    EXPECT_TRUE(file_pixels("TEST0002").compare(0, image.size(), image) == 0);
    EXPECT_EQ(astropy(file("TEST0002"))["SHAPE"], "48x64");
    expect_idle();
}

// From the keyboard: each start button hides under the focus as its
// operation starts; the focus lands on what stands in its place (PAUSE, the
// Abort) and comes back to the start button at the end. Focus in another
// window stays there.
TEST_F(Sequence, FocusFollowsTheButtonsThatTakeEachOthersPlace) {
    QDialog* w = ip()->expctl_popup;
    ASSERT_TRUE(activate(w));
    set_time("3");
    tick(ip()->do_save, false); // Save to Disk writes the file
    sim->set_slow(50);          // every wait lets window events through
    struct Case {
        QPushButton* start;
        ccd_operation op;
        QPushButton* during;
    };
    for (auto [start, op, during] : std::initializer_list<Case>{
             {ip()->expose_button, do_expose, ip()->pause_button},
             {ip()->readout_ccd_button, read_out_ccd, ip()->abort_button2},
             {ip()->save_to_disk_button, save_to_disk, ip()->abort_button3}}) {
        const std::string what = start->text().toStdString();
        start->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), start) << what;
        press_key(Qt::Key_Return);
        ASSERT_EQ(ccd_obj->next_func_ptr, op) << what;
        // The start buttons hide and are locked, so the focus may pass
        // through others on its way; it must reach the stand-in.
        bool landed = false;
        const QMetaObject::Connection watch = QObject::connect(
            qApp, &QApplication::focusChanged,
            [&, during = during](QWidget*, QWidget* now) { landed = landed || now == during; });
        ccd_obj->next_func_ptr();
        QObject::disconnect(watch);
        EXPECT_TRUE(landed) << what;
        EXPECT_EQ(QApplication::focusWidget(), start) << what;
    }
    EXPECT_TRUE(log().ends_with("Save complete.\n")) << log();

    // Started while the observer works in the main window: its focus stays.
    ASSERT_TRUE(activate(Ccd->ccd));
    Ccd->fits_button->setFocus(Qt::TabFocusReason);
    bool kept = true;
    during_wait = [&] { kept = kept && QApplication::focusWidget() == Ccd->fits_button; };
    expose();
    EXPECT_TRUE(kept);
    EXPECT_EQ(QApplication::focusWidget(), Ccd->fits_button);
    during_wait = nullptr;
    expect_idle();
}

// Abort Read ends the read-out at once: the interface is reset and the
// read is not reported as complete.
TEST_F(Sequence, AbortRead) {
    configure(2048, 2048); // its read-out takes a second
    log_start = message_written();
    during_wait = [] {
        if (shown(Expctl->abort_button2)) Expctl->abort_button2->click();
    };
    ip()->readout_ccd_button->click();
    ccd_obj->next_func_ptr();
    EXPECT_TRUE(has(trace(), "send 80000009"));
    EXPECT_NE(log().find("Read out ABORTED.\n"), std::string::npos) << log();
    EXPECT_EQ(log().find("complete"), std::string::npos) << log();
    EXPECT_EQ(beeps, 0);
    expect_idle();
}

// Exposure times around the 4 s of the last wait, against frames in each
// of the three read time-out classes: each ends with its image read.
struct SizeCase {
    int cols, rows;
    int timeout;
};
class TimeOutClasses : public Sequence, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TimeOutClasses, EveryExposureEndsWithItsImage) {
    const SizeCase& c = GetParam();
    configure(c.cols, c.rows);
    tick(ip()->do_dual_image, true); // one frame: the largest is beyond two
    tick(ip()->do_save, false);
    tick(ip()->do_display, false);
    for (const char* seconds : {"1", "4", "10.5"}) {
        SCOPED_TRACE(seconds);
        set_time(seconds);
        log_start = message_written();
        trace();
        expose();
        EXPECT_TRUE(std::regex_search(log(), std::regex("Reading out CCD\\.\\.\\.\nFrame: median "
                                                        "[^\n]*% of full scale\n"
                                                        "Exposure sequence complete\\.\n$")))
            << log();
        const lines w = trace();
        char bytes[32];
        std::snprintf(bytes, sizeof bytes, "image %x", c.cols * c.rows * 2);
        EXPECT_TRUE(has(w, bytes)) << bytes;
        EXPECT_TRUE(has(w, wire("80040007", {c.timeout})));
        EXPECT_EQ(static_cast<long>(ccd_obj->image_memory->image_bytes()), c.cols * c.rows * 2);
        expect_idle();
    }
}

INSTANTIATE_TEST_SUITE_P(Expose, TimeOutClasses,
                         ::testing::Values(SizeCase{64, 48, 200}, SizeCase{1024, 1024, 600},
                                           SizeCase{2048, 2048, 1500}),
                         [](const auto& info) {
                             return std::to_string(info.param.cols) + "x" +
                                    std::to_string(info.param.rows);
                         });

// A failed or short image read: logged with its byte counts, no pixels on
// disk (the file keeps its header only), no display, no beep, and the
// sequence ends as failed.
class FailedRead : public Sequence, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailedRead, EndsAsFailedWithNothingOnDisk) {
    sim->add_faults(GetParam());
    set_time("2");
    expose();
    const std::string l = log();
    EXPECT_NE(l.find("Image read failed: "), std::string::npos) << l;
    EXPECT_NE(l.find(" of 6144 bytes"), std::string::npos) << l;
    EXPECT_NE(l.find("Save ABORTED.\nThe image did not arrive whole ("), std::string::npos) << l;
    EXPECT_TRUE(l.ends_with("Exposure sequence failed.\n")) << l;
    EXPECT_EQ(l.find("complete"), std::string::npos);
    EXPECT_EQ(l.find("Display in progress"), std::string::npos);
    EXPECT_EQ(files(), lines{}) << "no file passes for the image";
    EXPECT_EQ(beeps, 0);
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(Expose, FailedRead, ::testing::Values("fail-image", "short-image"),
                         [](const auto& info) {
                             std::string n = info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

// Pixels that cannot be written (a file-size limit, as a full disk, reached
// after the header): the observer is told, "Save ABORTED." with the
// reason, never "Save complete.", the sequence ends as failed; nothing is
// left on disk, the image is in memory and still shown.
TEST_F(Sequence, PixelsOnAFullDisk) {
    set_time("2");
    NoticeRecorder notices;
    // The program ignores SIGXFSZ itself: the limit must not end it.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    expose();
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_EQ(notices.notices.size(), 1u) << "the first failure, said once";
    EXPECT_TRUE(notices.notices[0].lines.at(0).starts_with("The image could not be saved to " +
                                                           file("TEST0002") + " (File too large)"))
        << notices.notices[0].lines.at(0);
    const std::string l = log();
    EXPECT_NE(l.find("Save ABORTED.\n" + file("TEST0002") + ": File too large\n"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("Save complete."), std::string::npos);
    EXPECT_NE(l.find("Display in progress"), std::string::npos);
    EXPECT_TRUE(l.ends_with("Exposure sequence failed.\n")) << l;
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(files(), lines{}) << "no partial file";
    EXPECT_EQ(static_cast<long>(ccd_obj->image_memory->image_bytes()), 6144);
    expect_idle();
}

// A file-size limit below one header block: the header cannot be written;
// the image is still read into memory, nothing claims the save.
TEST_F(Sequence, FileSizeLimit) {
    set_time("2");
    tick(ip()->auto_increment_setting, true);
    tick(ip()->do_display, false);
    NoticeRecorder notices;
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 2000;
    setrlimit(RLIMIT_FSIZE, &small);
    expose();
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_TRUE(notices.all_lines()[0].starts_with("The image file " + file("TEST0002") +
                                                   " cannot be written (File too large)"))
        << notices.all_lines()[0];
    const std::string l = log();
    EXPECT_NE(l.find("Save ABORTED.\n" + file("TEST0002") + ": File too large\n"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("Save complete."), std::string::npos);
    EXPECT_TRUE(l.ends_with("Exposure sequence failed.\n")) << l;
    EXPECT_EQ(ip()->filename_field->text(), "TEST0002") << "not advanced";
    EXPECT_EQ(static_cast<long>(ccd_obj->image_memory->image_bytes()), 6144);
    EXPECT_EQ(files(), lines{}) << "no partial file";
    expect_idle();
}

// A long run of digits advances through a whole exposure: header and
// pixels in the file of the old name, the form at the next.
TEST_F(Sequence, ThirtyDigitRunAdvances) {
    const std::string name = "RUN" + std::string(29, '0') + "9";
    type(ip()->filename_field, QString::fromStdString(name));
    tick(ip()->auto_increment_setting, true);
    tick(ip()->do_display, false);
    set_time("1");
    expose();
    EXPECT_EQ(ip()->filename_field->text().toStdString(), "RUN" + std::string(28, '0') + "10");
    EXPECT_EQ(file_size(name), 2880 + 5 * 2880); // 64 x 48 dual: 32-bit, padded
    EXPECT_TRUE(file_pixels(name).compare(0, 6144, memory(6144)) == 0);
    EXPECT_NE(log().find("Exposure sequence complete.\n"), std::string::npos) << log();
}

// One exposure on the real DS9, on a virtual display of its own: what DS9
// holds, read back over XPA, is the image right side up (its first row at
// the bottom, as the FITS file shows it), not turned over.
class OnDs9 : public Sequence {
  protected:
    void SetUp() override {
        Sequence::SetUp();
        if (access("/usr/bin/ds9", X_OK) != 0 || access("/usr/bin/xpaget", X_OK) != 0)
            GTEST_SKIP() << "ds9 and xpaget are needed";
        char tmpl[] = "/tmp/velkor-ds9.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        server_dir = tmpl;
        home = std::getenv("HOME");
        std::string out;
        // exec: the script's caller is this process, which the server may
        // not outlive.
        ASSERT_EQ(velkor_test_run("exec " VELKOR_SOURCE_DIR "/scripts/display-server start ds9 " +
                                      server_dir,
                                  out),
                  0)
            << out;
        std::ifstream env(server_dir + "/env");
        for (std::string line; std::getline(env, line);)
            if (const auto eq = line.find('='); eq != std::string::npos)
                setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        si_close();
    }
    void TearDown() override {
        si_close();
        if (!server_dir.empty()) {
            std::string out;
            velkor_test_run(VELKOR_SOURCE_DIR "/scripts/display-server stop " + server_dir, out);
            std::filesystem::remove_all(server_dir);
            setenv("HOME", home.c_str(), 1);
        }
        Sequence::TearDown();
    }

    // The values DS9 holds in a w x h box from (x0, y0), y up; NaN where
    // it holds none.
    static std::vector<double> ds9_box(int x0, int y0, int w, int h) {
        std::string out;
        velkor_test_run("xpaget ds9 data image " + std::to_string(x0) + " " + std::to_string(y0) +
                            " " + std::to_string(w) + " " + std::to_string(h) + " no",
                        out);
        std::vector<double> v(static_cast<std::size_t>(w) * h, std::nan(""));
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            int x = 0, y = 0;
            char comma = 0;
            std::string eq, value;
            std::istringstream ls(line);
            if (!(ls >> x >> comma >> y >> eq >> value)) continue;
            if (value[0] == '<' || value[0] == '>') value.erase(0, 1);
            x -= x0;
            y -= y0;
            if (x >= 0 && x < w && y >= 0 && y < h)
                v[static_cast<std::size_t>(y) * w + x] = std::stod(value);
        }
        return v;
    }

    // How well the shown values follow the image when its row r is shown
    // at box row f(r): the correlation of the shown values with the
    // pixels clipped to the shown range.
    static double follows(const std::vector<double>& shown, const std::vector<std::uint16_t>& image,
                          int w, int h, bool flipped) {
        double lo = 1e300, hi = -1e300;
        for (double d : shown)
            if (!std::isnan(d)) lo = std::min(lo, d), hi = std::max(hi, d);
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        int n = 0;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                const double y = shown[static_cast<std::size_t>(flipped ? h - 1 - r : r) * w + c];
                if (std::isnan(y)) continue;
                const double x =
                    std::clamp<double>(image[static_cast<std::size_t>(r) * w + c], lo, hi);
                sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y, ++n;
            }
        if (n == 0) return 0;
        const double cov = sxy / n - sx / n * sy / n;
        const double vx = sxx / n - sx / n * sx / n, vy = syy / n - sy / n * sy / n;
        return vx > 0 && vy > 0 ? cov / std::sqrt(vx * vy) : 0;
    }

    std::string server_dir, home;
};

TEST_F(OnDs9, OneExposureRightSideUp) {
    const int w = 256, h = 200;
    configure(w, h);
    tick(ip()->do_dual_image, true);
    tick(ip()->do_save, false);
    set_time("2");
    expose();
    const std::string l = log();
    EXPECT_NE(l.find("Display in progress\nopening connection\nSending the Image\n"
                     "Exposure sequence complete.\n"),
              std::string::npos)
        << l;
    const auto image = pixels_of(image_bytes(), static_cast<std::size_t>(w) * h * 2);
    // Centred in the 512 x 512 frame buffer.
    const int x0 = 512 / 2 - w / 2 + 1, y0 = 512 / 2 - h / 2 + 1;
    std::vector<double> shown;
    const bool arrived = [&] {
        for (int tries = 0; tries < 150; ++tries) {
            shown = ds9_box(x0, y0, w, h);
            if (follows(shown, image, w, h, false) > 0.9) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }();
    EXPECT_TRUE(arrived) << "correlation " << follows(shown, image, w, h, false);
    EXPECT_LT(follows(shown, image, w, h, true), 0.5) << "turned over";
}

// The title of the frame DS9 shows: the first line of the WCS it holds,
// asked for over the program's pipes as the IIS protocol has it (a packed
// read of the WCS subunit). DS9's own name for the frame, through XPA, is
// its first word.
std::string ds9_title() {
    IISM70 ask{};
    ask.tid = static_cast<std::int16_t>(0xC000);
    ask.subunit = 0x11;
    ask.z = 1;
    si_checksum(ask);
    if (si_dataout < 0 || write(si_dataout, &ask, sizeof ask) != sizeof ask) return "(no link)";
    std::string text(320, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        pollfd p{si_datain, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return "(no answer)";
        const ssize_t n = read(si_datain, text.data() + got, text.size() - got);
        if (n <= 0) return "(closed)";
        got += static_cast<std::size_t>(n);
    }
    const std::string title = text.substr(0, text.find('\n'));
    std::string xpa;
    velkor_test_run("xpaget ds9 iis filename", xpa);
    EXPECT_EQ(xpa.substr(0, xpa.find_first_of(" \n")), title.substr(0, title.find(' ')));
    return title;
}

std::vector<std::int32_t> minus(const std::vector<std::uint16_t>& a,
                                const std::vector<std::uint16_t>& b) {
    std::vector<std::int32_t> d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        d[i] = std::int32_t{a[i]} - std::int32_t{b[i]};
    return d;
}

// The display's difference, read back from DS9's frame buffer, is the
// frame less the previous one as both files hold them (each file keeping
// its frame as read); the title names the file and the read-out's UT. A
// frame of another size is shown as read, and the log says why.
TEST_F(OnDs9, PreviousFrameSubtractedOnTheServer) {
    const int w = 256, h = 200;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    configure(w, h);
    obj->previous = {};
    tick(ip()->do_dual_image, true);
    tick(ip()->auto_increment_setting, true);
    ip()->subtract_choice->setCurrentIndex(EXPCTL_SUBTRACT_PREVIOUS);
    set_time("2");
    expose();
    EXPECT_NE(log().find("Not subtracted: no previous frame is held; shown as read.\n"),
              std::string::npos)
        << log();
    set_time("6");
    log_start = message_written();
    expose();
    const std::string l = log();
    EXPECT_NE(l.find("Subtracted the previous frame before display.\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Exposure sequence complete.\n"), std::string::npos) << l;

    const auto first =
        pixels_of(reinterpret_cast<const unsigned char*>(file_pixels("TEST0002").data()), n * 2);
    const std::string second_bytes = file_pixels("TEST0003");
    EXPECT_EQ(second_bytes.substr(0, n * 2), memory(n * 2)); // the file holds the frame as read
    const auto second =
        pixels_of(reinterpret_cast<const unsigned char*>(second_bytes.data()), n * 2);
    const std::string title = ds9_title();
    EXPECT_TRUE(std::regex_match(title, std::regex("TEST0003 [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << title;
    std::string why;
    EXPECT_EQ(si_verify_image(w, h, minus(second, first), why, si_readback::full, title), 0) << why;
    EXPECT_EQ(si_verify_image(w, h, std::span<const std::uint16_t>(second), why, si_readback::full,
                              title),
              -1);

    // Another size: shown as read.
    configure(128, 100);
    log_start = message_written();
    expose();
    EXPECT_NE(log().find("Not subtracted: the previous frame is 256 x 200, this one 128 x 100; "
                         "shown as read.\n"),
              std::string::npos)
        << log();
    const auto small = pixels_of(
        reinterpret_cast<const unsigned char*>(file_pixels("TEST0004").data()), 128 * 100 * 2);
    EXPECT_EQ(si_verify_image(128, 100, std::span<const std::uint16_t>(small), why,
                              si_readback::full, ds9_title()),
              0)
        << why;
    EXPECT_EQ(ds9_title().substr(0, 9), "TEST0004 ");

    // Another mode (a sum of coadds): shown as read too.
    type(ip()->coadds_field, "2");
    log_start = message_written();
    expose();
    EXPECT_NE(log().find("Not subtracted: the previous frame is a single frame, this one a single "
                         "frame of 2 coadds; shown as read.\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(si_verify_image(128, 100, ccd_obj->frame->signed_pixels(), why, si_readback::full,
                              ds9_title()),
              0)
        << why;
}

// "file..." takes a FITS file from the file chooser, read as a FITS
// reader reads it; a file that cannot be read is said so and the frame
// shown as read. Not saved, the frame is titled "Frame".
TEST_F(OnDs9, FileSubtractedOrShownAsRead) {
    const int w = 256, h = 200;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    configure(w, h);
    tick(ip()->do_dual_image, true);
    set_time("2");
    expose();
    const auto dark =
        pixels_of(reinterpret_cast<const unsigned char*>(file_pixels("TEST0002").data()), n * 2);

    ip()->subtract_choice->setCurrentIndex(EXPCTL_SUBTRACT_FILE);
    emit ip()->subtract_choice->activated(EXPCTL_SUBTRACT_FILE);
    ASSERT_EQ(gfm_choose(ccd_obj->Gfm, file("TEST0002")), 0);
    EXPECT_STREQ(get_expctl_value(obj, SUBTRACT_FILE), file("TEST0002").c_str());
    tick(ip()->do_save, false);
    set_time("5");
    log_start = message_written();
    expose();
    EXPECT_NE(log().find("Subtracted " + file("TEST0002") + " before display.\n"),
              std::string::npos)
        << log();
    std::vector<std::uint16_t> frame(n);
    ccd_obj->frame->unsigned_pixels(frame);
    const std::string title = ds9_title();
    EXPECT_TRUE(std::regex_match(title, std::regex("Frame [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << title;
    std::string why;
    EXPECT_EQ(si_verify_image(w, h, minus(frame, dark), why, si_readback::full, title), 0) << why;

    for (const std::string& bad : {file("missing.fits"), file("short.fits")}) {
        SCOPED_TRACE(bad);
        if (bad == file("short.fits")) std::ofstream(bad) << "SIMPLE  =                    T";
        set_expctl_value(obj, {{SUBTRACT_FILE, bad}});
        log_start = message_written();
        expose();
        const std::string l = log();
        EXPECT_NE(l.find("Not subtracted: " + bad + " cannot be read ("), std::string::npos) << l;
        EXPECT_NE(l.find("); shown as read.\n"), std::string::npos) << l;
        EXPECT_NE(l.find("Exposure sequence complete.\n"), std::string::npos) << l;
        ccd_obj->frame->unsigned_pixels(frame);
        EXPECT_EQ(si_verify_image(w, h, std::span<const std::uint16_t>(frame), why,
                                  si_readback::full, ds9_title()),
                  0)
            << why;
    }
}

// After each frame, the quick look on its own line: the log's figures,
// read by a screen reader as its text; hidden before the first.
TEST_F(Sequence, LastFrameLineAfterAnExposure) {
    QLabel* line = ip()->last_frame;
    expctl_show_last_frame("");
    EXPECT_FALSE(shown(line));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(line)->state().invisible);
    set_time("2");
    expose();
    ASSERT_TRUE(shown(line));
    const std::string text = line->text().toStdString();
    ASSERT_EQ(text.rfind("Last frame: median ", 0), 0u) << text;
    EXPECT_NE(log().find("TEST0002: " + text.substr(std::strlen("Last frame: ")) + "\n"),
              std::string::npos)
        << log() << text;
    EXPECT_NE(text.find("% of full scale"), std::string::npos) << text;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(line);
    EXPECT_FALSE(a->state().invisible);
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), text);
}

// Coadds from the window: each coadd counted in the footer, Change
// Exposure Time greyed throughout, PAUSE and Abort back for each coadd's
// countdown, and the file's cards say what was added.
TEST_F(Sequence, CoaddsFromTheWindow) {
    type(ip()->coadds_field, "3");
    set_time("6");
    bool change_offered = false, later_coadd_stoppable = false;
    watch();
    act = [&] {
        if (shown(ip()->change_exp_time) && ip()->change_exp_time->isEnabled())
            change_offered = true;
        // After a coadd's read-out, the next countdown takes PAUSE and Abort.
        if (footer().rfind("Coadd 3 of 3, " + REMAINING, 0) == 0)
            later_coadd_stoppable =
                ip()->pause_button->isEnabled() && ip()->abort_button->isEnabled();
    };
    expose();
    EXPECT_FALSE(change_offered);
    EXPECT_TRUE(later_coadd_stoppable);
    EXPECT_TRUE(std::any_of(footers.begin(), footers.end(), [](const std::string& f) {
        return f.rfind("Coadd 2 of 3, " + REMAINING, 0) == 0;
    })) << ::testing::PrintToString(footers);
    auto cards = astropy(file("TEST0002"));
    EXPECT_EQ(cards["NCOADDS"], "3");
    EXPECT_EQ(cards["ITIME"], "6.0");
    EXPECT_EQ(cards["EXPTIME"], "18.0");
    EXPECT_EQ(cards["BITPIX"], "32");
    // The form keeps the time of one coadd, not their total.
    EXPECT_EQ(ip()->exposure_time_setting->text().trimmed().toStdString(), "6.000");
}

// Writes the README's picture of the window mid-countdown when
// VELKOR_SCREENSHOTS names a folder.
TEST_F(Sequence, ScreenshotMidCountdown) {
    const char* out = std::getenv("VELKOR_SCREENSHOTS");
    if (!out) GTEST_SKIP() << "set VELKOR_SCREENSHOTS to write docs images";
    configure();
    // A directory as an observer would name it.
    const std::string night = "/tmp/velkor-night-1";
    std::filesystem::create_directory(night);
    type(ip()->directory_field, QString::fromStdString(night));
    type(ip()->filename_field, "M42_0016");
    tick(ip()->auto_increment_setting, true);
    // A first frame for the Last frame line, then four coadds of 30 s.
    set_time("30");
    expose();
    type(ip()->coadds_field, "4");
    bool saved = false;
    during_wait = [&] {
        const std::string f = footer();
        if (!saved && f.size() >= 2 && f.compare(f.size() - 2, 2, "21") == 0 &&
            f.find(REMAINING) != std::string::npos && f.rfind("Coadd 1 ", 0) != 0) {
            saved = true;
            ip()->expctl_popup->adjustSize();
            QCoreApplication::processEvents();
            EXPECT_TRUE(ip()->expctl_popup->grab().save(QString(out) + "/exposure-control.png"));
        }
    };
    expose();
    EXPECT_TRUE(saved);
    std::filesystem::remove_all(night);
}

} // namespace

// --- soak and faults ---------------------------------------------------

// The display server for the soak: the program's FIFO pair in a private
// home, read by a thread as a server would. HOME comes back afterwards.
class FifoServer {
  public:
    // By default a 2048 x 2048 frame buffer: 4 MiB a display, more than a
    // pipe holds.
    explicit FifoServer(const char* table = "1 2 2048 2048\n")
        : home_(std::getenv("HOME")), table_(table) {
        fifo_ = std::make_unique<iis_test::FifoHome>();
        fifo_->set_table(table);
    }
    ~FifoServer() {
        stop();
        fifo_.reset();
        setenv("HOME", home_.c_str(), 1);
        unsetenv("imtoolrc");
    }
    // A server that reads everything and answers read-backs, one that
    // never reads, or none.
    void start_reading() {
        server_ = std::make_unique<iis_test::FakeServer>(fifo_->out_path(),
                                                         fifo_->home() + "/.imt1i", table_);
        ASSERT_EQ(si_open(), 0);
        server_->start();
    }
    void start_stalled() {
        reader_ = std::make_unique<iis_test::Reader>(fifo_->out_path());
        ASSERT_EQ(si_open(), 0);
    }
    void kill() {
        if (reader_) reader_->close_now();
        if (server_) {
            si_close();
            server_->finish();
            server_.reset();
        }
    }
    void stop() {
        si_close();
        reader_.reset();
        if (server_) server_->finish();
        server_.reset();
    }

  private:
    std::string home_;
    std::string table_;
    std::unique_ptr<iis_test::FakeServer> server_;
    std::unique_ptr<iis_test::FifoHome> fifo_;
    std::unique_ptr<iis_test::Reader> reader_;
};

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A thousand exposures, each saved and displayed: every one complete and
// on disk, and the memory the program holds flat once its caches settle.
// Under the sanitizers (make check) the same run checks for errors and
// leaks; their quarantine makes memory grow by design, so the figure is
// checked without them.
TEST_F(Sequence, SoakOfAThousandExposures) {
    FifoServer server("1 2 512 512\n");
    server.start_reading();
    tick(ip()->auto_increment_setting, true);
    set_time("1");
    long halfway = 0;
    long log_halfway = 0;
    constexpr int runs = 1000;
    for (int i = 1; i <= runs; ++i) {
        log_start = message_written();
        expose();
        const std::string l = log();
        ASSERT_TRUE(l.ends_with("Exposure sequence complete.\n")) << "exposure " << i << ": " << l;
        ASSERT_NE(l.find("Save complete.\n"), std::string::npos) << "exposure " << i;
        ASSERT_EQ(l.find("Send Image to Ximtool failed"), std::string::npos) << "exposure " << i;
        if (i == runs / 2) {
            halfway = resident_kib();
            log_halfway = static_cast<long>(message_memory_bytes() / 1024);
        }
    }
    EXPECT_EQ(file_size("TEST1001"), 2880 * 6); // header and 12288 bytes of dual pixels, padded
    EXPECT_EQ(ip()->filename_field->text(), "TEST1002");
#if !defined(__SANITIZE_ADDRESS__)
    // Caches settle over the first hundred or so; after that, a frame kept
    // per exposure (6 KiB here) would show as 3 MiB over the second half.
    // The log's view keeps its lines (up to its limit), and its buffer
    // grows in steps: that growth is the log's, not a leak.
    const long log_grown = static_cast<long>(message_memory_bytes() / 1024) - log_halfway;
    EXPECT_LT(resident_kib() - halfway - log_grown, 1024)
        << "KiB grown over the second half of the run beside the log's " << log_grown << " KiB";
#endif
    expect_idle();
}

// Each fault of the controller during an exposure, through the whole
// program: reported in the log, the window idle again, no image claimed
// that is not on disk, and the next exposure whole.
struct ControllerFault {
    const char* name;
    const char* faults;
    const char* logged;           // what the log says of it
    bool complete;                // the faulty exposure still ends complete
    const char* notice = nullptr; // how the one notice begins when it fails
};

class Faults : public Sequence, public testing::WithParamInterface<ControllerFault> {};

TEST_P(Faults, ReportedAndTheNextExposureWorks) {
    const ControllerFault& f = GetParam();
    tick(ip()->auto_increment_setting, true);
    tick(ip()->do_display, false);
    set_time("2");
    ASSERT_TRUE(sim->add_faults(f.faults));
    {
        NoticeRecorder notices;
        expose();
        if (f.notice) {
            ASSERT_EQ(notices.notices.size(), 1u) << "said once";
            EXPECT_TRUE(notices.all_lines().at(0).starts_with(f.notice))
                << notices.all_lines().at(0);
        } else {
            EXPECT_TRUE(notices.notices.empty()) << notices.all_lines().at(0);
        }
    }
    const std::string l = log();
    EXPECT_NE(l.find(f.logged), std::string::npos) << l;
    if (f.complete) {
        EXPECT_TRUE(l.ends_with("Exposure sequence complete.\n")) << l;
    } else {
        EXPECT_TRUE(l.ends_with("Exposure sequence failed.\n")) << l;
        EXPECT_EQ(l.find("Save complete."), std::string::npos) << l;
        EXPECT_EQ(file_size("TEST0002"), -1) << "nothing on disk passes for an image";
    }
    expect_idle();

    log_start = message_written();
    const std::string next = ip()->filename_field->text().toStdString();
    expose();
    const std::string again = log();
    EXPECT_TRUE(again.ends_with("Exposure sequence complete.\n")) << again;
    EXPECT_NE(again.find("Save complete.\n"), std::string::npos) << again;
    // A dual frame: 32-bit values, padded to whole blocks.
    EXPECT_EQ(file_pixels(next), memory(64 * 48 * 4) + std::string(2880 * 5 - 64 * 48 * 4, '\0'));
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(
    Controller, Faults,
    testing::Values(ControllerFault{"Drop", "drop", "Data transfer time out", true},
                    ControllerFault{"Header", "header", "BAD REPLY HEADER", true},
                    // The first command is the read of Y:1; an ERR there reads as a data
                    // word, which the start pixels are checked against, so no harm.
                    ControllerFault{"Err", "err", "Exposure sequence complete.", true},
                    // ERR to the exposure time: nothing starts, the file says nothing.
                    ControllerFault{"ErrTwice", "err=5", "did not take the exposure time", false,
                                    "The controller did not take the exposure time, so nothing "
                                    "was started. Check the camera is set up and on."},
                    ControllerFault{"Slow", "slow=1000", "Exposure sequence complete.", true},
                    ControllerFault{"ShortImage", "short-image", "Image read failed", false,
                                    "The image did not arrive whole (3072 of 6144 bytes): "
                                    "nothing was saved. Expose again"},
                    ControllerFault{"FailImage", "fail-image", "Image read failed", false,
                                    "The image did not arrive whole (0 of 6144 bytes"},
                    ControllerFault{"ErrStart", "err-start", "***ERR", false,
                                    "The controller refused to start the exposure: the camera "
                                    "may be off. Run the setup with Camera On"},
                    ControllerFault{"Endless", "endless", "Data transfer time out", false,
                                    "The image did not arrive whole (0 of 6144 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The display server absent, killed or stalled: the display fails with
// its message, the image is saved, nothing hangs past the write time-out,
// and the next display to a server that reads is whole.
TEST_F(Sequence, DisplayServerAbsentKilledOrStalled) {
    tick(ip()->auto_increment_setting, true);
    set_time("1");
    si_set_write_timeout(300);
    for (const char* how : {"absent", "killed", "stalled"}) {
        SCOPED_TRACE(how);
        FifoServer server;
        if (std::string(how) == "killed") {
            server.start_reading();
            server.kill();
        } else if (std::string(how) == "stalled") {
            server.start_stalled();
        }
        log_start = message_written();
        const auto t0 = std::chrono::steady_clock::now();
        expose();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        const std::string l = log();
        EXPECT_NE(l.find("Save complete.\n"), std::string::npos) << l;
        const bool failed = l.find("Send Image to Ximtool failed") != std::string::npos ||
                            l.find("Couldn't clear image") != std::string::npos ||
                            l.find("Open Connection to Ximtool failed") != std::string::npos;
        EXPECT_TRUE(failed) << l;
        expect_idle();
        server.stop();

        FifoServer working;
        working.start_reading();
        log_start = message_written();
        expose();
        const std::string again = log();
        EXPECT_NE(again.find("Sending the Image\nExposure sequence complete.\n"), std::string::npos)
            << again;
        working.stop();
    }
    si_set_write_timeout(30000);
}

// ---------------------------------------------------------------------------
// One operation, true times, a locked header.

// PAUSE pressed during a 2 s exposure (no poll sees it) must not reach the
// next exposure: a 10 s one then runs unpaused, at its own time.
TEST_F(Sequence, RequestsOfAShortExposureDoNotReachTheNext) {
    tick(ip()->do_display, false);
    tick(ip()->do_save, false);
    set_time("2");
    during_wait = [&] {
        if (shown(ip()->pause_button) && ip()->pause_button->isEnabled()) {
            ip()->pause_button->click();
            ip()->change_exp_time->click();
        }
    };
    expose();
    during_wait = nullptr;
    NoticeRecorder notices;
    set_time("10");
    trace();
    expose();
    EXPECT_TRUE(notices.notices.empty()) << notices.all_lines().at(0);
    const lines w = trace();
    EXPECT_FALSE(has(w, wire("80080003", {0x202, PEX})));
    EXPECT_EQ(std::count_if(w.begin(), w.end(),
                            [](const std::string& l) { return l.find(" 200018 ") != l.npos; }),
              0)
        << "no new total";
    EXPECT_EQ(ip()->exposure_time_setting->text(), "    10.000");
    EXPECT_TRUE(log().ends_with("Exposure sequence complete.\n")) << log();
}

// A time beyond the controller's 24-bit word of ms is refused by the form:
// nothing is sent but the interface reset.
TEST_F(Sequence, TimeBeyondTheControllerWordIsRefused) {
    NoticeRecorder notices;
    set_time("16778");
    expose();
    EXPECT_EQ(notices.all_lines(),
              (lines{"The exposure time must be", "between 0 and 16777.215 seconds."}));
    EXPECT_EQ(trace(), (lines{"send 80000009", "send 80040004 000000"}));
    EXPECT_EQ(files(), lines{});
    expect_idle();
}

// ERR to the new total: the exposure keeps its time, and the file says so.
// The editor's Apply is locked while the exposure runs.
TEST_F(Sequence, RefusedNewTimeLeavesTheFileTrue) {
    tick(ip()->do_display, false);
    set_time("10");
    watch();
    bool asked = false, apply_locked = false;
    act = [&] {
        apply_locked = apply_locked || !Fits->fits_apply_button->isEnabled();
        if (!asked && footer() == REMAINING + "8") {
            asked = true;
            type(ip()->change_time_field, "20");
            ip()->change_exp_time->click();
            // The next poll's RDM and the new total: a poll that fails
            // knows no elapsed time, the refused total changes nothing.
            sim->refuse_commands(2);
        }
    };
    expose();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(apply_locked);
    EXPECT_TRUE(Fits->fits_apply_button->isEnabled()) << "unlocked again";
    EXPECT_NE(log().find("Exposure time not changed: the controller did not take the new time."),
              std::string::npos)
        << log();
    EXPECT_EQ(astropy(file("TEST0002"))["EXPTIME"], "10.0");
    EXPECT_EQ(ip()->exposure_time_setting->text(), "    10.000");
}

// ---------------------------------------------------------------------------
// Nothing saved is lost.

namespace {
// An earlier image, byte for byte, where the next exposure wants to write.
const std::string EARLIER = std::string(2880, 'E') + std::string(2880, '\x01');
} // namespace

struct EarlierFileCase {
    const char* name;
    const char* faults; // controller faults for the exposure
    bool abort;         // the observer aborts mid-countdown
    long size_limit;    // RLIMIT_FSIZE during the exposure, 0 for none
};

class EarlierFile : public Sequence, public ::testing::WithParamInterface<EarlierFileCase> {};

// An exposure to an existing name that is aborted or fails leaves the
// earlier file as it was and no other file; "Replace" was answered.
TEST_P(EarlierFile, StaysByteForByte) {
    const EarlierFileCase& c = GetParam();
    std::ofstream(file("TEST0002"), std::ios::binary) << EARLIER;
    tick(ip()->do_display, false);
    set_time(c.abort ? "10" : "2");
    NoticeRecorder notices({0, 0}); // "Replace", then "Yes" to "Really Abort?"
    if (c.faults) {
        ASSERT_TRUE(sim->add_faults(c.faults));
    }
    watch();
    act = [&] {
        if (c.abort && footer() == REMAINING + "8" && shown(ip()->abort_button))
            ip()->abort_button->click();
    };
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    if (c.size_limit) {
        rlimit small = old;
        small.rlim_cur = static_cast<rlim_t>(c.size_limit);
        setrlimit(RLIMIT_FSIZE, &small);
    }
    expose();
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_FALSE(notices.notices.empty());
    EXPECT_EQ(notices.notices[0].buttons, (lines{"Cancel", "Replace"}));
    EXPECT_EQ(read_file(file("TEST0002")), EARLIER);
    EXPECT_EQ(files(), lines{"TEST0002"});
    EXPECT_EQ(log().find("Save complete."), std::string::npos) << log();
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(Expose, EarlierFile,
                         ::testing::Values(EarlierFileCase{"Aborted", nullptr, true, 0},
                                           EarlierFileCase{"FailImage", "fail-image", false, 0},
                                           EarlierFileCase{"ShortImage", "short-image", false, 0},
                                           EarlierFileCase{"Endless", "endless", false, 0},
                                           EarlierFileCase{"ErrStart", "err-start", false, 0},
                                           EarlierFileCase{"DiskFull", nullptr, false, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without Auto Increment the observer decides: "Cancel" sends nothing and
// keeps the file; "Replace" replaces it with the whole new image.
TEST_F(Sequence, ExistingFileCancelOrReplace) {
    std::ofstream(file("TEST0002"), std::ios::binary) << EARLIER;
    tick(ip()->do_display, false);
    set_time("1");
    {
        NoticeRecorder notices({1}); // "Cancel"
        expose();
        ASSERT_EQ(notices.notices.size(), 1u);
        EXPECT_EQ(notices.notices[0].lines,
                  (lines{file("TEST0002") + " exists.", "Replace it with the new image?"}));
    }
    EXPECT_EQ(trace(), (lines{"send 80000009", "send 80040004 000000"}));
    EXPECT_EQ(read_file(file("TEST0002")), EARLIER);
    EXPECT_NE(log().find("Exposure not started: " + file("TEST0002") + " exists."),
              std::string::npos);
    expect_idle();

    NoticeRecorder replace({0});
    expose();
    EXPECT_TRUE(log().ends_with("Exposure sequence complete.\n")) << log();
    EXPECT_EQ(file_pixels("TEST0002").substr(0, 6144), memory(6144));
    EXPECT_EQ(files(), lines{"TEST0002"});
}

// With Auto Increment an existing name is skipped, and the log says so; a
// stale part file of a process that is gone is cleaned away.
TEST_F(Sequence, AutoIncrementSkipsExistingFiles) {
    for (const char* n : {"TEST0002", "TEST0003", "TEST0004"})
        std::ofstream(file(n)) << n;
    std::string stale = expose_temporary_name("TEST0009");
    stale.replace(stale.rfind('-') + 1, std::string::npos, "999999999.part");
    std::ofstream(file(stale)) << "stale";
    tick(ip()->auto_increment_setting, true);
    tick(ip()->do_display, false);
    set_time("1");
    expose();
    const std::string l = log();
    EXPECT_NE(l.find(file("TEST0002") + " exists: skipped.\n" + file("TEST0003") +
                     " exists: skipped.\n" + file("TEST0004") + " exists: skipped.\nUsing " +
                     file("TEST0005") + ".\n"),
              std::string::npos)
        << l;
    EXPECT_EQ(read_file(file("TEST0002")), "TEST0002");
    EXPECT_EQ(ip()->filename_field->text(), "TEST0006");
    EXPECT_EQ(files(), (lines{"TEST0002", "TEST0003", "TEST0004", "TEST0005"}));
}

// Save to Disk with nothing read: a notice, nothing written.
TEST_F(Sequence, SaveToDiskWithoutAnImage) {
    ccd_obj->frame->forget(); // as at start
    NoticeRecorder notices;
    ip()->save_to_disk_button->click();
    ASSERT_EQ(ccd_obj->next_func_ptr, save_to_disk);
    ccd_obj->next_func_ptr();
    EXPECT_EQ(notices.all_lines(), (lines{"There is no image in memory to save:",
                                          "take an exposure or read the array out first."}));
    EXPECT_EQ(files(), lines{});
    expect_idle();
}

// The controller's counts read true in every reader: a single frame with
// saturated stars reads 65535 at their cores and nothing negative; a dual
// frame, a difference, keeps its small negative values.
TEST_F(Sequence, TruePixelValuesInAstropyAndFitsverify) {
    configure(1024, 1024);
    tick(ip()->do_display, false);
    tick(ip()->auto_increment_setting, true);
    tick(ip()->do_dual_image, true); // single frame
    set_time("600");
    expose();
    auto single = astropy(file("TEST0002"));
    EXPECT_EQ(single["BZERO"], "32768");
    EXPECT_EQ(single["MAX"], "65535") << "saturated cores";
    EXPECT_GE(std::stol(single["MIN"]), 0);
    std::string out;
    velkor_test_run("/usr/bin/fitsverify " + file("TEST0002"), out);
    EXPECT_NE(out.find("0 error(s)"), std::string::npos) << out;

    tick(ip()->do_dual_image, false); // reset and signal
    set_time("0");                    // noise alone: about half the differences below 0
    expose();
    auto dual = astropy(file("TEST0003"));
    EXPECT_EQ(dual.count("BZERO"), 0u);
    EXPECT_LT(std::stol(dual["MIN"]), 0) << "signal below reset stays negative";
    velkor_test_run("/usr/bin/fitsverify " + file("TEST0003"), out);
    EXPECT_NE(out.find("0 error(s)"), std::string::npos) << out;
}

// A loaded header gives an image its descriptive cards only: whatever it
// says of BITPIX, NAXIS or BZERO, the next exposure's file is laid out as
// its frame (single: 16-bit with BZERO 32768; dual: 32-bit), reads in
// astropy with the frame's shape and values and passes fitsverify; the
// log says once that the header's layout will not be used.
TEST_F(Sequence, LoadedHeaderNeverChangesTheFrameLayout) {
    struct layout_case {
        const char* name;
        std::vector<std::string> cards; // after SIMPLE
        bool dual;
    };
    const std::vector<layout_case> cases = {
        {"float", {"BITPIX  =                  -32", "NAXIS   =                    2"}, false},
        {"bytes", {"BITPIX  =                    8", "NAXIS   =                    2"}, false},
        {"int32", {"BITPIX  =                   32", "NAXIS   =                    2"}, false},
        {"cube",
         {"BITPIX  =                   16", "NAXIS   =                    3",
          "NAXIS3  =                    4"},
         false},
        {"scaled",
         {"BITPIX  =                   16", "NAXIS   =                    2",
          "BSCALE  =                  2.0", "BZERO   =                 10.0"},
         false},
        {"float, dual", {"BITPIX  =                  -32", "NAXIS   =                    2"}, true},
    };
    tick(ip()->do_display, false);
    tick(ip()->auto_increment_setting, true);
    set_time("1");
    int n = 2;
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string block = "SIMPLE  =                    T";
        block.resize(80, ' ');
        for (std::string card : c.cards) {
            card.resize(80, ' ');
            block += card;
        }
        for (std::string card : {std::string("NAXIS1  =                  100"),
                                 std::string("NAXIS2  =                  100"),
                                 std::string("OBJECT  = 'M42     '"), std::string("END")}) {
            card.resize(80, ' ');
            block += card;
        }
        block.resize(2880, ' ');
        std::ofstream(file("layout.hdr"), std::ios::binary) << block;
        log_start = message_written();
        ASSERT_EQ(load_fits_gfm_proc(ccd_obj->Gfm, dir().c_str(), "layout.hdr"), 0);
        EXPECT_NE(log().find("will not be used for images"), std::string::npos) << log();

        tick(ip()->do_dual_image, !c.dual); // ticked: one frame, no reset read
        expose();
        char name[16];
        std::snprintf(name, sizeof name, "TEST%04d", n++);
        auto cards = astropy(file(name));
        EXPECT_EQ(cards["SHAPE"], "48x64");
        EXPECT_EQ(cards["BITPIX"], c.dual ? "32" : "16");
        EXPECT_EQ(cards.count("BZERO"), c.dual ? 0u : 1u);
        if (!c.dual) {
            EXPECT_EQ(cards["BZERO"], "32768");
        }
        EXPECT_EQ(cards["NAXIS"], "2");
        EXPECT_EQ(cards["OBJECT"], "M42");
        EXPECT_EQ(std::stol(cards["FIRST"]), ccd_obj->frame->value(0));
        const std::size_t last = ccd_obj->frame->pixels() - 1;
        EXPECT_EQ(std::stol(cards["LAST"]), ccd_obj->frame->value(last));
        std::string out;
        velkor_test_run("/usr/bin/fitsverify " + file(name), out);
        EXPECT_NE(out.find("0 error(s)"), std::string::npos) << out;
    }
}

// A controller that does not answer the start at all (every reply later
// than the wait for it) is said not to have answered: it did not refuse.
TEST_F(Sequence, StartWithNoAnswerIsNotARefusal) {
    tick(ip()->do_display, false);
    set_time("2");
    sim->set_slow(4000);
    NoticeRecorder notices;
    expose();
    sim->set_slow(0);
    const std::string l = log();
    EXPECT_NE(l.find("The controller did not answer the start of the exposure"), std::string::npos)
        << l;
    EXPECT_EQ(l.find("refused to start"), std::string::npos) << l;
    ASSERT_EQ(notices.notices.size(), 1u);
    EXPECT_TRUE(notices.all_lines().at(0).starts_with("The controller did not answer"))
        << notices.all_lines().at(0);
    expect_idle();
}

// One operation at a time: while an exposure or a setup runs, every other
// start is refused with a notice naming the running one, nothing it would
// take from a form is taken, and the shared chooser loads nothing.
TEST_F(Sequence, OneOperationAtATime) {
    // A setup file that would change the image size, were it loaded.
    const std::string other = file("other.setup");
    std::ofstream(other) << "velkor.setup.ncols:\t32\nvelkor.setup.nrows:\t16\n";
    const auto load_through_chooser = [&] {
        load_setup();
        return gfm_choose(ccd_obj->Gfm, other);
    };
    struct attempt {
        const char* what;
        std::function<void()> start;
    };
    const std::vector<attempt> others = {
        {"EXPOSE", [] { expose_callback(); }},
        {"Readout IRA", [] { readout_ccd_callback(); }},
        {"Save to Disk", [] { save_to_disk_callback(); }},
        {"Apply", [] { ccd_setup_apply_callback(); }},
        {"Send Command", [] { send_command_callback(); }},
        {"Load Setup", [&] { EXPECT_EQ(load_through_chooser(), -1); }},
    };
    const auto try_all = [&](const char* running, ccd_operation queued) {
        for (const attempt& a : others) {
            SCOPED_TRACE(a.what);
            NoticeRecorder notices;
            a.start();
            EXPECT_EQ(ccd_obj->next_func_ptr, queued) << "nothing else queued";
            ASSERT_EQ(notices.notices.size(), 1u);
            EXPECT_EQ(notices.all_lines(),
                      (lines{std::string("The program is ") + running + ":",
                             "nothing else can start until it ends or is aborted."}));
        }
        EXPECT_EQ(get_setup_value(ccd_obj->setup_obj, NCOLS), 64) << "the setup kept its size";
    };

    // During an exposure's countdown.
    set_time("3");
    tick(ip()->do_display, false);
    bool tried = false;
    during_wait = [&] {
        if (tried || operation_current() != velkor_operation::exposing) return;
        tried = true;
        try_all("exposing", do_expose);
    };
    expose();
    EXPECT_TRUE(tried);
    EXPECT_NE(log().find("Exposure sequence complete."), std::string::npos) << log();
    EXPECT_FALSE(operation_busy());

    // During a setup whose replies come slowly.
    tried = false;
    sim->set_slow(50);
    during_wait = [&] {
        if (tried || operation_current() != velkor_operation::setting_up) return;
        tried = true;
        try_all("setting up", do_setup);
    };
    ::Setup->apply_button->click();
    ASSERT_EQ(ccd_obj->next_func_ptr, do_setup);
    ccd_obj->next_func_ptr();
    EXPECT_TRUE(tried);
    EXPECT_FALSE(operation_busy());
    EXPECT_EQ(sim->memory(2, 'Y', 1), 64) << "the setup applied its own size";

    // Idle again: the chooser loads.
    during_wait = nullptr;
    EXPECT_EQ(load_through_chooser(), 0);
    EXPECT_EQ(get_setup_value(ccd_obj->setup_obj, NCOLS), 32);
}
