/*
 * Speaks status texts to assistive technology through a one-pixel widget whose accessible name is
 * read from a property on the widget itself. Announcing stores the text there, reports the name
 * change, then hides and shows the widget if its parent is visible. A separate two-field state
 * machine decides which countdown texts are worth saying, going by the time its caller passes in.
 */
#include "announce.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace {

constexpr const char* TEXT_PROPERTY = "velkor_announcement";
constexpr std::string_view COUNTING = "Exposure time remaining";

// Paints nothing and takes no input; only its accessible side matters.
class announcer_widget final : public QWidget {
  public:
    explicit announcer_widget(QWidget* parent) : QWidget(parent) {
        setObjectName("announcer");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(1, 1);
    }
};

class announcer_accessible final : public QAccessibleWidget {
  public:
    explicit announcer_accessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Notification) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return widget()->property(TEXT_PROPERTY).toString();
        if (t == QAccessible::Description) return QStringLiteral("spoken status");
        return {};
    }
};

// The widget class has no Q_OBJECT, so the class-name key cannot identify it and the cast must.
// Null lets Qt ask the other factories.
QAccessibleInterface* announcer_factory(const QString&, QObject* object) {
    if (auto* w = dynamic_cast<announcer_widget*>(object)) return new announcer_accessible(w);
    return nullptr;
}

} // namespace

QWidget* make_announcer(QWidget* parent) {
    // Installed once the application's own factories are: the last one
    // installed is asked first.
    static const bool installed = (QAccessible::installFactory(announcer_factory), true);
    (void)installed;
    return new announcer_widget(parent);
}

void announce(QWidget* announcer, const QString& text) {
    if (!announcer) return;
    // Stored before the event goes out: a client told of the change may ask for the name at once,
    // and text() reads it from here.
    announcer->setProperty(TEXT_PROPERTY, text);
    QAccessibleEvent named(announcer, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
    // Hidden and shown again in one go: nothing repaints in between, and
    // a screen reader hears the notification appear.
    if (announcer->parentWidget() && announcer->parentWidget()->isVisible()) {
        announcer->hide();
        announcer->show();
    }
}

QString last_announcement(const QWidget* announcer) {
    return announcer ? announcer->property(TEXT_PROPERTY).toString() : QString();
}

std::optional<std::string> countdown_announcements::footer(std::string_view text,
                                                           std::int64_t now_ms) {
    if (text.starts_with(COUNTING)) {
        // With a text said at 5000 ms, a poll at 14999 stays silent and one at 15000 speaks. A
        // silent poll leaves last_ms_ alone, so the interval runs from the last text said.
        if (counting_ && now_ms - last_ms_ < EVERY_MS) return std::nullopt;
        counting_ = true;
        last_ms_ = now_ms;
        return std::string(text);
    }
    // An empty footer does not end the countdown: counting_ stays set, so the next real text or
    // finished() still announces the end.
    if (!counting_ || text.empty()) return std::nullopt;
    counting_ = false;
    return std::string(text);
}

std::optional<std::string> countdown_announcements::finished(std::string_view closing) {
    if (!counting_) return std::nullopt;
    counting_ = false;
    return std::string(closing);
}
