// Message log, notices and footers.
#include "message.h"
#include "velkor_test.h"

#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace {

struct LogFixture : ::testing::Test {
    QTemporaryDir dir;
    std::string file = dir.filePath("ccdlog").toStdString();
    QPlainTextEdit view;
    void SetUp() override {
        std::ofstream(file).flush();
        message_attach(&view, file);
    }
    void TearDown() override { message_attach(nullptr, ""); }
};

TEST_F(LogFixture, FileIsWrittenAtThe402ndCallAndEveryWriteReachesTheView) {
    for (int i = 0; i < 401; ++i)
        message_write("line %d\n", i);
    EXPECT_EQ(read_file(file), "");
    message_write("line %d\n", 401);
    std::string saved = read_file(file);
    EXPECT_EQ(saved.substr(0, 7), "line 0\n");
    EXPECT_EQ(saved.substr(saved.size() - 9), "line 401\n");
    EXPECT_EQ(saved, message_text());
    EXPECT_EQ(view.toPlainText().toStdString(), saved); // flushed at the save

    // The next save comes 402 calls later and holds the whole log again.
    for (int i = 0; i < 401; ++i)
        message_write("more %d\n", i);
    EXPECT_EQ(read_file(file), saved);
    message_write("last\n");
    EXPECT_EQ(read_file(file), message_text());
}

TEST_F(LogFixture, FragmentsBuildOneLineAndReachTheViewOnTheNextTurn) {
    message_write("Save ");
    message_write("complete.%s", "\n");
    EXPECT_TRUE(wait_until([&] { return view.toPlainText() == "Save complete.\n"; }));
}

TEST_F(LogFixture, TextLongerThanTheLineBufferIsKeptWhole) {
    std::string path(600, 'p');
    message_write("Saving %s/%s\n", path.c_str(), "image.fits");
    message_flush();
    EXPECT_EQ(view.toPlainText().toStdString(), "Saving " + path + "/image.fits\n");
}

TEST(Notice, TagListGivesLinesPositionAndButtons) {
    NoticeRecorder rec({0});
    int r = message_popup(
        nullptr, {notice_line("1"), notice_line("2"), notice_line("3"), notice_line("4"),
                  notice_line("5"), notice_line("6"), notice_line("7"), notice_line("8"),
                  notice_line("9"), notice_line("10"), notice_line("11"), notice_focus(0, 0),
                  notice_button("No"), notice_button("Yes"), notice_button("Maybe")});
    EXPECT_EQ(r, 0);
    ASSERT_EQ(rec.notices.size(), 1u);
    const notice& n = rec.notices[0];
    EXPECT_EQ(n.lines.size(), 10u);
    EXPECT_EQ(n.lines.back(), "10");
    EXPECT_TRUE(n.has_focus);
    EXPECT_EQ(n.buttons, (std::vector<std::string>{"No", "Yes"}));

    message_popup(nullptr, {});
    EXPECT_TRUE(rec.notices[1].lines.empty());
    EXPECT_EQ(rec.notices[1].buttons, std::vector<std::string>{"Acknowledge"});
    EXPECT_FALSE(rec.notices[1].has_focus);
}

// Through the real QMessageBox: the first button answers 1, the second 0.
// Closing the notice (Escape, the window's close box) answers as the first
// button: it must never confirm "Really Quit?".
TEST(Notice, RealMessageBoxReturnsOneForFirstButtonZeroForSecond) {
    for (int which : {0, 1, 2}) {
        QString seen;
        bool plain = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seen = box->text();
            plain = box->textFormat() == Qt::PlainText;
            if (which == 2) {
                box->close();
                return;
            }
            const auto buttons = box->buttons();
            for (QAbstractButton* b : buttons)
                if (b->text() == (which == 0 ? "No" : "Yes")) b->click();
        });
        int r = message_popup(
            nullptr, {notice_line("Really Quit?"), notice_button("No"), notice_button("Yes")});
        EXPECT_EQ(seen, "Really Quit?");
        EXPECT_TRUE(plain) << "lines are shown as written, never as markup";
        EXPECT_EQ(r, which == 1 ? 0 : 1) << which;
    }
}

TEST(Footer, WriteFrameSetsTheWindowsOwnFooterNotAChildWindows) {
    QWidget outer;
    QLabel* outer_footer = make_footer(&outer);
    auto* inner = new QWidget(&outer, Qt::Window);
    QLabel* inner_footer = make_footer(inner);
    write_frame(&outer, FRAME_LEFT_FOOTER, "Reply: DON");
    EXPECT_EQ(outer_footer->text(), "Reply: DON");
    EXPECT_EQ(inner_footer->text(), "");
    EXPECT_EQ(read_frame(&outer), "Reply: DON");
    EXPECT_EQ(outer_footer->accessibleDescription(), "footer");
}

} // namespace
