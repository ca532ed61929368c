// The "DSP Command" window: board and command choices, the value boxes,
// Send Command / Abort Command and the footer.
#include "direct_dsp_ui.h"

#include "direct_dsp.h"
#include "message.h"

#include <QButtonGroup>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

// Builds the DSP Command window and supplies the button-row widget its choices are made of. A
// click or toggle on a choice button settles the new index in set_value, then the handler passes
// that index to a free callback such as board_setting_callback, where the panel rules take over.
// The initializer creates the dialog, fills the caller's record with pointers to its widgets and
// puts them in the start state. It returns the record without assigning either of these globals.
direct_dsp_direct_dsp_popup_objects* Direct_dsp_direct_dsp_popup = nullptr;
direct_dsp_direct_dsp_popup_objects* Direct_dsp = nullptr;

// The value starts at 0 for a one-of choice and at -1 for one that may be empty. Buttons are
// numbered in the order of items, and handlers receive only that number, so reordering a list
// changes what each index means to the code that receives it.
panel_choice::panel_choice(QWidget* parent, const char* label,
                           std::initializer_list<const char*> items, bool may_be_empty, int rows)
    : QWidget(parent), label_(new QLabel(label, this)), may_be_empty_(may_be_empty),
      value_(may_be_empty ? -1 : 0) {
    QString name = QString(label).trimmed();
    if (name.endsWith(':')) name.chop(1);
    setAccessibleName(name);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(label_);
    auto* grid = new QGridLayout;
    grid->setSpacing(2);
    const int n = static_cast<int>(items.size());
    // Rounds up so that the items fit in the rows asked for: 8 items in 2 rows give (8 + 2 - 1) /
    // 2 = 4 per row, so item 5 lands in row 1, column 1. With no items the loop below never
    // divides by it.
    const int per_row = rows > 1 ? (n + rows - 1) / rows : n;
    int i = 0;
    for (const char* item : items) {
        auto* b = new QPushButton(item, this);
        b->setCheckable(true);
        // One-of: exclusive among its siblings, so assistive technology
        // sees radio buttons and arrow keys move the choice.
        b->setAutoExclusive(!may_be_empty);
        b->setAutoDefault(false);
        // "Memory Space:" has lost its colon by now, so its buttons are memory_space_0,
        // memory_space_1 and memory_space_2.
        b->setObjectName(QString("%1_%2").arg(name.toLower().replace(' ', '_')).arg(i));
        grid->addWidget(b, i / per_row, i % per_row);
        // Whatever the button's own toggling did during a click, the choice
        // decides when the click ends.
        QObject::connect(b, &QPushButton::pressed, this, [this] { in_click_ = true; });
        // Qt emits pressed, toggled, released and then clicked, so the flag covers the click's own
        // toggle and is down again before pressed(i) runs. Dragging off the button also emits
        // released, so the flag does not stay set without a click.
        QObject::connect(b, &QPushButton::released, this, [this] { in_click_ = false; });
        QObject::connect(b, &QPushButton::clicked, this, [this, i] { pressed(i); });
        QObject::connect(b, &QPushButton::toggled, this, [this, i](bool on) { toggled(i, on); });
        buttons_.push_back(b);
        ++i;
    }
    if (i > 0) label_->setBuddy(buttons_[0]);
    row->addLayout(grid);
    row->addStretch(1);
    set_value(value_);
}

int panel_choice::value() const {
    return value_;
}

// Brings the value and the buttons into line without calling the handler, so code can set a choice
// without triggering the panel rules. An index out of range counts as -1; a one-of choice holding
// 2 therefore stays at 2 when given 7.
void panel_choice::set_value(int index) {
    if (index < -1 || index >= count()) index = -1;
    if (index == -1 && !may_be_empty_) index = value_ >= 0 ? value_ : 0;
    value_ = index;
    // setChecked emits toggled at once; without this flag toggled() would call set_value again
    // from inside this update.
    setting_ = true;
    // The chosen one first: an exclusive button unchecks the others itself
    // and refuses to be unchecked while it is the checked one.
    if (QAbstractButton* chosen = button(value_)) chosen->setChecked(true);
    for (int i = 0; i < count(); ++i)
        if (i != value_) buttons_[static_cast<std::size_t>(i)]->setChecked(false);
    setting_ = false;
}

QAbstractButton* panel_choice::button(int index) const {
    return index >= 0 && index < count() ? buttons_[static_cast<std::size_t>(index)] : nullptr;
}

// Runs after the button has already flipped its own check mark, so set_value must restore the
// marks to match the decision. The handler is called even when a one-of choice is pressed again
// and keeps its value, unlike in toggled().
void panel_choice::pressed(int index) {
    // Pressing the chosen item again clears a choice that may be empty.
    const int next = index == value_ && may_be_empty_ ? -1 : index;
    set_value(next);
    if (handler_) handler_(value_);
}

// Handles changes made without a click. Unchecking the chosen button gives -1 where empty is
// allowed; otherwise the old value is kept and its button checked again.
void panel_choice::toggled(int index, bool on) {
    if (setting_ || in_click_) return;
    const int before = value_;
    int next = value_;
    if (on) {
        next = index;
    } else if (index == value_) {
        // An exclusive button is unchecked by the one checked after it,
        // which tells of itself next.
        for (const QAbstractButton* b : buttons_)
            if (b->isChecked()) return;
        next = may_be_empty_ ? -1 : value_;
    }
    // Needed even if next equals the old value, because the buttons may no longer show it. The
    // handler then runs only on a real change.
    set_value(next);
    if (value_ != before && handler_) handler_(value_);
}

// Finds the label through the property text_box stored on the box. A null box or one without the
// property gives null, which the two functions below take as nothing to do for the label.
QLabel* direct_dsp_label_of(QWidget* box) {
    if (!box) return nullptr;
    return qobject_cast<QLabel*>(box->property("velkor_label").value<QObject*>());
}

void direct_dsp_show_box(QWidget* box, bool shown) {
    if (!box) return;
    box->setVisible(shown);
    if (QLabel* l = direct_dsp_label_of(box)) l->setVisible(shown);
}

void direct_dsp_relabel(QWidget* box, const char* text) {
    if (QLabel* l = direct_dsp_label_of(box)) l->setText(text);
}

namespace {

// A text box with its label in the next row of `grid`.
QLineEdit* text_box(QWidget* parent, QGridLayout* grid, const char* name, const char* label,
                    int stored) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    box->setMaxLength(stored);
    // Eight characters shown.
    const int w = box->fontMetrics().horizontalAdvance(QString(8, '0'));
    box->setFixedWidth(w + 16);
    auto* l = new QLabel(label, parent);
    l->setBuddy(box);
    box->setProperty("velkor_label", QVariant::fromValue<QObject*>(l));
    // The row count grows with each box added, so boxes stack in the order of the calls.
    const int row = grid->rowCount();
    grid->addWidget(l, row, 0, Qt::AlignRight);
    grid->addWidget(box, row, 1, Qt::AlignLeft);
    return box;
}

// One place for the command choice of the board picked: SBUS first, the
// timing and utility boards' choices hidden until their board is.
QWidget* command_choices(direct_dsp_direct_dsp_popup_objects* ip) {
    ip->group1 = new QWidget(ip->controls1);
    ip->group1->setObjectName("group1");
    auto* place = new QVBoxLayout(ip->group1);
    place->setContentsMargins(0, 0, 0, 0);
    ip->sbus_command_setting =
        new panel_choice(ip->group1, "SBUS Commands:", {"CSR", "ADR", "BCR", "Reset"}, true);
    // The handler is attached after construction, so setting the initial value cannot reach it.
    ip->sbus_command_setting->on_change([](int i) { sbus_command_callback(i); });
    ip->timing_command_setting = new panel_choice(
        ip->group1, "Timing Commands:", {"CLR", "HGN", "IDL", "LGN", "RAD", "RDC", "SBV", "STP"},
        true, 2);
    ip->timing_command_setting->on_change([](int i) { timing_command_callback(i); });
    ip->timing_command_setting->hide();
    ip->utility_command_setting = new panel_choice(
        ip->group1, "Utility Commands:", {"AEX", "CSH", "OSH", "PEX", "PON", "REX", "SEX", "SYR"},
        true, 2);
    ip->utility_command_setting->on_change([](int i) { utility_command_callback(i); });
    ip->utility_command_setting->hide();
    place->addWidget(ip->sbus_command_setting);
    place->addWidget(ip->timing_command_setting);
    place->addWidget(ip->utility_command_setting);
    return ip->group1;
}

// The command's words; only those the picked command takes are shown.
QGridLayout* command_boxes(direct_dsp_direct_dsp_popup_objects* ip) {
    auto* boxes = new QGridLayout;
    ip->header_field = text_box(ip->controls1, boxes, "header_field", "Header: $", 80);
    ip->address_text = text_box(ip->controls1, boxes, "address_text", "Address:  $", 255);
    ip->command_field = text_box(ip->controls1, boxes, "command_field", "Command: (ASCII) ", 80);
    ip->data_text = text_box(ip->controls1, boxes, "data_text", "Data:  $", 255);
    ip->arg1_field = text_box(ip->controls1, boxes, "arg1_field", "Arg1:  $", 80);
    ip->arg2_field = text_box(ip->controls1, boxes, "arg2_field", "Arg2:  $", 80);
    // The empty third column takes the spare width and keeps labels and boxes together at the
    // left.
    boxes->setColumnStretch(2, 1);
    return boxes;
}

// The buttons sit outside controls1 so that Abort Command stays usable
// while the panel is locked; Send has its own holder for the same lock.
QWidget* command_buttons(direct_dsp_direct_dsp_popup_objects* ip, QWidget* popup) {
    auto* buttons = new QWidget(popup);
    buttons->setObjectName("direct_dsp_buttons");
    auto* row = new QHBoxLayout(buttons);
    auto* send_holder = new QWidget(buttons);
    send_holder->setObjectName("send_holder");
    auto* send_row = new QHBoxLayout(send_holder);
    send_row->setContentsMargins(0, 0, 0, 0);
    ip->send_command_button = new QPushButton("Send Command", send_holder);
    ip->send_command_button->setObjectName("send_command_button");
    // In a dialog, Return in a text box can press an auto-default button; turning this off keeps
    // Return from sending a command by accident.
    ip->send_command_button->setAutoDefault(false);
    ip->send_command_button->setEnabled(false);
    send_row->addWidget(ip->send_command_button);
    ip->abort_button = new QPushButton("Abort Command", buttons);
    ip->abort_button->setObjectName("abort_button");
    ip->abort_button->setAutoDefault(false);
    ip->abort_button->hide();
    row->addStretch(1);
    row->addWidget(send_holder);
    row->addWidget(ip->abort_button);
    row->addStretch(1);
    QObject::connect(ip->send_command_button, &QPushButton::clicked,
                     [] { send_command_callback(); });
    QObject::connect(ip->abort_button, &QPushButton::clicked, [] { abort_command_callback(); });
    return buttons;
}

} // namespace

direct_dsp_direct_dsp_popup_objects*
direct_dsp_direct_dsp_popup_objects_initialize(direct_dsp_direct_dsp_popup_objects* ip,
                                               QWidget* owner) {
    // A null ip gets a new record, which the caller must keep. The widgets belong to the dialog
    // through Qt parenting, so the record's pointers are valid only as long as the dialog lives.
    if (!ip) ip = new direct_dsp_direct_dsp_popup_objects;
    auto* popup = new QDialog(owner);
    ip->direct_dsp_popup = popup;
    popup->setObjectName("direct_dsp_popup");
    popup->setWindowTitle("DSP Command");
    popup->setModal(false);

    ip->controls1 = new QWidget(popup);
    ip->controls1->setObjectName("controls1");
    auto* panel = new QVBoxLayout(ip->controls1);

    ip->board_setting =
        new panel_choice(ip->controls1, "Board:", {"SBUS", "Timing", "Utility", "Manual"}, false);
    ip->board_setting->on_change([](int i) { board_setting_callback(i); });
    panel->addWidget(ip->board_setting);

    ip->boot_command_setting = new panel_choice(
        ip->controls1, "Boot Commands:", {"LDA", "RDM", "RST", "TDL", "WRM"}, true);
    ip->boot_command_setting->on_change([](int i) { boot_command_callback(i); });
    ip->boot_command_setting->setEnabled(false);
    panel->addWidget(ip->boot_command_setting);

    panel->addWidget(command_choices(ip));

    // No handler is attached, so changing the space runs no panel rule; its value has to be read
    // when needed. As a one-of choice it starts at index 0, P.
    ip->mem_space_setting =
        new panel_choice(ip->controls1, "Memory Space:", {"P", "X", "Y"}, false);
    ip->mem_space_setting->setEnabled(false);
    panel->addWidget(ip->mem_space_setting);

    panel->addLayout(command_boxes(ip));
    // Must follow command_boxes: before it these pointers are null, and direct_dsp_show_box would
    // silently do nothing.
    direct_dsp_show_box(ip->header_field, false);
    direct_dsp_show_box(ip->command_field, false);
    direct_dsp_show_box(ip->arg1_field, false);
    direct_dsp_show_box(ip->arg2_field, false);
    ip->address_text->setEnabled(false);
    ip->data_text->setEnabled(false);

    QWidget* buttons = command_buttons(ip, popup);
    auto* outer = new QVBoxLayout(popup);
    outer->addWidget(ip->controls1);
    outer->addWidget(buttons);
    outer->addWidget(make_footer(popup));
    return ip;
}
