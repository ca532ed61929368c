// The message log view: a ring of lines, painted a screenful at a time.
#include "message_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace {

// Holds the log as one string with a table of line starts, and paints, selects and copies from it;
// an adapter offers the same text to assistive technology. Line starts and selection ends are
// absolute positions counted since the last clear, so dropping old lines changes none of them.
// Offsets passed in and out count from the oldest line kept, so a character's offset shrinks after
// a trim. append() adds text, trims, then resets the scroll bars; painting reads only the rows in
// sight.
constexpr int margin = 4;

// Reads one line for the library's word and sentence boundary finders,
// which need only the text.
struct line_text final : QAccessibleTextInterface {
    QString s;
    explicit line_text(QString line) : s(std::move(line)) {}
    QString text(int from, int to) const override { return s.mid(from, to - from); }
    int characterCount() const override { return static_cast<int>(s.size()); }
    void selection(int, int* from, int* to) const override { *from = *to = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int* from, int* to) const override {
        *from = *to = 0;
        return {};
    }
};

// Presents the view as read-only, multi-line text. It keeps no copy and asks the view at each
// call, so an offset a client remembers goes stale once old lines are trimmed.
class message_view_accessible final : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit message_view_accessible(message_view* v)
        : QAccessibleWidget(v, QAccessible::EditableText), view_(v) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast selects the text interface's part of the object; a plain this, turned into
        // void*, would point at the other base.
        if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    void selection(int index, int* from, int* to) const override {
        *from = *to = 0;
        if (index == 0 && selectionCount() == 1) {
            *from = static_cast<int>(view_->selection_start());
            *to = static_cast<int>(view_->selection_end());
        }
    }
    // The view has one selection at most, and an empty range counts as none.
    int selectionCount() const override {
        return view_->selection_end() > view_->selection_start() ? 1 : 0;
    }
    // With a single selection to hold, adding one replaces the current one.
    void addSelection(int from, int to) override { view_->select(from, to); }
    // Collapses the selection onto the cursor, which leaves an empty range.
    void removeSelection(int) override { view_->select(cursorPosition(), cursorPosition()); }
    void setSelection(int, int from, int to) override { view_->select(from, to); }
    // The cursor is reported at the later end whatever the direction: a selection dragged from 9
    // back to 4 gives 9.
    int cursorPosition() const override { return static_cast<int>(view_->selection_end()); }
    void setCursorPosition(int position) override {
        view_->select(position, position);
        view_->show_offset(position);
    }

    QString text(int from, int to) const override { return view_->text(from, to); }
    int characterCount() const override { return static_cast<int>(view_->length()); }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* from,
                         int* to) const override {
        return around(offset, type, 0, from, to);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* from,
                             int* to) const override {
        return around(offset, type, -1, from, to);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* from,
                            int* to) const override {
        return around(offset, type, +1, from, to);
    }

    QRect characterRect(int offset) const override {
        return view_->char_rect(offset).translated(view_->viewport()->mapToGlobal(QPoint(0, 0)));
    }
    int offsetAtPoint(const QPoint& screen) const override {
        const QPoint p = view_->viewport()->mapFromGlobal(screen);
        // A point outside the viewport has no character, while offset_at() would clamp it to the
        // nearest one.
        if (!view_->viewport()->rect().contains(p)) return -1;
        return static_cast<int>(view_->offset_at(p));
    }
    void scrollToSubstring(int from, int) override { view_->show_offset(from); }
    // The whole text is one run without attributes, so a client need not ask again for each
    // character.
    QString attributes(int, int* from, int* to) const override {
        *from = 0;
        *to = characterCount();
        return {};
    }

  private:
    // The unit (line, word, character ...) at, before or after an offset.
    // Lines are found by the view; smaller units within the line.
    QString around(int offset, QAccessible::TextBoundaryType type, int step, int* from,
                   int* to) const {
        *from = *to = -1;
        const qint64 length = view_->length();
        // An offset equal to the length is valid: it is the cursor behind the last character.
        if (offset < 0 || offset > length) return {};
        // Without a boundary the unit is the whole text, so nothing lies before or after it.
        if (type == QAccessible::NoBoundary) {
            if (step != 0) return {};
            *from = 0;
            *to = static_cast<int>(length);
            return view_->text();
        }
        int line = view_->line_at(offset);
        if (type == QAccessible::LineBoundary || type == QAccessible::ParagraphBoundary) {
            line += step;
            if (line < 0 || line >= view_->line_count()) return {};
            const qint64 start = view_->line_start(line);
            const qint64 end =
                line + 1 < view_->line_count() ? view_->line_start(line + 1) : length;
            *from = static_cast<int>(start);
            *to = static_cast<int>(end);
            return view_->text(start, end);
        }
        if (type == QAccessible::CharBoundary) {
            // The step is applied first, so "before" at offset 0 and "at" the very end both fall
            // outside and return nothing.
            const qint64 at = offset + step;
            if (at < 0 || at >= length) return {};
            *from = static_cast<int>(at);
            *to = static_cast<int>(at + 1);
            return view_->text(at, at + 1);
        }
        const qint64 start = view_->line_start(line);
        // The boundary finder sees this one line, which spares it the whole log; a word or
        // sentence search therefore never crosses into a neighbouring line.
        const line_text local(view_->line(line));
        int a = -1, b = -1;
        const int in_line = static_cast<int>(offset - start);
        QString s = step < 0   ? local.textBeforeOffset(in_line, type, &a, &b)
                    : step > 0 ? local.textAfterOffset(in_line, type, &a, &b)
                               : local.textAtOffset(in_line, type, &a, &b);
        // A negative a means that no unit was found, and the caller's range stays at -1. Otherwise
        // the line's start turns local positions into view offsets: 0 to 2 in a line starting at 3
        // becomes 3 to 5.
        if (a >= 0) {
            *from = static_cast<int>(start + a);
            *to = static_cast<int>(start + b);
        }
        return s;
    }

    message_view* view_;
};

// Qt offers objects of other classes to this factory too; null leaves them to the other factories.
QAccessibleInterface* accessible_factory(const QString&, QObject* object) {
    if (auto* view = dynamic_cast<message_view*>(object)) return new message_view_accessible(view);
    return nullptr;
}

} // namespace

message_view::message_view(QWidget* parent, int max_lines)
    : QAbstractScrollArea(parent), max_lines_(std::max(1, max_lines)) {
    // The static makes the installation happen once per process, however many views are created.
    static const bool factory = (QAccessible::installFactory(accessible_factory), true);
    (void)factory;
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(1);
    // The null event measures the font here even when setFont() caused no change event; the row
    // arithmetic divides by these sizes.
    changeEvent(nullptr);
}

void message_view::changeEvent(QEvent* e) {
    if (e) QAbstractScrollArea::changeEvent(e);
    if (!e || e->type() == QEvent::FontChange) {
        const QFontMetrics fm(font());
        // Both sizes are kept at 1 or more because they serve as divisors.
        line_height_ = std::max(1, fm.lineSpacing());
        char_width_ = std::max(1, fm.horizontalAdvance(QLatin1Char('M')));
        horizontalScrollBar()->setSingleStep(char_width_);
        update_scroll_bars();
    }
}

void message_view::append(QStringView text) {
    if (text.isEmpty()) return;
    // Must be read before the text grows: afterwards the range is longer and a view that stood at
    // the end no longer seems to.
    const bool follow = at_end();
    const qint64 inserted_at = length();
    // The absolute position of the first new character. With an empty log, "ab\ncd" finds its line
    // end at 2 and adds a line start at 3, so starts_ becomes 0, 3.
    const std::int64_t at = origin_ + text_.size();
    text_ += text;
    for (qsizetype nl = text.indexOf(QLatin1Char('\n')); nl >= 0;
         nl = text.indexOf(QLatin1Char('\n'), nl + 1)) {
        // The width in characters, without the line end. widest_ only grows until clear():
        // trimming the longest line does not narrow the horizontal range.
        widest_ = std::max<qsizetype>(widest_, at + nl - starts_.back());
        starts_.push_back(at + nl + 1);
    }
    // The unfinished last line counts as well, and a later append may lengthen it.
    widest_ = std::max<qsizetype>(widest_, origin_ + text_.size() - starts_.back());
    // Sent before trim(), while the offset of the insertion is still true; trim() then reports its
    // own removal from the front.
    if (QAccessible::isActive()) {
        QAccessibleTextInsertEvent ev(this, static_cast<int>(inserted_at), text.toString());
        QAccessible::updateAccessibility(&ev);
    }
    const int before = line_count();
    trim();
    const int removed = before - line_count();
    // Comes before the bar is moved, since following the end needs the new maximum.
    update_scroll_bars();
    QScrollBar* bar = verticalScrollBar();
    if (follow)
        bar->setValue(bar->maximum());
    else if (removed > 0)
        bar->setValue(bar->value() - removed); // the lines shown stay in place
    viewport()->update();
}

// Drops the oldest lines beyond the limit: with max_lines_ 1000 and 1003 starts, the excess is 2,
// leaving 1000 complete lines and the one being written. The selection is not adjusted here,
// because clamp() does that whenever it is read.
void message_view::trim() {
    // starts_ holds the complete lines and the one being written.
    const std::size_t excess = starts_.size() > static_cast<std::size_t>(max_lines_) + 1
                                   ? starts_.size() - static_cast<std::size_t>(max_lines_) - 1
                                   : 0;
    if (excess == 0) return;
    // The removed text must be read before the erase below, as text() counts from the first start
    // kept.
    if (QAccessible::isActive()) {
        QAccessibleTextRemoveEvent ev(this, 0, text(0, starts_[excess] - starts_.front()));
        QAccessible::updateAccessibility(&ev);
    }
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(excess));
    const std::int64_t dead = starts_.front() - origin_;
    // Cutting the front of the string moves all the rest, so dropped text stays until it exceeds
    // half: of 10000 characters, 4000 dead ones wait and 5001 are cut. origin_ grows by the same
    // number, which keeps the absolute positions valid.
    if (dead > text_.size() / 2) {
        text_.remove(0, static_cast<qsizetype>(dead));
        origin_ += dead;
    }
}

QStringView message_view::line_view(int i) const {
    const auto n = static_cast<std::size_t>(i);
    const std::int64_t start = starts_.at(n);
    // A complete line ends one before the next start, leaving out its line end; the last line runs
    // to the end of the string. The view returned points into text_ and must not be kept across an
    // append or clear.
    const std::int64_t end = n + 1 < starts_.size() ? starts_[n + 1] - 1 : origin_ + text_.size();
    return QStringView(text_).sliced(static_cast<qsizetype>(start - origin_),
                                     static_cast<qsizetype>(end - start));
}

void message_view::clear() {
    text_.clear();
    origin_ = 0;
    // One start remains even in an empty log, so front() and back() always have an element.
    starts_.assign(1, 0);
    widest_ = 0;
    anchor_ = position_ = 0;
    update_scroll_bars();
    viewport()->update();
}

qint64 message_view::length() const {
    // Counts line ends, but not the dropped text still waiting at the front of the string.
    return origin_ + text_.size() - starts_.front();
}

qint64 message_view::line_start(int i) const {
    return starts_.at(static_cast<std::size_t>(i)) - starts_.front();
}

int message_view::line_at(qint64 offset) const {
    const std::int64_t abs = starts_.front() + std::clamp<qint64>(offset, 0, length());
    auto it = std::upper_bound(starts_.begin(), starts_.end(), abs);
    return static_cast<int>(std::distance(starts_.begin(), it)) - 1;
}

QString message_view::text() const {
    return text(0, length());
}

QString message_view::text(qint64 from, qint64 to) const {
    from = std::clamp<qint64>(from, 0, length());
    // Clamping against from makes a reversed range empty instead of a negative length.
    to = std::clamp<qint64>(to, from, length());
    // Lines are stored with their line ends: the text is one slice.
    const std::int64_t first = starts_.front() - origin_;
    return QStringView(text_)
        .sliced(static_cast<qsizetype>(first + from), static_cast<qsizetype>(to - from))
        .toString();
}

// A position whose line has been dropped slides to the oldest character kept.
qint64 message_view::clamp(qint64 absolute) const {
    return std::clamp<qint64>(absolute, starts_.front(), starts_.front() + length());
}

// Takes offsets and stores absolute positions, so the selection stays on its characters while the
// log is trimmed. The anchor may lie after the position.
void message_view::select(qint64 anchor, qint64 position) {
    anchor_ = clamp(starts_.front() + anchor);
    position_ = clamp(starts_.front() + position);
    viewport()->update();
}

void message_view::select_all() {
    select(0, length());
}

qint64 message_view::selection_start() const {
    // With anchor 10, position 50 and the first kept start at 30, the selection reads as 0 to 20:
    // its dropped part is gone.
    return std::min(clamp(anchor_), clamp(position_)) - starts_.front();
}

qint64 message_view::selection_end() const {
    return std::max(clamp(anchor_), clamp(position_)) - starts_.front();
}

QString message_view::selected_text() const {
    return text(selection_start(), selection_end());
}

void message_view::copy() const {
    const QString s = selected_text();
    // An empty selection leaves the clipboard's content alone.
    if (!s.isEmpty()) QApplication::clipboard()->setText(s);
}

bool message_view::at_end() const {
    const QScrollBar* bar = verticalScrollBar();
    // Also true when everything fits and the range is 0, so a short log starts to follow as soon
    // as it outgrows the window.
    return bar->value() >= bar->maximum();
}

int message_view::rows_shown() const {
    // Whole rows only, and at least 1, so that paging still moves in a very low window.
    return std::max(1, viewport()->height() / line_height_);
}

void message_view::update_scroll_bars() {
    QScrollBar* v = verticalScrollBar();
    v->setPageStep(rows_shown());
    // The vertical bar counts lines: 200 lines with 25 rows shown give 0 to 175, and at 175 the
    // last line is the bottom row.
    v->setRange(0, std::max(0, line_count() - rows_shown()));
    QScrollBar* h = horizontalScrollBar();
    // The horizontal bar counts pixels, estimated from the longest line's characters and a margin
    // on both sides; measuring every line would be slow.
    const qint64 wide = widest_ * char_width_ + 2 * margin;
    h->setPageStep(viewport()->width());
    // The cap keeps a very long line's width within int.
    h->setRange(0, static_cast<int>(std::clamp<qint64>(wide - viewport()->width(), 0, 1 << 30)));
}

QRect message_view::char_rect(qint64 offset) const {
    const int i = line_at(offset);
    const QStringView l = line_view(i);
    // An offset on the line end gives the column after the last character, where the rectangle
    // takes the standard character width.
    const qint64 col = std::clamp<qint64>(offset - line_start(i), 0, l.size());
    const QFontMetrics fm(font());
    const int x =
        margin - horizontalScrollBar()->value() + fm.horizontalAdvance(l.first(col).toString());
    const int w = col < l.size() ? fm.horizontalAdvance(l.at(col)) : char_width_;
    return {x, (i - verticalScrollBar()->value()) * line_height_, w, line_height_};
}

qint64 message_view::offset_at(QPoint p) const {
    // Points above or below the text fall to the nearest line, so a drag may leave the viewport.
    const int i =
        std::clamp(verticalScrollBar()->value() + p.y() / line_height_, 0, line_count() - 1);
    const QStringView l = line_view(i);
    const int x = p.x() - margin + horizontalScrollBar()->value();
    // Rounds to the nearest gap between characters: at 8 pixels a character, x 11 gives column 1
    // and x 12 gives column 2. This relies on a fixed-pitch font.
    const qint64 col = std::clamp<qint64>((x + char_width_ / 2) / char_width_, 0, l.size());
    return line_start(i) + col;
}

void message_view::show_offset(qint64 offset) {
    const int i = line_at(offset);
    QScrollBar* v = verticalScrollBar();
    if (i < v->value())
        v->setValue(i);
    else if (i >= v->value() + rows_shown())
        v->setValue(i - rows_shown() + 1);
    const QRect r = char_rect(offset);
    QScrollBar* h = horizontalScrollBar();
    // The rectangle is already relative to the viewport, so its overhang is simply added to the
    // bar's value, with a margin to spare.
    if (r.left() < 0)
        h->setValue(h->value() + r.left() - margin);
    else if (r.right() > viewport()->width())
        h->setValue(h->value() + r.right() - viewport()->width() + margin);
}

void message_view::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    const QFontMetrics fm(font());
    const int first = verticalScrollBar()->value();
    const int x0 = margin - horizontalScrollBar()->value();
    const qint64 s0 = selection_start(), s1 = selection_end();
    const QPalette& pal = palette();
    // Tests the top edge of the row, so a partly visible last row is painted too.
    for (int row = 0; first + row < line_count() && row * line_height_ < viewport()->height();
         ++row) {
        const int i = first + row;
        const QString l = line(i);
        const int y = row * line_height_;
        p.setPen(pal.color(QPalette::Text));
        p.drawText(x0, y + fm.ascent(), l);
        const qint64 start = line_start(i);
        // The last test is strict so that a selection starting exactly on the line end still
        // passes and gets its band.
        if (s1 <= s0 || s1 <= start || s0 > start + l.size()) continue;
        const qint64 c0 = std::max<qint64>(s0 - start, 0);
        const qint64 c1 = std::min<qint64>(s1 - start, l.size());
        const int xa = x0 + fm.horizontalAdvance(l.first(c0));
        int xb = x0 + fm.horizontalAdvance(l.first(c1));
        // For "ab" at offset 0 and a selection from 1 to 3, the band covers "b" and one more cell.
        if (s1 > start + l.size()) xb += char_width_; // the line end is selected too
        const QRect band(xa, y, xb - xa, line_height_);
        p.fillRect(band, pal.brush(QPalette::Highlight));
        // The whole line is drawn again from the same x and clipped to the band, so the selected
        // glyphs keep their places. The restore lifts the clip before the next row.
        p.save();
        p.setClipRect(band);
        p.setPen(pal.color(QPalette::HighlightedText));
        p.drawText(x0, y + fm.ascent(), l);
        p.restore();
    }
}

void message_view::resizeEvent(QResizeEvent* e) {
    // Read before the new height changes the range, for the same reason as in append().
    const bool follow = at_end();
    QAbstractScrollArea::resizeEvent(e);
    update_scroll_bars();
    if (follow) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void message_view::keyPressEvent(QKeyEvent* e) {
    QScrollBar* v = verticalScrollBar();
    QScrollBar* h = horizontalScrollBar();
    if (e->matches(QKeySequence::Copy)) {
        copy();
    } else if (e->matches(QKeySequence::SelectAll)) {
        select_all();
    } else if (e->key() == Qt::Key_Up) {
        v->triggerAction(QAbstractSlider::SliderSingleStepSub);
    } else if (e->key() == Qt::Key_Down) {
        v->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    } else if (e->key() == Qt::Key_PageUp) {
        v->triggerAction(QAbstractSlider::SliderPageStepSub);
    } else if (e->key() == Qt::Key_PageDown) {
        v->triggerAction(QAbstractSlider::SliderPageStepAdd);
    } else if (e->key() == Qt::Key_Home) {
        v->triggerAction(QAbstractSlider::SliderToMinimum);
        h->triggerAction(QAbstractSlider::SliderToMinimum);
    } else if (e->key() == Qt::Key_End) {
        v->triggerAction(QAbstractSlider::SliderToMaximum);
        // End goes to the last line but back to the left edge, where its text begins.
        h->triggerAction(QAbstractSlider::SliderToMinimum);
    } else if (e->key() == Qt::Key_Left) {
        h->triggerAction(QAbstractSlider::SliderSingleStepSub);
    } else if (e->key() == Qt::Key_Right) {
        h->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    } else {
        // Other keys go to the base class, which decides whether they are accepted; the return
        // skips the accept below.
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    e->accept();
}

void message_view::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
    const qint64 at = offset_at(e->position().toPoint());
    // With Shift the old anchor stays and the selection stretches to the click. It is turned into
    // an offset because select() expects one.
    const qint64 anchor =
        e->modifiers() & Qt::ShiftModifier ? clamp(anchor_) - starts_.front() : at;
    select(anchor, at);
}

void message_view::mouseMoveEvent(QMouseEvent* e) {
    if (!(e->buttons() & Qt::LeftButton)) return;
    const qint64 at = offset_at(e->position().toPoint());
    // The anchor is converted anew at each move, since lines may be trimmed during a drag and
    // change its offset.
    select(clamp(anchor_) - starts_.front(), at);
    // Scrolls along when the pointer passes the edge, so a drag can select more than one
    // screenful.
    show_offset(at);
}

void message_view::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const int i = line_at(offset_at(e->position().toPoint()));
    // Selects the whole line without its line end, not a single word.
    select(line_start(i), line_start(i) + line_view(i).size());
}

void message_view::contextMenuEvent(QContextMenuEvent* e) {
    QMenu menu(this);
    QAction* copy_action = menu.addAction("Copy", [this] { copy(); });
    // The action lives only while the menu is open; at other times keyPressEvent() answers the
    // same keys.
    copy_action->setShortcut(QKeySequence::Copy);
    copy_action->setEnabled(selection_end() > selection_start());
    menu.addAction("Select All", [this] { select_all(); })->setShortcut(QKeySequence::SelectAll);
    menu.exec(e->globalPos());
}
