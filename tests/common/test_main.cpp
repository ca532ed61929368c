// Test main shared by every test program: a QApplication exists for the
// whole run (offscreen), so tests can build windows as the program does.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests re-run this binary; "threadsafe" keeps Qt's state out of the fork.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // What the program and Qt keep in settings (the main window's place, the
    // file chooser's history) goes to a folder of the run's own, never into
    // the observer's home; set before Qt first looks for it. A death test's
    // copy of this binary inherits the folder of the run that started it.
    std::unique_ptr<QTemporaryDir> config;
    if (qEnvironmentVariableIsEmpty("VELKOR_TEST_CONFIG")) {
        config = std::make_unique<QTemporaryDir>();
        qputenv("VELKOR_TEST_CONFIG", config->path().toUtf8());
    }
    qputenv("XDG_CONFIG_HOME", qgetenv("VELKOR_TEST_CONFIG"));
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
