// The "IR Array Setup" form: the five steps with their settings, the File
// menu, the action buttons and a footer with a progress bar beside it.
#include "setup_ui.h"

#include "ccd_ui.h"
#include "form_widgets.h"

#include "message.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariant>

// Builds the setup form as a non-modal dialog and notes its widgets in a record that other code
// reaches through Setup. Helpers make the recurring parts (step checkbox, labelled field,
// exclusive choice, action button), and the initializer calls them row by row from top to bottom.
// User actions travel through Qt connections to plain handler functions, which need no object. The
// initializer only returns the record; show_setup_popup does nothing until Setup points to one.
setup_setup_popup_objects* Setup_setup_popup = nullptr;
setup_setup_popup_objects* Setup = nullptr;

namespace {

// What a sighted user reads on a label, as a control's accessible name.
QString spoken(const QString& label) {
    QString s = label.trimmed();
    // Trimming comes first so that a colon followed by spaces is found too: "Dimensions:" becomes
    // "Dimensions".
    if (s.endsWith(QLatin1Char(':'))) s.chop(1);
    return s;
}

// A one-box checkbox without text of its own: the bold label beside it names
// it, on screen and for assistive technology.
QCheckBox* step_box(QWidget* parent, const char* name, QLabel* label) {
    // The label must already have its text, since the name is copied from it now. The caller
    // places both in a row.
    auto* box = new QCheckBox(parent);
    box->setObjectName(name);
    box->setAccessibleName(spoken(label->text()));
    label->setBuddy(box);
    return box;
}

// A text field `shown` characters wide that keeps `stored`, with its label.
QLineEdit* text_field(QWidget* parent, const char* name, const char* label, int shown, int stored,
                      QLayout* into) {
    auto* l = new QLabel(label, parent);
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(stored);
    // As wide as `shown` zeros plus 12 pixels. Longer text, up to `stored` characters, scrolls
    // inside the field.
    e->setFixedWidth(e->fontMetrics().horizontalAdvance(QString(shown, QLatin1Char('0'))) + 12);
    e->setAccessibleName(QString::fromLatin1(label).trimmed());
    l->setBuddy(e);
    // Lets setup_show_field find the label again. It reads the same property name and the same
    // type, QObject*, so change both places together.
    e->setProperty("velkor_label", QVariant::fromValue<QObject*>(l));
    into->addWidget(l);
    into->addWidget(e);
    return e;
}

// An exclusive choice; the handler hears the observer's changes only (the
// panel sets it with its signals blocked).
QButtonGroup* choice(QWidget* parent, const char* name, const char* accessible,
                     std::initializer_list<const char*> items, void (*handler)(int),
                     QHBoxLayout* into) {
    // A QButtonGroup is no widget, so this holder carries the accessible name and the layout. The
    // group is its child and is deleted with it.
    auto* holder = new QWidget(parent);
    holder->setObjectName(name);
    holder->setAccessibleName(accessible);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    auto* group = new QButtonGroup(holder);
    group->setObjectName(name);
    int id = 0;
    for (const char* item : items) {
        auto* b = new QRadioButton(item, holder);
        // The position in `items` becomes the id, and the id is the stored setting: "Short" is 0
        // and "Long" is 1. Reordering the items would change what saved values mean.
        group->addButton(b, id++);
        row->addWidget(b);
    }
    // Needs at least one item. Checked before the connection is made, so building the form does
    // not call the handler, and checkedId() has a valid id from the start.
    group->button(0)->setChecked(true);
    QObject::connect(group, &QButtonGroup::idToggled, [handler](int i, bool on) {
        // A change toggles two buttons, the old one off and the new one on; only the second
        // reaches the handler, so it runs once.
        if (on) handler(i);
    });
    into->addWidget(holder);
    return group;
}

QPushButton* action_button(QWidget* parent, const char* text, const char* name, void (*handler)(),
                           QHBoxLayout* into) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // Return in a text field must not start a setup.
    b->setAutoDefault(false);
    QObject::connect(b, &QPushButton::clicked, [handler] { handler(); });
    into->addWidget(b);
    return b;
}

} // namespace

void setup_show_field(QWidget* field, bool shown) {
    if (!field) return;
    field->setVisible(shown);
    // A widget without the property gives null here, and then only the widget itself is shown or
    // hidden.
    if (auto* l = qobject_cast<QLabel*>(field->property("velkor_label").value<QObject*>()))
        l->setVisible(shown);
}

void show_setup_popup() {
    if (!Setup || !Setup->setup_popup) return;
    ccd_place_beside_main_window(Setup->setup_popup);
    Setup->setup_popup->show();
    Setup->setup_popup->raise();
    Setup->setup_popup->activateWindow();
}

namespace {

// The File menu, alone on the first row.
void add_file_menu(setup_setup_popup_objects* ip, QWidget* panel, QVBoxLayout* rows) {
    ip->file_button = new QPushButton("File", panel);
    ip->file_button->setObjectName("file_button");
    ip->file_button->setAutoDefault(false);
    ip->file_menu = new QMenu(ip->file_button);
    QAction* load = ip->file_menu->addAction("Load IR Array Setup...");
    QObject::connect(load, &QAction::triggered, [] { load_setup_callback(); });
    ip->file_menu->addAction("Save Current IR Array Setup")->setEnabled(false);
    QObject::connect(ip->file_menu->addAction("Save Current IR Array Setup As..."),
                     &QAction::triggered, [] { save_as_setup_callback(); });
    ip->file_menu->setDefaultAction(load);
    ip->file_button->setMenu(ip->file_menu);
    accessible_menu_button(ip->file_button);
    auto* file_row = new QHBoxLayout;
    file_row->addWidget(ip->file_button);
    file_row->addStretch(1);
    rows->addLayout(file_row);
}

// A step's row: its box, named by the label beside it, then the label; the
// step's settings follow on the row.
QHBoxLayout* step_row(QVBoxLayout* rows, QWidget* panel, QLabel* label, const char* box_name,
                      QCheckBox*& box) {
    auto* row = new QHBoxLayout;
    rows->addLayout(row);
    box = step_box(panel, box_name, label);
    row->addWidget(box);
    row->addWidget(label);
    return row;
}

// The timing board: the choice, then in one place the browse button and
// either "Application #:" or "File:".
void add_timing_board_rows(setup_setup_popup_objects* ip, QWidget* panel, QVBoxLayout* rows) {
    auto* timing_label = new QLabel("Timing Board:", panel);
    QHBoxLayout* row =
        step_row(rows, panel, timing_label, "timing_board_select", ip->timing_board_select);
    ip->timing_board_setting =
        choice(panel, "timing_board_setting", "Timing Board, choice",
               {"Load Application", "Download"}, timing_board_setting_callback, row);
    timing_label->setBuddy(ip->timing_board_setting->button(0));
    row->addStretch(1);

    row = new QHBoxLayout;
    rows->addLayout(row);
    row->addSpacing(ip->timing_board_select->sizeHint().width());
    ip->timing_browse_button = new QToolButton(panel);
    ip->timing_browse_button->setObjectName("timing_browse_button");
    // An arrow only: named by what it does.
    ip->timing_browse_button->setAccessibleName("Choose .lod file");
    ip->timing_browse_button->setToolTip("Choose .lod file");
    ip->timing_browse_button->setPopupMode(QToolButton::InstantPopup);
    ip->timing_browse_button->setArrowType(Qt::DownArrow);
    ip->timing_browse_menu = new QMenu(ip->timing_browse_button);
    QObject::connect(ip->timing_browse_menu->addAction("Load Timing Board File..."),
                     &QAction::triggered, [] { timing_file_load_callback(); });
    ip->timing_browse_button->setMenu(ip->timing_browse_menu);
    accessible_menu_button(ip->timing_browse_button);
    row->addWidget(ip->timing_browse_button);
    ip->timing_board_lda_value =
        text_field(panel, "timing_board_lda_value", "Application #:", 5, 255, row);
    ip->timing_board_filename_value =
        text_field(panel, "timing_board_filename_value", "File:", 22, 255, row);
    // "File" alone is the menu button at the top.
    ip->timing_board_filename_value->setAccessibleName("File, to download");
    row->addStretch(1);
    ip->timing_browse_button->hide();
    setup_show_field(ip->timing_board_filename_value, false);
}

// The action buttons, outside the panel: Abort Setup stays usable while
// the panel is locked.
QWidget* action_buttons(setup_setup_popup_objects* ip, QWidget* popup) {
    auto* buttons = new QWidget(popup);
    buttons->setObjectName("setup_buttons");
    auto* button_row = new QHBoxLayout(buttons);
    button_row->addStretch(1);
    ip->apply_button =
        action_button(buttons, "Apply", "apply_button", ccd_setup_apply_callback, button_row);
    ip->select_all_button = action_button(buttons, "Select All", "select_all_button",
                                          select_all_button_callback, button_row);
    ip->abort_button =
        action_button(buttons, "Abort Setup", "abort_button", abort_setup_callback, button_row);
    ip->abort_button->hide();
    ip->clear_all_button = action_button(buttons, "Clear All", "clear_all_button",
                                         clear_all_button_callback, button_row);
    ip->reset_button =
        action_button(buttons, "Reset", "reset_button", ccd_setup_reset_callback, button_row);
    button_row->addStretch(1);
    return buttons;
}

// The footer, with the progress of a long test or a download beside it.
QHBoxLayout* footer_row(setup_setup_popup_objects* ip, QWidget* popup) {
    auto* row = new QHBoxLayout;
    row->addWidget(make_footer(popup), 1);
    ip->progress = new QProgressBar(popup);
    ip->progress->setObjectName("progress");
    ip->progress->setAccessibleName("Words sent");
    ip->progress->setFormat("%v of %m words");
    ip->progress->setMinimumWidth(
        ip->progress->fontMetrics().horizontalAdvance("000000 of 000000 words") + 24);
    ip->progress->hide();
    row->addWidget(ip->progress);
    return row;
}

} // namespace

setup_setup_popup_objects* setup_setup_popup_objects_initialize(setup_setup_popup_objects* ip,
                                                                QWidget* owner) {
    if (!ip) ip = new setup_setup_popup_objects;
    auto* popup = new QDialog(owner);
    ip->setup_popup = popup;
    popup->setObjectName("setup_popup");
    popup->setWindowTitle("IR Array Setup");
    popup->setModal(false);

    auto* panel = new QFrame(popup);
    ip->controls1 = panel;
    panel->setObjectName("controls1");
    panel->setFrameShape(QFrame::StyledPanel);
    auto* rows = new QVBoxLayout(panel);

    add_file_menu(ip, panel, rows);

    ip->reset_timing_message = bold_label(panel, "Reset Controller", "reset_timing_message");
    step_row(rows, panel, ip->reset_timing_message, "reset_select", ip->reset_select)
        ->addStretch(1);

    ip->hardware_test_message = bold_label(panel, "Hardware Test:", "hardware_test_message");
    QHBoxLayout* row = step_row(rows, panel, ip->hardware_test_message, "hardware_test_select",
                                ip->hardware_test_select);
    // Named apart from the box beside it, which is "Hardware Test" itself.
    ip->hardware_test_setting = choice(panel, "hardware_test_setting", "Hardware Test, choice",
                                       {"Short", "Long"}, hardware_test_setting_callback, row);
    row->addStretch(1);

    add_timing_board_rows(ip, panel, rows);

    ip->camera_on_message = bold_label(panel, "Camera On", "camera_on_message");
    step_row(rows, panel, ip->camera_on_message, "camera_on_select", ip->camera_on_select)
        ->addStretch(1);

    ip->dimensions_message = bold_label(panel, "Dimensions:", "dimensions_message");
    row = step_row(rows, panel, ip->dimensions_message, "dimensions_select", ip->dimensions_select);
    ip->ncols_text = text_field(panel, "ncols_text", "# of Cols: ", 6, 255, row);
    ip->nrows_text = text_field(panel, "nrows_text", "# of Rows:", 6, 255, row);
    row->addStretch(1);

    QWidget* buttons = action_buttons(ip, popup);
    QHBoxLayout* footer = footer_row(ip, popup);

    auto* outer = new QVBoxLayout(popup);
    outer->addWidget(panel);
    outer->addWidget(buttons);
    outer->addLayout(footer);
    outer->setSizeConstraint(QLayout::SetFixedSize); // not resizable

    QObject::connect(popup, &QDialog::finished, [] { setup_unmap(); });
    popup->hide();
    return ip;
}
