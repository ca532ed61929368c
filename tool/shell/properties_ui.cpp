// The Properties window: the controller link's debug level.
#include "properties_ui.h"

#include "ccd_utils.h"
#include "message.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

// A combo box that assistive technology knows by its label. Qt's own
// accessible combo box on Linux gives its current item as its name, so a
// screen reader would announce "Show Errors" with nothing to say what it
// sets; here the name is the label and the current item is the value.
class labelled_combo_box : public QComboBox {
    Q_OBJECT
  public:
    labelled_combo_box(const QString& name, QWidget* parent);
};

namespace {

class labelled_combo_accessible : public QAccessibleWidget {
  public:
    explicit labelled_combo_accessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ComboBox) {}
    QComboBox* combo() const { return static_cast<QComboBox*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return combo()->currentText();
        return QAccessibleWidget::text(t); // the name: accessibleName, else the buddy label
    }
    // The list of items, as Qt's own combo box offers it.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(combo()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == combo()->view() ? 0 : -1;
    }
    QStringList actionNames() const override {
        QStringList names;
        if (widget()->isEnabled()) names << showMenuAction();
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == showMenuAction() && widget()->isEnabled())
            combo()->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* labelled_combo_factory(const QString& key, QObject* object) {
    if (key == QLatin1String("labelled_combo_box") && object && object->isWidgetType())
        return new labelled_combo_accessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

labelled_combo_box::labelled_combo_box(const QString& name, QWidget* parent) : QComboBox(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(labelled_combo_factory);
        return true;
    }();
    (void)installed;
    setAccessibleName(name);
}

properties_properties_popup_objects* Properties_properties_popup = nullptr;

properties_properties_popup_objects*
properties_properties_popup_objects_initialize(properties_properties_popup_objects* ip,
                                               QWidget* owner) {
    if (!ip) ip = new properties_properties_popup_objects;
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
    ip->debug_level->addItems({"Show Errors", "Show Commands"});
    auto* label = new QLabel("Debug Level:", ip->controls1);
    label->setBuddy(ip->debug_level);
    form->addRow(label, ip->debug_level);
    QObject::connect(ip->debug_level, &QComboBox::activated,
                     [](int index) { properties_debug_level_notify(index); });
    outer->addWidget(ip->controls1);
    outer->addWidget(make_footer(popup));
    return ip;
}

void properties_debug_level_notify(int index) {
    velkor_debug_level(index == 1 ? 2 : 1);
}

#include "properties_ui.moc"
