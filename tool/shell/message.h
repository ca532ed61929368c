// The observer's three outlets: the message log in the main window, modal
// notices, and the footer of a window.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class message_view;
class QWidget;

// printf-style; the text is appended to the message log. Each line reaches
// the log file within 50 ms of its line end (with no view attached, at
// once), and before any notice shows. Text of any length is kept whole.
int message_write(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Inserts the fragments collected since the last turn of the event loop
// into the view and saves the whole lines among them into the log file;
// refresh() and the event loop call it.
void message_flush();
// Saves every whole line not yet in the log file (no Qt: safe anywhere,
// at the end of an operation and at Quit).
void message_save();

// Binds the log to its view and file (opened for appending; "" for none).
void message_attach(message_view* view, const std::string& logfile);
// Memory the log's view holds for its lines (bytes; 0 without a view): it
// grows with the night up to the view's line limit.
std::size_t message_memory_bytes();
// The text the view holds (its newest lines) plus the pending fragments.
std::string message_text();
// Bytes written since the log was attached, a mark for message_since(), and
// the text written after a mark, as far as the view still holds it.
std::size_t message_written();
std::string message_since(std::size_t mark);

// Notice tags: 1 a line, 2 a focus position, 3 a button label.
enum notice_tag : int { NOTICE_MESSAGE_STRING = 1, NOTICE_FOCUS_XY = 2, NOTICE_BUTTON = 3 };

struct notice_item {
    notice_tag tag;
    std::string text;
    int x = 0;
    int y = 0;
};
inline notice_item notice_line(std::string s) {
    return {NOTICE_MESSAGE_STRING, std::move(s)};
}
inline notice_item notice_focus(int x, int y) {
    return {NOTICE_FOCUS_XY, {}, x, y};
}
inline notice_item notice_button(std::string s) {
    return {NOTICE_BUTTON, std::move(s)};
}

// What a notice shows, after the tag list has been walked.
struct notice {
    QWidget* owner = nullptr;
    std::vector<std::string> lines;   // at most 10
    std::vector<std::string> buttons; // 1 or 2; "Acknowledge" when none given
    bool has_focus = false;
    int x = 0;
    int y = 0;
};

// Shows a modal notice; returns 1 for the first button, 0 for the second.
int message_popup(QWidget* owner, std::initializer_list<notice_item> items);

// The notice handler: by default a QMessageBox. Tests install one that
// records the notice and answers. An empty handler restores the default.
using notice_handler = std::function<int(const notice&)>;
notice_handler set_notice_handler(notice_handler handler);

// Footer of a window: a label at its bottom, found by its object name.
enum frame_attribute : int { FRAME_LEFT_FOOTER = 1 };
QLabel* make_footer(QWidget* frame);
void write_frame(QWidget* frame, frame_attribute attribute, std::string_view value);
std::string read_frame(QWidget* frame);
