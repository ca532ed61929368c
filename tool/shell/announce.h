// Spoken status for assistive technology: a notification a screen reader
// speaks when it appears, without taking the focus. It shows nothing on
// screen; the window's footer carries the same text for sighted users.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

// A notification object inside `parent` (AT-SPI role "notification"), its
// name the last text announced.
QWidget* make_announcer(QWidget* parent);
// Says `text` through `announcer`: the new name, then the object shown
// afresh, which screen readers speak.
void announce(QWidget* announcer, const QString& text);
// What `announcer` said last ("" before the first announcement).
QString last_announcement(const QWidget* announcer);

// Which footer texts of an exposure are worth saying: the countdown at its
// first poll and then at most once every 10 s, and its end (the first
// other text after it, or the sequence's closing line).
class countdown_announcements {
  public:
    static constexpr std::int64_t EVERY_MS = 10'000;
    // The footer now shows `text`; what to say, if anything.
    std::optional<std::string> footer(std::string_view text, std::int64_t now_ms);
    // The sequence ended with `closing`: said when the countdown was being
    // followed and its end not yet said.
    std::optional<std::string> finished(std::string_view closing);

  private:
    bool counting_ = false;
    std::int64_t last_ms_ = 0;
};
