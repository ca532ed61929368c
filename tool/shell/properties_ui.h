// The Properties window ("IR Array Properties"): the debug level.
#pragma once

class QComboBox;
class QDialog;
class QWidget;

struct properties_properties_popup_objects {
    QDialog* properties_popup = nullptr;
    QWidget* controls1 = nullptr;
    QComboBox* debug_level = nullptr; // "Show Errors" (1), "Show Commands" (2)
};

properties_properties_popup_objects*
properties_properties_popup_objects_initialize(properties_properties_popup_objects* ip,
                                               QWidget* owner);
void properties_debug_level_notify(int index);

extern properties_properties_popup_objects* Properties_properties_popup;
