// The message log, notices and window footers.
//
// message_write only appends to a pending string; the fragments go into the
// view at most every 50 ms, from a timer that the event loop (or refresh()
// during an operation) runs: inserting and repainting costs far more than
// formatting, and a command at "Show Commands" writes several fragments. The log file receives, at
// each save, the text written since the previous save: the view only ever grows, so the file always
// equals the view as it stood at the save.
#include "message.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

struct message_log {
    QPointer<QPlainTextEdit> view;
    std::string logfile;
    std::string pending; // written, not yet in the view
    std::string unsaved; // written, not yet in the file
    int counter = 0;     // message_write calls since the last save
    bool flush_queued = false;
    QElapsedTimer since_flush;
};

constexpr qint64 flush_interval_ms = 50;

message_log& log() {
    static message_log l;
    return l;
}

void save_log(message_log& l) {
    if (l.logfile.empty()) return;
    if (std::FILE* f = std::fopen(l.logfile.c_str(), "a")) {
        std::fwrite(l.unsaved.data(), 1, l.unsaved.size(), f);
        std::fclose(f);
    }
    l.unsaved.clear();
}

notice_handler& handler() {
    static notice_handler h;
    return h;
}

int show_message_box(const notice& n) {
    QMessageBox box(n.owner);
    box.setWindowTitle(n.owner ? n.owner->windowTitle() : QString("Notice"));
    box.setWindowModality(Qt::ApplicationModal);
    QStringList lines;
    for (const auto& l : n.lines)
        lines << QString::fromStdString(l);
    box.setTextFormat(Qt::PlainText); // a path such as "<run>.fits" is not markup
    box.setText(lines.join('\n'));
    QAbstractButton* first =
        box.addButton(QString::fromStdString(n.buttons.at(0)), QMessageBox::AcceptRole);
    QAbstractButton* second = nullptr;
    if (n.buttons.size() > 1)
        second = box.addButton(QString::fromStdString(n.buttons[1]), QMessageBox::RejectRole);
    box.setDefaultButton(qobject_cast<QPushButton*>(first));
    // Escape or the close box answer as the first button: closing "Really
    // Quit?" must not quit.
    box.setEscapeButton(first);
    if (n.has_focus && n.owner) {
        box.adjustSize();
        box.move(n.owner->mapToGlobal(QPoint(n.x, n.y)));
    }
    box.exec();
    return box.clickedButton() == second && second ? 0 : 1;
}

} // namespace

int message_write(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    std::string text;
    if (n < 0) {
        va_end(again);
        return 0;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        // Longer than the usual line: format again into a buffer of its size.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);

    message_log& l = log();
    l.pending += text;
    l.unsaved += text;
    if (l.view && !l.flush_queued && QCoreApplication::instance()) {
        l.flush_queued = true;
        qint64 wait = 0;
        if (l.since_flush.isValid())
            wait = std::max<qint64>(0, flush_interval_ms - l.since_flush.elapsed());
        QTimer::singleShot(static_cast<int>(wait), [] { message_flush(); });
    }
    if (l.counter++ > 400) {
        message_flush();
        save_log(l);
        l.counter = 0;
    }
    return 0;
}

void message_flush() {
    message_log& l = log();
    l.flush_queued = false;
    if (!l.view || l.pending.empty()) return;
    l.since_flush.start();
    QScrollBar* bar = l.view->verticalScrollBar();
    bool at_end = bar->value() == bar->maximum();
    QTextCursor cursor(l.view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(
        QString::fromUtf8(l.pending.data(), static_cast<qsizetype>(l.pending.size())));
    l.pending.clear();
    if (at_end) bar->setValue(bar->maximum());
}

void message_attach(QPlainTextEdit* view, const std::string& logfile) {
    message_log& l = log();
    l.view = view;
    l.logfile = logfile;
    l.counter = 0;
    l.unsaved.clear();
    l.pending.clear();
    if (view) {
        view->setReadOnly(true);
        view->setUndoRedoEnabled(false);
        view->clear();
    }
}

std::string message_text() {
    message_log& l = log();
    std::string s = l.view ? l.view->toPlainText().toStdString() : std::string();
    return s + l.pending;
}

notice_handler set_notice_handler(notice_handler h) {
    notice_handler old = std::move(handler());
    handler() = std::move(h);
    return old;
}

int message_popup(QWidget* owner, std::initializer_list<notice_item> items) {
    notice n;
    n.owner = owner;
    for (const notice_item& item : items) {
        switch (item.tag) {
        case NOTICE_MESSAGE_STRING:
            if (n.lines.size() < 10) n.lines.push_back(item.text);
            break;
        case NOTICE_FOCUS_XY:
            n.has_focus = true;
            n.x = item.x;
            n.y = item.y;
            break;
        case NOTICE_BUTTON:
            if (n.buttons.size() < 2) n.buttons.push_back(item.text);
            break;
        }
    }
    if (n.buttons.empty()) n.buttons.push_back("Acknowledge");
    message_flush();
    if (handler()) return handler()(n);
    return show_message_box(n);
}

QLabel* make_footer(QWidget* frame) {
    auto* label = new QLabel(frame);
    label->setObjectName("footer");
    // No fixed accessible name: assistive technology reads the label's text,
    // the reply or status it shows; the description says what it is.
    label->setAccessibleDescription("footer");
    label->setTextFormat(Qt::PlainText);
    if (auto* main = qobject_cast<QMainWindow*>(frame)) main->statusBar()->addWidget(label, 1);
    // Kept on the window itself: windows own other windows, so a search by
    // name could find a child window's footer.
    frame->setProperty("velkor_footer", QVariant::fromValue<QObject*>(label));
    return label;
}

static QLabel* footer_of(QWidget* frame) {
    return frame ? qobject_cast<QLabel*>(frame->property("velkor_footer").value<QObject*>())
                 : nullptr;
}

void write_frame(QWidget* frame, frame_attribute attribute, std::string_view value) {
    if (!frame || attribute != FRAME_LEFT_FOOTER) return;
    if (auto* footer = footer_of(frame))
        footer->setText(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
}

std::string read_frame(QWidget* frame) {
    auto* footer = footer_of(frame);
    return footer ? footer->text().toStdString() : std::string();
}
