// Controls the forms build the same way.
#pragma once

#include <QComboBox>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QWidget;

// A bold label, as the forms put beside their one-box checkboxes.
QLabel* bold_label(QWidget* parent, const char* text, const char* name);
// A text field `width` characters wide that keeps at most `stored`.
QLineEdit* sized_text_field(QWidget* parent, const char* name, int width, int stored);

// A push button or tool button that opens its menu, as assistive technology
// needs it (call after setMenu): its accessible actions open the menu and
// return at once (the toolkit's own would wait inside the client's call
// until the menu closes), the open menu is its accessible child, and an item
// pressed through its accessible action closes the menu as a click does.
void accessible_menu_button(QAbstractButton* button);

// A combo box that assistive technology knows by its label. Qt's own
// accessible combo box on Linux gives its current item as its name, so a
// screen reader would announce "Show Errors" with nothing to say what it
// sets; here the name is the label and the current item is the value.
class labelled_combo_box : public QComboBox {
    Q_OBJECT
  public:
    labelled_combo_box(const QString& name, QWidget* parent);
};
