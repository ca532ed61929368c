// Test main shared by every test program: a QApplication exists for the
// whole run (offscreen), so tests can build windows as the program does.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests re-run this binary; "threadsafe" keeps Qt's state out of the fork.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
