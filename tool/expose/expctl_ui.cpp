// The "Exposure Control" window: the settings and exposure buttons on the
// left, the two actions on the right, the file below, and a footer with a
// progress bar beside its text. Created hidden.
#include "expctl_ui.h"

#include "announce.h"

#include "form_widgets.h"

#include "expctl.h"
#include "message.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>

// Builds the exposure window by filling a struct of widget pointers, through which the handlers
// and the panel code later reach the form. The initialize function makes the dialog and its
// frames, lets one builder fill each of the three bordered frames, and then stacks the frames
// above a footer row. A widget whose pointer is already set is kept and only placed in the layout.
// Buttons that take each other's place are laid out together, with the alternates hidden until
// other code swaps them. Qt parents own the widgets, but the struct is allocated separately and is
// returned to the caller, who has to set the global pointers.
expctl_expctl_popup_objects* Expctl_expctl_popup = nullptr;
// Null until a form is assigned; the panel code and the handlers test it before they use it.
expctl_expctl_popup_objects* Expctl = nullptr;

namespace {

// The parent owns the frame. Without a border it is a bare strip, as controls4 is.
QFrame* make_panel(QWidget* parent, const char* name, bool border) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    if (border) {
        f->setFrameShape(QFrame::StyledPanel);
        f->setFrameShadow(QFrame::Raised);
    }
    return f;
}

QCheckBox* check_box(QWidget* parent, const char* text, const char* name) {
    auto* c = new QCheckBox(text, parent);
    c->setObjectName(name);
    return c;
}

QPushButton* button(QWidget* parent, const char* text, const char* name, void (*handler)()) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    // Enter in a text field must not start an exposure.
    b->setAutoDefault(false);
    // The signal carries a checked flag that the plain handlers do not take, so the lambda drops
    // it.
    QObject::connect(b, &QPushButton::clicked, [handler] { handler(); });
    return b;
}

// The field's label names it; it is shown and hidden with the field.
QLabel* label_for(QWidget* parent, const char* text, QWidget* field) {
    auto* l = new QLabel(text, parent);
    l->setBuddy(field);
    // The accessible name is the label without its colon: "Coadds:" is read as "Coadds".
    field->setAccessibleName(QString::fromLatin1(text).trimmed().remove(QLatin1Char(':')));
    // Stored as a plain QObject pointer, so a reader has to cast it back to a label. The property
    // does not own the label; the parent does.
    field->setProperty("velkor_label", QVariant::fromValue<QObject*>(l));
    return l;
}

// Grid rows from the top: title, check boxes, exposure time, coadds, subtraction, buttons. A
// field's label is made only together with the field, so a field that already exists does not get
// a second one.
void build_left(expctl_expctl_popup_objects* ip) {
    QFrame* p = ip->controls1;
    // The layout installs itself on the frame, and Qt refuses a second one, so the frame must
    // arrive without a layout.
    auto* grid = new QGridLayout(p);
    if (!ip->exposure_control_message)
        ip->exposure_control_message =
            bold_label(p, "Exposure Control", "exposure_control_message");
    grid->addWidget(ip->exposure_control_message, 0, 0, 1, 2);

    if (!ip->do_dual_image) ip->do_dual_image = check_box(p, "Diagnostic", "do_dual_image");
    if (!ip->do_readout_ccd) ip->do_readout_ccd = check_box(p, "Readout IRA", "do_readout_ccd");
    if (!ip->do_save) ip->do_save = check_box(p, "Save to Disk", "do_save");
    if (!ip->do_display) ip->do_display = check_box(p, "Display", "do_display");
    if (!ip->do_beep) ip->do_beep = check_box(p, "Beep", "do_beep");
    // The boxes have a grid of their own, so their three columns do not force widths on the label
    // and field columns of the other rows.
    auto* boxes = new QGridLayout;
    boxes->addWidget(ip->do_dual_image, 0, 0);
    boxes->addWidget(ip->do_readout_ccd, 0, 1);
    boxes->addWidget(ip->do_save, 0, 2);
    boxes->addWidget(ip->do_display, 1, 0);
    boxes->addWidget(ip->do_beep, 1, 1);
    grid->addLayout(boxes, 1, 0, 1, 2);

    // The Exposure Time field and the Change Exposure Time button with its
    // field share one place; the busy functions show one or the other.
    if (!ip->exposure_time_setting) {
        ip->exposure_time_setting = sized_text_field(p, "exposure_time_setting", 10, 255);
        grid->addWidget(label_for(p, "Exposure Time (secs):", ip->exposure_time_setting), 2, 0,
                        Qt::AlignRight);
    }
    grid->addWidget(ip->exposure_time_setting, 2, 1, Qt::AlignLeft);
    if (!ip->change_exp_time)
        ip->change_exp_time =
            button(p, "Change Exposure Time", "change_exp_time", change_exp_callback);
    grid->addWidget(ip->change_exp_time, 2, 0, Qt::AlignRight);
    if (!ip->change_time_field) {
        ip->change_time_field = sized_text_field(p, "change_time_field", 8, 80);
        // The button stands where a label would be, so the field has no label to take its name
        // from and is named here.
        ip->change_time_field->setAccessibleName("New exposure time (secs)");
    }
    grid->addWidget(ip->change_time_field, 2, 1, Qt::AlignLeft);
    // Both start hidden, or they would lie over the Exposure Time label and field in the same
    // cells.
    ip->change_exp_time->hide();
    ip->change_time_field->hide();

    if (!ip->coadds_field) {
        ip->coadds_field = sized_text_field(p, "coadds_field", 5, 16);
        grid->addWidget(label_for(p, "Coadds:", ip->coadds_field), 3, 0, Qt::AlignRight);
    }
    grid->addWidget(ip->coadds_field, 3, 1, Qt::AlignLeft);
    if (!ip->subtract_choice) {
        // Known to a screen reader by its label, the choice as its value.
        ip->subtract_choice = new labelled_combo_box("Subtract before display", p);
        ip->subtract_choice->setObjectName("subtract_choice");
        // The order is part of the meaning: the index is stored as the SUBTRACT setting and
        // compared with EXPCTL_SUBTRACT_FILE. Entries must stay in step with those constants.
        ip->subtract_choice->addItems({"none", "previous frame", "file..."});
        // Chosen again, "file..." asks for a file again.
        QObject::connect(ip->subtract_choice, &QComboBox::activated, [](int index) {
            if (index == EXPCTL_SUBTRACT_FILE) expctl_choose_subtract_file();
        });
        grid->addWidget(label_for(p, "Subtract before display:", ip->subtract_choice), 4, 0,
                        Qt::AlignRight);
    }
    grid->addWidget(ip->subtract_choice, 4, 1, Qt::AlignLeft);

    if (!ip->expose_button)
        ip->expose_button = button(p, "EXPOSE", "expose_button", expose_callback);
    if (!ip->abort_button)
        ip->abort_button = button(p, "Abort Exposure", "abort_button", abort_exposure_callback);
    if (!ip->abort_readout)
        ip->abort_readout = button(p, "Abort Readout", "abort_readout", abort_readout_callback);
    if (!ip->pause_button) ip->pause_button = button(p, "PAUSE", "pause_button", pause_callback);
    auto* row = new QHBoxLayout;
    // Stretches at both ends centre whichever buttons are visible. A hidden button takes no room
    // in the row, which is how the two Abort buttons can share a place.
    row->addStretch(1);
    row->addWidget(ip->expose_button);
    row->addWidget(ip->abort_button); // Abort Readout stands in the same place
    row->addWidget(ip->abort_readout);
    row->addWidget(ip->pause_button);
    row->addStretch(1);
    grid->addLayout(row, 5, 0, 1, 2);
    // At rest only EXPOSE is visible in this row.
    ip->abort_button->hide();
    ip->abort_readout->hide();
    ip->pause_button->hide();
}

void build_right(expctl_expctl_popup_objects* ip) {
    QFrame* p = ip->controls2;
    auto* grid = new QGridLayout(p);
    if (!ip->actions_message) ip->actions_message = bold_label(p, "Actions", "actions_message");
    grid->addWidget(ip->actions_message, 0, 0);
    if (!ip->readout_ccd_button)
        ip->readout_ccd_button =
            button(p, "Readout IRA", "readout_ccd_button", readout_ccd_callback);
    // This button and Abort Save share one handler, which calls abort_read_save for a read and a
    // save alike.
    if (!ip->abort_button2)
        ip->abort_button2 = button(p, "Abort Read", "abort_button2", abort2_exposure_callback);
    if (!ip->save_to_disk_button)
        ip->save_to_disk_button =
            button(p, "Save to Disk", "save_to_disk_button", save_to_disk_callback);
    if (!ip->abort_button3)
        ip->abort_button3 = button(p, "Abort Save", "abort_button3", abort2_exposure_callback);
    // The check boxes on the left read the same: a screen reader tells the
    // buttons apart by what they are.
    ip->readout_ccd_button->setAccessibleName("Readout IRA, action");
    ip->save_to_disk_button->setAccessibleName("Save to Disk, action");
    // One width for the four, so each Abort covers the button it replaces.
    QPushButton* four[] = {ip->readout_ccd_button, ip->abort_button2, ip->save_to_disk_button,
                           ip->abort_button3};
    // The widest size hint wins: hints of 90, 80, 100 and 85 would make all of them 100 wide. The
    // texts must already be set, since the hints depend on them.
    int width = 0;
    for (QPushButton* b : four)
        width = std::max(width, b->sizeHint().width());
    for (QPushButton* b : four)
        b->setFixedWidth(width);
    // Each action shares its cell with its Abort button. Only one of a pair should be visible at a
    // time, or they are drawn over each other.
    grid->addWidget(ip->readout_ccd_button, 1, 0);
    grid->addWidget(ip->abort_button2, 1, 0);
    grid->addWidget(ip->save_to_disk_button, 2, 0);
    grid->addWidget(ip->abort_button3, 2, 0);
    // The empty row below takes the spare height and keeps the buttons at the top when the left
    // frame is taller.
    grid->setRowStretch(3, 1);
    ip->abort_button2->hide();
    ip->abort_button3->hide();
}

// Labels go in column 0 and fields in column 1; column 2 stays empty, and the two status lines
// span all three.
void build_bottom(expctl_expctl_popup_objects* ip) {
    QFrame* p = ip->controls3;
    auto* grid = new QGridLayout(p);
    if (!ip->file_control_message)
        ip->file_control_message = bold_label(p, "File Control", "file_control_message");
    grid->addWidget(ip->file_control_message, 0, 0, 1, 2);
    if (!ip->directory_field) {
        ip->directory_field = sized_text_field(p, "directory_field", 35, 80);
        grid->addWidget(label_for(p, "Directory:", ip->directory_field), 1, 0, Qt::AlignRight);
    }
    grid->addWidget(ip->directory_field, 1, 1, Qt::AlignLeft);
    if (!ip->filename_field) {
        ip->filename_field = sized_text_field(p, "filename_field", 25, 255);
        grid->addWidget(label_for(p, "Filename:", ip->filename_field), 2, 0, Qt::AlignRight);
    }
    grid->addWidget(ip->filename_field, 2, 1, Qt::AlignLeft);
    if (!ip->auto_increment_setting) {
        // One box with an empty item text beside its label.
        ip->auto_increment_setting = check_box(p, "", "auto_increment_setting");
        // This label is made by hand rather than by label_for, so the box has no velkor_label
        // property and hiding the box would leave the label standing.
        auto* l = new QLabel("Auto Increment:", p);
        l->setBuddy(ip->auto_increment_setting);
        ip->auto_increment_setting->setAccessibleName("Auto Increment");
        grid->addWidget(l, 3, 0, Qt::AlignRight);
    }
    grid->addWidget(ip->auto_increment_setting, 3, 1, Qt::AlignLeft);
    if (!ip->file_status) {
        // Read as its text by assistive technology, like a footer.
        ip->file_status = new QLabel(p);
        ip->file_status->setObjectName("file_status");
        // Plain text keeps a file name that contains something like <b> from being shown as
        // formatting.
        ip->file_status->setTextFormat(Qt::PlainText);
        ip->file_status->setAccessibleDescription("file being written or last saved");
        ip->file_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Shown only with a text; its line stays so the window keeps its size.
        QSizePolicy keep = ip->file_status->sizePolicy();
        // sizePolicy returns a copy, so the change counts only once it is set back on the label.
        keep.setRetainSizeWhenHidden(true);
        ip->file_status->setSizePolicy(keep);
        ip->file_status->hide();
    }
    grid->addWidget(ip->file_status, 4, 0, 1, 3, Qt::AlignLeft);
    if (!ip->last_frame) {
        // The quick look at the last frame read; read as its text, like
        // the file line, and hidden while empty.
        ip->last_frame = new QLabel(p);
        ip->last_frame->setObjectName("last_frame");
        ip->last_frame->setTextFormat(Qt::PlainText);
        ip->last_frame->setAccessibleDescription("quick look at the last frame");
        ip->last_frame->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QSizePolicy keep = ip->last_frame->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        ip->last_frame->setSizePolicy(keep);
        ip->last_frame->hide();
    }
    grid->addWidget(ip->last_frame, 5, 0, 1, 3, Qt::AlignLeft);
    // Spare width goes to the empty column, so the fields stay next to their labels.
    grid->setColumnStretch(2, 1);
}

} // namespace

// Pass null to get a new struct, or one that is partly filled to have the rest made. The layouts
// are created on each call, so a struct should go through here once. The owner becomes the
// dialog's parent and takes the widgets with it when it is destroyed; the struct is not freed by
// that.
expctl_expctl_popup_objects* expctl_expctl_popup_objects_initialize(expctl_expctl_popup_objects* ip,
                                                                    QWidget* owner) {
    // The tests that follow rely on the pointers of a new struct being null.
    if (!ip) ip = new expctl_expctl_popup_objects;
    if (!ip->expctl_popup) {
        ip->expctl_popup = new QDialog(owner);
        ip->expctl_popup->setObjectName("expctl_popup");
        ip->expctl_popup->setWindowTitle("Exposure Control");
        // Not modal, so the other windows stay usable while this one is open.
        ip->expctl_popup->setModal(false);
        ip->expctl_popup->setSizeGripEnabled(false);
    }
    QDialog* popup = ip->expctl_popup;
    if (!ip->controls4) ip->controls4 = make_panel(popup, "controls4", false);
    if (!ip->controls1) ip->controls1 = make_panel(popup, "controls1", true);
    if (!ip->controls2) ip->controls2 = make_panel(popup, "controls2", true);
    if (!ip->controls3) ip->controls3 = make_panel(popup, "controls3", true);
    // Qt's default Tab order follows the order of creation, so Tab goes through the left frame,
    // then the right, then the bottom.
    build_left(ip);
    build_right(ip);
    build_bottom(ip);

    auto* outer = new QVBoxLayout(popup);
    // No resize corner: the window keeps the size of its contents.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    // An empty frame, fixed at four pixels high, that serves as a strip above the others.
    ip->controls4->setFixedHeight(4);
    outer->addWidget(ip->controls4);
    auto* middle = new QHBoxLayout;
    // The stretch gives spare width to the left frame; the actions frame keeps its natural width.
    middle->addWidget(ip->controls1, 1);
    middle->addWidget(ip->controls2);
    outer->addLayout(middle);
    outer->addWidget(ip->controls3);

    auto* foot = new QHBoxLayout;
    QLabel* footer = make_footer(popup);
    // Long footer texts must not widen the window.
    footer->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    foot->addWidget(footer, 1);
    // The bar stays hidden until expctl_show_progress is given a positive total, and the footer
    // text has the row's width until then.
    if (!ip->progress) {
        ip->progress = new QProgressBar(popup);
        ip->progress->setObjectName("progress");
        ip->progress->setAccessibleName("Exposure progress");
        ip->progress->setFixedWidth(180);
        ip->progress->hide();
    }
    foot->addWidget(ip->progress);
    if (!ip->announcer) ip->announcer = make_announcer(popup);
    foot->addWidget(ip->announcer);
    outer->addLayout(foot);
    return ip;
}
