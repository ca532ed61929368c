// velkor(1) names every setting the program writes: each velkor.* key of a
// setup file the setup form saves, and each key of the program's own
// velkor.conf after the window's place and the temperature's set point,
// limits and ramp are kept. The files come from the program's own saves on
// the simulated controller, so a new key that the page leaves out fails
// here by name.
#include "../setup/setup_fixture.h"
#include "array_temperature.h"
#include "temperature_calibration.h"

#include <QSettings>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace setuptest;

std::string man_page(const char* name) {
    std::ifstream in(std::string(VELKOR_SOURCE_DIR) + "/docs/man/" + name);
    std::stringstream text;
    text << in.rdbuf();
    // Roff's zero-width and hyphen escapes, so "velkor.setup\&.ncols" and
    // "ramp\-k" read as written.
    std::string out = std::regex_replace(text.str(), std::regex(R"(\\&)"), "");
    return std::regex_replace(out, std::regex(R"(\\-)"), "-");
}

// Whether `key` stands in `text` as a whole word.
bool names(const std::string& text, const std::string& key) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        const std::size_t end = at + key.size();
        if ((at == 0 || !word(text[at - 1])) && (end == text.size() || !word(text[end])))
            return true;
    }
    return false;
}

// The keys of a settings file ("name:<TAB>value" lines).
std::set<std::string> setup_keys(const std::string& path) {
    std::set<std::string> keys;
    for (const std::string& l : TempFile::read_lines(path))
        if (const auto colon = l.find(':'); colon != std::string::npos)
            keys.insert(l.substr(0, colon));
    return keys;
}

class SettingsInManPage : public SetupApp {
  protected:
    void SetUp() override {
        SetupApp::SetUp();
        ASSERT_TRUE(data.isValid());
        setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    }
    void TearDown() override {
        array_temperature_configure(temperature_settings{});
        QSettings().clear();
        unsetenv("XDG_DATA_HOME");
        SetupApp::TearDown();
    }
    QTemporaryDir data;
};

TEST_F(SettingsInManPage, EveryKeyTheProgramWritesIsNamed) {
    const std::string page = man_page("velkor.1");
    ASSERT_FALSE(page.empty()) << "docs/man/velkor.1 is not readable";

    // A setup file, saved once for each way of loading the timing board, so
    // every key the form can write is in one of them.
    std::set<std::string> keys;
    set_setup_checkmarks(1);
    type(ip()->ncols_text, "256");
    type(ip()->nrows_text, "128");
    for (int how : {0, 1}) {
        ip()->timing_board_setting->button(how)->setChecked(true);
        if (how == 0) type(ip()->timing_board_lda_value, "2");
        TempFile file("", ".setup");
        save_as_setup_gfm_proc(ccd_obj->Gfm, "/tmp", file.path.substr(5).c_str());
        const std::set<std::string> saved = setup_keys(file.path);
        ASSERT_FALSE(saved.empty()) << log();
        keys.insert(saved.begin(), saved.end());
    }
    for (const std::string& key : keys) {
        EXPECT_EQ(key.rfind("velkor.", 0), 0u) << key;
        EXPECT_TRUE(names(page, key)) << "velkor(1) does not name the setup file's key " << key;
    }

    // A fresh velkor.conf, then what the program keeps in it.
    QSettings().clear();
    QSettings().sync();
    ASSERT_TRUE(array_temperature_configure(array_temperature_sim_defaults()));
    ASSERT_TRUE(array_temperature_apply_setpoint(78.5)) << log();
    array_temperature_apply_limits(70, 80);
    array_temperature_apply_ramp(2);
    ccd_save_window_place(Ccd);

    const QString conf = QSettings().fileName();
    ASSERT_TRUE(conf.endsWith("/velkor/velkor.conf")) << conf.toStdString();
    // Read as the file it is, not through Qt, which wrote it.
    std::set<std::string> conf_keys;
    std::string group;
    for (const std::string& l : TempFile::read_lines(conf.toStdString())) {
        if (l.size() > 2 && l.front() == '[' && l.back() == ']') {
            group = l.substr(1, l.size() - 2);
        } else if (const auto eq = l.find('='); eq != std::string::npos && eq > 0) {
            conf_keys.insert(group == "General" ? l.substr(0, eq) : group + "/" + l.substr(0, eq));
        }
    }
    ASSERT_FALSE(conf_keys.empty()) << conf.toStdString() << " holds no key";
    for (const std::string& key : conf_keys)
        EXPECT_TRUE(names(page, key)) << "velkor(1) does not name velkor.conf's key " << key;
    EXPECT_TRUE(names(page, "velkor.conf")) << "velkor(1) does not name velkor.conf";
}

} // namespace
