// The Properties window: the controller link's debug level.
#include "properties_ui.h"

#include "ccd_utils.h"
#include "form_widgets.h"
#include "message.h"

#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

properties_properties_popup_objects* Properties_properties_popup = nullptr;

properties_properties_popup_objects*
properties_properties_popup_objects_initialize(properties_properties_popup_objects* ip,
                                               QWidget* owner) {
    // A null ip gets a new struct, which the caller receives as the return value; a struct passed
    // in is reused and its widget pointers overwritten.
    if (!ip) ip = new properties_properties_popup_objects;
    // Qt's parent tree owns the dialog and its widgets, so deleting owner deletes them too; the
    // struct lies outside that tree.
    auto* popup = new QDialog(owner);
    ip->properties_popup = popup;
    popup->setObjectName("properties_popup");
    popup->setWindowTitle("IR Array Properties");
    popup->setModal(false);

    auto* outer = new QVBoxLayout(popup);
    ip->controls1 = new QWidget(popup);
    auto* form = new QFormLayout(ip->controls1);
    ip->debug_level = new labelled_combo_box("Debug Level:", ip->controls1);
    ip->debug_level->setObjectName("debug_level");
    // The order matters: properties_debug_level_notify works from the item's index, not its text.
    ip->debug_level->addItems({"Show Errors", "Show Commands"});
    auto* label = new QLabel("Debug Level:", ip->controls1);
    label->setBuddy(ip->debug_level);
    form->addRow(label, ip->debug_level);
    // activated fires only on a user's choice, so setting the index from code leaves the debug
    // level unchanged.
    QObject::connect(ip->debug_level, &QComboBox::activated,
                     [](int index) { properties_debug_level_notify(index); });
    outer->addWidget(ip->controls1);
    outer->addWidget(make_footer(popup));
    return ip;
}

// Index 0 gives level 1 and index 1 gives level 2; any other index, such as -1 for no selection,
// falls back to 1.
void properties_debug_level_notify(int index) {
    velkor_debug_level(index == 1 ? 2 : 1);
}
