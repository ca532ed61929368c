// Keyboard use that every window shares.
#include "keyboard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <algorithm>

namespace {

// Where the focus of one window went when the control holding it hid or
// was locked; a child of that window, so it goes with it.
class pushed_focus final : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    QPointer<QWidget> from;
    QPointer<QWidget> to;
};

pushed_focus* pushed_focus_of(QWidget* window, bool make) {
    if (!window) return nullptr;
    auto* note = window->findChild<pushed_focus*>(QString(), Qt::FindDirectChildrenOnly);
    if (!note && make) note = new pushed_focus(window);
    return note;
}

// The toolkit moves the focus on by itself when its holder hides or is
// disabled: that move is noted; any other move forgets the note.
void focus_changed(QWidget* old, QWidget* now) {
    if (old && !old->isWindow()) {
        QWidget* window = old->window();
        if (!old->isEnabled() || !old->isVisibleTo(window)) {
            pushed_focus* note = pushed_focus_of(window, true);
            // Pushed on again before anyone moved it: it still came from
            // the first control.
            if (!note->from || note->to != old) note->from = old;
            note->to = now && now->window() == window ? now : nullptr;
            return;
        }
    }
    if (now)
        if (pushed_focus* note = pushed_focus_of(now->window(), false); note && note->to != now)
            note->from = nullptr;
}

bool is_enter(const QKeyEvent* k) {
    return (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) &&
           (k->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// Enter on a focused push or tool button presses it. A dialog's own rule
// presses only its default buttons, and a main window has none; text
// fields, choices and check boxes keep Enter for themselves.
class enter_presses final : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || (!qobject_cast<QPushButton*>(button) && !qobject_cast<QToolButton*>(button)))
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!is_enter(key) || !button->hasFocus() || !button->isEnabled()) return false;
        // Held down, Enter presses once.
        if (!key->isAutoRepeat()) button->click();
        return true;
    }
};

} // namespace

void keyboard_install() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || app->findChild<enter_presses*>(QString(), Qt::FindDirectChildrenOnly)) return;
    app->installEventFilter(new enter_presses(app));
    QObject::connect(app, &QApplication::focusChanged, app, focus_changed);
}

void hand_focus(std::initializer_list<QWidget*> from, QWidget* to) {
    if (!to) return;
    QWidget* window = to->window();
    QWidget* now = window->focusWidget();
    pushed_focus* note = pushed_focus_of(window, false);
    const auto among = [&](const QWidget* w) {
        return w && std::find(from.begin(), from.end(), w) != from.end();
    };
    const auto takes = [window](const QWidget* w) {
        return w && w->isEnabled() && w->isVisibleTo(window);
    };
    // Pushed off a control and not moved since.
    QWidget* pushed_off = note && note->from && note->to == now ? note->from.data() : nullptr;
    QWidget* next = nullptr;
    if (among(now) || among(pushed_off))
        next = to;
    else if (takes(pushed_off))
        next = pushed_off; // a field the lock took it from, open again
    if (!takes(next)) return;
    // In a window that is not active this only sets where its focus will be.
    next->setFocus(Qt::OtherFocusReason);
    // This move is no push: a later one starts a note of its own.
    if (note) note->from = nullptr;
}

#include "keyboard.moc"
