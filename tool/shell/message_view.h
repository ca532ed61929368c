// The main window's message log view: the newest lines of the log, held as
// one text with line starts and painted a screenful at a time. A text document costs several
// microseconds a line to insert into and far more to cut from the top; a log written at thousands
// of lines a second and kept all night needs neither.
//
// Read-only. Mouse and keyboard select and copy; assistive technology reads
// it through the accessible text interface, line by line or whole.
#pragma once

#include <QAbstractScrollArea>
#include <QString>

#include <cstdint>
#include <deque>

class message_view : public QAbstractScrollArea {
  public:
    static constexpr int default_lines = 100000;

    explicit message_view(QWidget* parent = nullptr, int max_lines = default_lines);

    // Appends text that may hold several lines and end inside one; the
    // oldest lines go once more than max_lines complete lines are held.
    void append(QStringView text);
    void clear();

    // The text held, and parts of it by offset (UTF-16 units from the start
    // of the oldest line held).
    QString text() const;
    QString text(qint64 from, qint64 to) const;
    qint64 length() const;
    // Lines held; the last is the one being written (empty after a line end).
    int line_count() const { return static_cast<int>(starts_.size()); }
    QString line(int i) const { return line_view(i).toString(); }
    int max_lines() const { return max_lines_; }
    // Memory the held text and its line starts take (bytes).
    std::size_t memory_bytes() const {
        return static_cast<std::size_t>(text_.capacity()) * sizeof(QChar) +
               starts_.size() * sizeof(std::int64_t);
    }

    // Selection as offsets into text(); empty when start == end.
    void select(qint64 anchor, qint64 position);
    void select_all();
    qint64 selection_start() const;
    qint64 selection_end() const;
    QString selected_text() const;
    void copy() const;

    // Offset of the start of line i, the line holding an offset, and where
    // a line and column are drawn (viewport coordinates).
    qint64 line_start(int i) const;
    int line_at(qint64 offset) const;
    QRect char_rect(qint64 offset) const;
    qint64 offset_at(QPoint viewport_point) const;
    void show_offset(qint64 offset);

    bool at_end() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;
    void changeEvent(QEvent*) override;

  private:
    void update_scroll_bars();
    void trim();
    qint64 clamp(qint64 absolute) const;
    int rows_shown() const;
    QStringView line_view(int i) const;

    int max_lines_;
    // The text from absolute offset origin_ on; lines cut from the top stay
    // in it until they are half of it, then go in one move.
    QString text_;
    std::int64_t origin_ = 0;
    // Absolute offset of each line's start since the view was made or
    // cleared: cutting lines from the top leaves the others' untouched.
    std::deque<std::int64_t> starts_{0};
    qsizetype widest_ = 0;                   // characters of the longest line seen
    std::int64_t anchor_ = 0, position_ = 0; // absolute offsets
    int line_height_ = 1;
    int char_width_ = 1;
};
