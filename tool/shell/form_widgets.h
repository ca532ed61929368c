// Controls the forms build the same way.
#pragma once

class QLabel;
class QLineEdit;
class QWidget;

// A bold label, as the forms put beside their one-box checkboxes.
QLabel* bold_label(QWidget* parent, const char* text, const char* name);
// A text field `width` characters wide that keeps at most `stored`.
QLineEdit* sized_text_field(QWidget* parent, const char* name, int width, int stored);
