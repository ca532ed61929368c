// Message log, notices and footers.
#include "message.h"
#include "velkor_test.h"

#include "message_view.h"
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives each test an empty log file and a view of its own, both attached to the message log. The
// member order matters: file takes its path from dir. TearDown detaches while view still exists,
// since gtest calls it before it destroys the fixture.
struct LogFixture : ::testing::Test {
    QTemporaryDir dir;
    std::string file = dir.filePath("ccdlog").toStdString();
    message_view view;
    void SetUp() override {
        std::ofstream(file).flush();
        message_attach(&view, file);
    }
    void TearDown() override { message_attach(nullptr, ""); }
};

// The file is read from outside while the log stays open: each line is
// there within 50 ms of its line end (the log's timer, with the event
// loop running), a line being built never is.
TEST_F(LogFixture, EveryLineReachesTheFileSoonAfterItIsWritten) {
    message_write("Welcome to TAVIK\n");
    EXPECT_TRUE(wait_until([&] { return read_file(file) == "Welcome to TAVIK\n"; }));
    message_write("Save ");
    message_flush(); // the timer's turn
    EXPECT_EQ(read_file(file), "Welcome to TAVIK\n") << "half a line waits for its end";
    // Ends the line begun with "Save " and starts another in one call: the file may take the text
    // up to the line end, while "Reading out" waits for its own.
    message_write("complete.\nReading out");
    EXPECT_TRUE(
        wait_until([&] { return read_file(file) == "Welcome to TAVIK\nSave complete.\n"; }));
    message_write(" CCD...\n");
    for (int i = 0; i < 1000; ++i)
        message_write("line %d\n", i);
    // 1003 complete lines have been written and none is half built, so file, log and view must
    // agree. The view's default limit has to hold that many.
    EXPECT_TRUE(wait_until([&] { return read_file(file) == message_text(); }));
    EXPECT_EQ(view.text().toStdString(), read_file(file));
}

// Lines held back for the timer are in the file before a notice shows and
// once a batch fills, with no turn of the event loop in between.
TEST_F(LogFixture, ANoticeOrAFullBatchTakesTheLinesToTheFileAtOnce) {
    message_write("Exposure 1 failed\nThe controller ");
    std::string seen;
    // Reads the file at the moment the notice would show. The handler refers to locals of this
    // test, so the previous one must be put back before they go.
    const notice_handler previous = set_notice_handler([&](const notice&) {
        seen = read_file(file);
        return 1;
    });
    message_popup(nullptr, {notice_line("The exposure failed.")});
    set_notice_handler(previous);
    EXPECT_EQ(seen, "Exposure 1 failed\n") << "the line being written stays back";

    message_write("did not answer\n");
    std::string all = "Exposure 1 failed\nThe controller did not answer\n";
    // About 38 900 bytes, more than two batches of 16 KiB. The loop gives the event loop no turn,
    // so the timer cannot write them: what the file holds afterwards went there because a batch
    // filled.
    for (int i = 0; i < 4000; ++i) {
        message_write("line %d\n", i);
        all += "line " + std::to_string(i) + "\n";
    }
    const std::string saved = read_file(file);
    // The bound lies a little under 16384, as a batch of whole lines may end short of its full
    // size.
    EXPECT_GT(saved.size(), 16000u) << "a batch is at most 16 KiB";
    EXPECT_TRUE(saved == all.substr(0, saved.size())) << "whole lines, in order";
    EXPECT_EQ(saved.back(), '\n');
    message_flush();
    EXPECT_TRUE(read_file(file) == all);
}

// A process killed outright keeps in its log every line it finished.
TEST(LogFile, HoldsEveryLineWrittenBeforeAKill) {
    QTemporaryDir dir;
    const std::string file = dir.filePath("ccdlog").toStdString();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must not return into gtest, or the remaining tests would run twice. It leaves by
    // _exit or waits in pause for the kill, and neither flushes the log nor runs an event loop.
    if (child == 0) {
        // No view here: the child writes to the file only.
        message_attach(nullptr, file);
        for (int i = 0; i < 300; ++i)
            message_write("exposure %d done\n", i);
        message_write("unfinished");
        const char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(2);
        for (;;)
            pause();
    }
    // With the parent's copy of the write end closed, read returns 0 if the child dies before it
    // writes; with the copy open it would block for ever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // The log is read only once the child is gone. The status shows that the signal ended it, not
    // the _exit(2) after a failed write.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += "exposure " + std::to_string(i) + " done\n";
    EXPECT_EQ(read_file(file), expected);
}

// The line end arrives through a %s argument, so it must be looked for in the formatted text, not
// in the format string.
TEST_F(LogFixture, FragmentsBuildOneLineAndReachTheViewOnTheNextTurn) {
    message_write("Save ");
    message_write("complete.%s", "\n");
    EXPECT_TRUE(wait_until([&] { return view.text() == "Save complete.\n"; }));
}

// The formatted text has 619 characters: 7 for "Saving ", 600 for the path and 12 for the file
// name with its slash and line end.
TEST_F(LogFixture, TextLongerThanTheLineBufferIsKeptWhole) {
    std::string path(600, 'p');
    message_write("Saving %s/%s\n", path.c_str(), "image.fits");
    message_flush();
    EXPECT_EQ(view.text().toStdString(), "Saving " + path + "/image.fits\n");
}

// The view keeps its newest lines; the file keeps every line written.
TEST(LogView, KeepsTheNewestLinesWhileTheFileKeepsAll) {
    QTemporaryDir dir;
    const std::string file = dir.filePath("ccdlog").toStdString();
    message_view view(nullptr, 100);
    message_attach(&view, file);
    std::string all;
    for (int i = 0; i < 402; ++i) {
        message_write("line %d\n", i);
        all += "line " + std::to_string(i) + "\n";
    }
    message_flush(); // the view's turn of the event loop
    EXPECT_EQ(read_file(file), all);
    EXPECT_EQ(view.line_count(), 101); // 100 lines and the empty one being written
    EXPECT_EQ(message_text(), all.substr(all.find("line 302\n")));
    // A mark taken before the oldest lines went still finds what followed it.
    const std::size_t mark = message_written();
    message_write("tail ");
    message_write("end\n");
    EXPECT_EQ(message_since(mark), "tail end\n");
    // There is no fixture here, so the local view is detached by hand before it goes out of scope.
    message_attach(nullptr, "");
}

// Offsets into the kept text, from inclusive and to exclusive. Offsets outside the text are cut to
// its ends.
struct ViewCase {
    qint64 from, to;
    const char* text;
};

TEST(LogView, OffsetsLinesAndSelectionFollowTheTextAsOldLinesGo) {
    message_view view(nullptr, 2);
    view.append(u"ab\ncd\nef");
    // Two complete lines are kept, and the one being written.
    EXPECT_EQ(view.text(), "ab\ncd\nef");
    view.select(3, 5); // "cd"
    // The line end completes "ef". That makes three complete lines where two may stay, so "ab" and
    // its line end go, and the selection moves down by those 3 characters, from 3..5 to 0..2.
    view.append(u"\ngh");
    EXPECT_EQ(view.text(), "cd\nef\ngh");
    EXPECT_EQ(view.selected_text(), "cd") << "the selection stays on its text";
    // The text is now 8 characters long with line ends at 2 and 5, so {5, 99} is cut to 5..8 and
    // {-3, 1} to 0..1.
    for (const ViewCase& c : std::initializer_list<ViewCase>{
             {0, 2, "cd"}, {1, 4, "d\ne"}, {2, 3, "\n"}, {5, 99, "\ngh"}, {-3, 1, "c"}, {4, 4, ""}})
        EXPECT_EQ(view.text(c.from, c.to), c.text) << c.from << ".." << c.to;
    EXPECT_EQ(view.line_at(0), 0);
    EXPECT_EQ(view.line_at(2), 0); // the line end belongs to its line
    EXPECT_EQ(view.line_at(3), 1);
    EXPECT_EQ(view.line_at(8), 2);
    // Five lines are complete after this. "ij" and "kl" stay, and the selected "cd" is among the
    // three that go.
    view.append(u"\nij\nkl\n");
    EXPECT_EQ(view.text(), "ij\nkl\n");
    EXPECT_EQ(view.selected_text(), "") << "a selection whose text went is empty";
    view.clear();
    EXPECT_EQ(view.length(), 0);
    EXPECT_EQ(view.line_count(), 1);
}

TEST(LogView, FollowsTheEndUnlessScrolledBackWhereItHoldsItsPlace) {
    message_view view(nullptr, 50);
    view.resize(300, 120);
    view.show();
    for (int i = 0; i < 40; ++i)
        view.append(QString("line %1\n").arg(i));
    QScrollBar* bar = view.verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(15);
    const QString shown = view.line(bar->value());
    for (int i = 40; i < 60; ++i)
        view.append(QString("line %1\n").arg(i));
    EXPECT_EQ(view.line(bar->value()), shown) << "cutting old lines does not move the text read";
    bar->setValue(bar->maximum());
    view.append(u"last\n");
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST(LogView, KeyboardSelectsAndCopies) {
    message_view view;
    view.append(u"Welcome to TAVIK\nSave complete.\n");
    // sendEvent hands the key straight to the view and returns once it is handled, so no shown
    // window or keyboard focus is needed.
    QKeyEvent all(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    QApplication::sendEvent(&view, &all);
    EXPECT_EQ(view.selected_text(), "Welcome to TAVIK\nSave complete.\n");
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(&view, &copy);
    EXPECT_EQ(QApplication::clipboard()->text(), "Welcome to TAVIK\nSave complete.\n");
}

// What a screen reader asks of it: a read-only text, read by line, word or
// whole, with the selection and the caret.
TEST(LogView, ReadsAsTextToAssistiveTechnology) {
    message_view view;
    view.setAccessibleName("messages");
    view.append(u"Welcome to TAVIK\nSave complete.\n");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::EditableText);
    EXPECT_TRUE(a->state().readOnly);
    EXPECT_TRUE(a->state().multiLine);
    EXPECT_EQ(a->text(QAccessible::Name), "messages");
    QAccessibleTextInterface* t = a->textInterface();
    ASSERT_NE(t, nullptr);
    // The first line has 17 characters and the second 15, line ends included. Offset 20 is
    // therefore the last letter of "Save", in the line from 17 to 32.
    EXPECT_EQ(t->characterCount(), 32);
    int from = -1, to = -1;
    EXPECT_EQ(t->textAtOffset(20, QAccessible::LineBoundary, &from, &to), "Save complete.\n");
    EXPECT_EQ(from, 17);
    EXPECT_EQ(to, 32);
    EXPECT_EQ(t->textBeforeOffset(20, QAccessible::LineBoundary, &from, &to), "Welcome to TAVIK\n");
    // Offset 12 is the "A" of TAVIK, whose word starts at 11. Trimming lets a word pass that comes
    // with the white space after it.
    EXPECT_EQ(t->textAtOffset(12, QAccessible::WordBoundary, &from, &to).trimmed(), "TAVIK");
    EXPECT_EQ(from, 11);
    EXPECT_EQ(t->textAtOffset(3, QAccessible::CharBoundary, &from, &to), "c");
    EXPECT_EQ(t->text(0, 7), "Welcome");
    t->setSelection(0, 17, 21);
    EXPECT_EQ(view.selected_text(), "Save");
    EXPECT_EQ(t->selectionCount(), 1);
    // Placing the caret drops the selection, so the count goes back to 0.
    t->setCursorPosition(5);
    EXPECT_EQ(t->cursorPosition(), 5);
    EXPECT_EQ(t->selectionCount(), 0);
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
    // Eleven lines and three buttons were passed: a notice keeps the first ten lines and the first
    // two buttons and drops the rest without an error.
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
        // Must be set before message_popup, which returns only after the box is answered or
        // closed. The timer fires in the box's own event loop, and the locals it refers to are
        // still alive then.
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
    // A window of its own, yet also a child of outer: a search through all of outer's descendants
    // would meet both footers.
    auto* inner = new QWidget(&outer, Qt::Window);
    QLabel* inner_footer = make_footer(inner);
    write_frame(&outer, FRAME_LEFT_FOOTER, "Reply: DON");
    EXPECT_EQ(outer_footer->text(), "Reply: DON");
    EXPECT_EQ(inner_footer->text(), "");
    EXPECT_EQ(read_frame(&outer), "Reply: DON");
    EXPECT_EQ(outer_footer->accessibleDescription(), "footer");
}

} // namespace
