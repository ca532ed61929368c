// The Script window's controls: the file, Load, the lines, Start / Pause /
// Abort and the progress line.
#include "script_ui.h"

#include "script_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Builds the Script window once, as a stack of rows: file name and Load, the list of lines, the
// run buttons, the progress text. action_button gives each button its object name and spoken name,
// and script_popup_objects_initialize lays them out and connects them. No run state is kept here:
// the clicks go to the handlers in script_window, which later change texts and enabled states
// through the returned record.
QPushButton* action_button(QWidget* parent, const char* text, const char* name,
                           const char* spoken) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // Screen readers hear what it does to the script, apart from the words
    // other windows show on their own buttons.
    b->setAccessibleName(spoken);
    b->setAutoDefault(false);
    return b;
}

} // namespace

script_popup_objects* script_popup_objects_initialize(QWidget* owner) {
    auto* ip = new script_popup_objects;
    // Qt::Window makes this a window of its own although it has an owner; the owner, when there is
    // one, deletes it with its children. The record ip is a separate allocation, handed to the
    // caller.
    auto* popup = new QWidget(owner, Qt::Window);
    ip->script_popup = popup;
    popup->setObjectName("script_popup");
    popup->setWindowTitle("Script");

    auto* outer = new QVBoxLayout(popup);
    auto* top = new QHBoxLayout;
    ip->file_line = new QLabel("No script loaded.", popup);
    ip->file_line->setObjectName("script_file");
    ip->file_line->setAccessibleDescription("script file");
    ip->file_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(ip->file_line, 1);
    ip->load_button = action_button(popup, "Load...", "script_load", "Load script, action");
    top->addWidget(ip->load_button);
    outer->addLayout(top);

    ip->lines = new QListWidget(popup);
    ip->lines->setObjectName("script_lines");
    ip->lines->setAccessibleName("Script lines");
    ip->lines->setSelectionMode(QAbstractItemView::SingleSelection);
    ip->lines->setMinimumSize(420, 220);
    outer->addWidget(ip->lines, 1);

    auto* buttons = new QHBoxLayout;
    ip->start_button = action_button(popup, "Start", "script_start", "Start script, action");
    ip->pause_button = action_button(popup, "Pause", "script_pause", "Pause script, action");
    ip->abort_button = action_button(popup, "Abort", "script_abort", "Abort script, action");
    ip->pause_button->setToolTip("Holds the run after the current frame");
    ip->abort_button->setToolTip("Ends the exposure in progress; earlier files are kept");
    for (QPushButton* b : {ip->start_button, ip->pause_button, ip->abort_button})
        buttons->addWidget(b);
    buttons->addStretch(1);
    outer->addLayout(buttons);

    // No fixed name: a screen reader reads what it says now.
    ip->progress = new QLabel("Load a script to run it.", popup);
    ip->progress->setObjectName("script_progress");
    ip->progress->setAccessibleDescription("script progress");
    ip->progress->setWordWrap(true);
    // A label takes no focus by default; this lets Tab reach the progress text, so it can be the
    // last stop in the tab order below.
    ip->progress->setFocusPolicy(Qt::TabFocus);
    outer->addWidget(ip->progress);

    // Nothing is loaded yet, so only Load can be pressed; from here on show_buttons decides.
    ip->start_button->setEnabled(false);
    ip->pause_button->setEnabled(false);
    ip->abort_button->setEnabled(false);
    QWidget::setTabOrder(ip->load_button, ip->lines);
    QWidget::setTabOrder(ip->lines, ip->start_button);
    QWidget::setTabOrder(ip->start_button, ip->pause_button);
    QWidget::setTabOrder(ip->pause_button, ip->abort_button);
    QWidget::setTabOrder(ip->abort_button, ip->progress);

    // The handlers take no argument and find their state through the program's global object, so
    // the lambdas capture nothing.
    QObject::connect(ip->load_button, &QPushButton::clicked, [] { script_load_callback(); });
    QObject::connect(ip->start_button, &QPushButton::clicked, [] { script_start_callback(); });
    QObject::connect(ip->pause_button, &QPushButton::clicked, [] { script_pause_callback(); });
    QObject::connect(ip->abort_button, &QPushButton::clicked, [] { script_abort_callback(); });
    popup->resize(popup->sizeHint());
    return ip;
}
