// The message log, notices and window footers.
//
// message_write only appends to a pending string; the fragments go into the
// view at most every 50 ms, from a timer that the event loop (or refresh()
// during an operation) runs: a command at "Show Commands" writes several
// fragments, and repainting after each would cost far more than formatting.
// The view keeps the newest lines (message_view); the log file keeps
// everything. While a view is attached the file takes whole lines in
// batches, by the same timer (so a line is in the file within 50 ms), when
// a batch fills, before a notice, at the end of an operation and at Quit:
// a write per line cost the link at "Show Commands" far more than the
// line's formatting. Without a view (no event loop to run the timer) each
// line goes into the file as soon as its line end is written. A program
// killed outright loses at most its last 50 ms of lines. There is no fsync:
// the kernel holds what was written even when the process dies.
#include "message.h"
#include "conversion.h"
#include "message_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The log file, open for appending while the log is attached to it.
class log_file {
  public:
    log_file() = default;
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;
    ~log_file() { close(); }

    void open(const std::string& path) {
        close();
        path_ = path;
        reported_ = false;
        if (path.empty()) return;
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) report(errno);
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Writes the whole text; a failure (a full disk, a file-size limit) is
    // said once on standard error, since the log cannot carry it, and again
    // only after a write has succeeded.
    void write(std::string_view text) {
        if (fd_ < 0) return;
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                report(n < 0 ? errno : EIO);
                return;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        reported_ = false;
    }

  private:
    void report(int error) {
        if (reported_) return;
        reported_ = true;
        std::fprintf(stderr, "velkor: the log file %s cannot be written: %s\n", path_.c_str(),
                     std::strerror(error));
    }
    int fd_ = -1;
    std::string path_;
    bool reported_ = false;
};

struct message_log {
    message_log() = default;
    message_log(const message_log&) = delete;
    message_log& operator=(const message_log&) = delete;
    ~message_log();

    QPointer<message_view> view;
    log_file file;
    std::string pending;          // written, not yet in the view
    std::string unsaved;          // the line being written, not yet in the file
    std::size_t written = 0;      // bytes written since the log was attached
    QPointer<QTimer> flush_timer; // owned by the application object
    QElapsedTimer since_flush;
    notice_handler notices; // how message_popup shows a notice (tests record them)
};

constexpr qint64 flush_interval_ms = 50;
// Whole lines held back for the file at most (then written at once).
constexpr std::size_t save_batch_bytes = 16 << 10;

message_log& log() {
    static message_log l;
    return l;
}

// Every complete line into the file; the line being written waits for its
// end, so the file never holds half a line that a later fragment finishes.
void save_lines(message_log& l) {
    const std::size_t end = l.unsaved.rfind('\n');
    if (end == std::string::npos) return;
    l.file.write(std::string_view(l.unsaved).substr(0, end + 1));
    l.unsaved.erase(0, end + 1);
}

// A program that returns from main keeps its last lines too.
message_log::~message_log() {
    save_lines(*this);
}

// One timer for the whole log, started when text waits and none is due.
void queue_flush(message_log& l) {
    if (!l.flush_timer) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        l.flush_timer = new QTimer(app);
        l.flush_timer->setSingleShot(true);
        QObject::connect(l.flush_timer, &QTimer::timeout, [] { message_flush(); });
    }
    if (l.flush_timer->isActive()) return;
    qint64 wait = 0;
    if (l.since_flush.isValid())
        wait = std::max<qint64>(0, flush_interval_ms - l.since_flush.elapsed());
    l.flush_timer->start(static_cast<int>(wait));
}

notice_handler& handler() {
    return log().notices;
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
    std::string_view text;
    char small[256];
    std::string large;
    if (std::strcmp(format, "%s") == 0) {
        // The link prints its formatted text this way: no second formatting.
        const char* s = va_arg(ap, const char*);
        text = s ? std::string_view(s) : std::string_view();
    } else {
        va_list again;
        va_copy(again, ap);
        const int n = std::vsnprintf(small, sizeof small, format, ap);
        if (n < 0) {
            va_end(again);
            va_end(ap);
            return 0;
        }
        if (static_cast<size_t>(n) < sizeof small) {
            text = std::string_view(small, static_cast<size_t>(n));
        } else {
            // Longer than the usual line: formatted again, whole.
            large = text_vprintf(format, again);
            text = large;
        }
        va_end(again);
    }
    va_end(ap);

    message_log& l = log();
    l.pending += text;
    l.unsaved += text;
    l.written += text.size();
    if (l.view) {
        // The timer that brings the text into the view saves it as well.
        queue_flush(l);
        if (l.unsaved.size() >= save_batch_bytes) save_lines(l);
    } else if (text.find('\n') != std::string_view::npos) {
        save_lines(l);
    }
    return 0;
}

void message_save() {
    save_lines(log());
}

void message_flush() {
    message_log& l = log();
    save_lines(l);
    if (!l.view || l.pending.empty()) return;
    l.since_flush.start();
    l.view->append(QString::fromUtf8(l.pending.data(), static_cast<qsizetype>(l.pending.size())));
    l.pending.clear();
}

void message_attach(message_view* view, const std::string& logfile) {
    message_log& l = log();
    // A line left unfinished still belongs to the file it was written for.
    l.file.write(l.unsaved);
    l.file.open(logfile);
    l.view = view;
    l.written = 0;
    l.unsaved.clear();
    l.pending.clear();
    if (view) view->clear();
}

std::size_t message_memory_bytes() {
    const message_log& l = log();
    return l.view ? l.view->memory_bytes() : 0;
}

std::string message_text() {
    message_log& l = log();
    std::string s = l.view ? l.view->text().toStdString() : std::string();
    return s + l.pending;
}

std::size_t message_written() {
    return log().written;
}

std::string message_since(std::size_t mark) {
    const message_log& l = log();
    std::string all = message_text();
    const std::size_t n = l.written >= mark ? l.written - mark : 0;
    return n < all.size() ? all.substr(all.size() - n) : all;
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
