// Controls the forms build the same way.
#include "form_widgets.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

QLabel* bold_label(QWidget* parent, const char* text, const char* name) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// The width is measured as that many zeros in the field's own font, plus 12 pixels for the frame
// and margins: 8 characters at 7 pixels each give 68. `stored` limits the text separately, so a
// field may hold more than it shows and scroll.
QLineEdit* sized_text_field(QWidget* parent, const char* name, int width, int stored) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(stored);
    const QFontMetrics fm(e->font());
    e->setFixedWidth(fm.horizontalAdvance(QString(width, QLatin1Char('0'))) + 12);
    return e;
}

namespace {

constexpr const char* menu_button_property = "velkor_menu_button";

// QAbstractButton has no menu(), so each button type is tried in turn; null means another type or
// no menu set.
QMenu* menu_of(QObject* button) {
    if (auto* p = qobject_cast<QPushButton*>(button)) return p->menu();
    if (auto* t = qobject_cast<QToolButton*>(button)) return t->menu();
    return nullptr;
}

// Keeps no state of its own: each answer is worked out from the button and its menu at the time of
// the query, so it cannot lag behind the menu opening or closing.
class menu_button_accessible final : public QAccessibleWidget {
  public:
    explicit menu_button_accessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ButtonMenu) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            // Used only when no accessible name was set. The order of the replacements matters:
            // "&Save && E&xit" first has its pair parked as \x01, then loses the single marks, and
            // ends as "Save & Exit". Removing single marks first would lose the real ampersand
            // too.
            QString s = static_cast<QAbstractButton*>(widget())->text();
            // "&&" shows one ampersand; a single one marks the shortcut.
            s.replace(QLatin1String("&&"), QLatin1String("\x01"));
            s.remove(QLatin1Char('&'));
            s.replace(QLatin1Char('\x01'), QLatin1Char('&'));
            return s;
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.hasPopup = true;
        s.expandable = true;
        s.expanded = open_menu() != nullptr;
        s.collapsed = !s.expanded;
        return s;
    }

    // This, child() and indexOfChild() all go through open_menu(), so they agree: one child at
    // index 0 while the menu is visible, none while it is closed.
    int childCount() const override { return open_menu() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        QMenu* m = open_menu();
        return index == 0 && m ? QAccessible::queryAccessibleInterface(m) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        QMenu* m = open_menu();
        return m && child && child->object() == m ? 0 : -1;
    }

    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames(); // SetFocus
        // A disabled button offers only the base class's actions.
        if (widget()->isEnabled()) names = QStringList{pressAction(), showMenuAction()} + names;
        return names;
    }
    void doAction(const QString& action) override {
        if (action != pressAction() && action != showMenuAction())
            return QAccessibleWidget::doAction(action);
        // Checked again here, since a client may ask for an action it listed before the button was
        // disabled.
        if (!widget()->isEnabled()) return;
        // showMenu() runs the menu's own event loop until it closes: queued,
        // the client's call returns first.
        QMetaObject::invokeMethod(widget(), "showMenu", Qt::QueuedConnection);
    }

  private:
    QMenu* open_menu() const {
        QMenu* m = menu_of(widget());
        return m && m->isVisible() ? m : nullptr;
    }
};

class labelled_combo_accessible : public QAccessibleWidget {
  public:
    explicit labelled_combo_accessible(QWidget* w) : QAccessibleWidget(w, QAccessible::ComboBox) {}
    // The cast holds because the factory creates this object only for the labelled_combo_box class
    // name.
    QComboBox* combo() const { return static_cast<QComboBox*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return combo()->currentText();
        return QAccessibleWidget::text(t); // the name: accessibleName, else the buddy label
    }
    // The list of items, as Qt's own combo box offers it.
    int childCount() const override { return 1; }
    // The list view is a child even while the popup is closed, unlike the menu of a menu button.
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

// Qt asks with the object's own class name first and then its base classes' names, so this key is
// matched before "QComboBox" is tried. The name exists because the class has Q_OBJECT.
QAccessibleInterface* labelled_combo_factory(const QString& key, QObject* object) {
    if (key == QLatin1String("labelled_combo_box") && object && object->isWidgetType())
        return new labelled_combo_accessible(static_cast<QWidget*>(object));
    return nullptr;
}

// The key alone would match ordinary buttons too; the property picks out those marked by
// accessible_menu_button(), and null leaves the rest to the other factories.
QAccessibleInterface* menu_button_factory(const QString& key, QObject* object) {
    if ((key == QLatin1String("QPushButton") || key == QLatin1String("QToolButton")) && object &&
        object->property(menu_button_property).toBool())
        return new menu_button_accessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

void accessible_menu_button(QAbstractButton* button) {
    // The static initialiser installs the factory on the first call only, however many buttons
    // follow.
    static const bool installed = (QAccessible::installFactory(menu_button_factory), true);
    (void)installed;
    QMenu* menu = menu_of(button);
    if (!menu) return;
    // Set before the old interface is dropped, because the factory looks for this mark when the
    // next query comes.
    button->setProperty(menu_button_property, true);
    // An interface the toolkit made before the mark (accessibility may be
    // on while the window is built) would stay; the next query makes ours.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(button))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    // A click closes the menu before the item acts; an accessible press
    // only triggers the item, so the menu closes here.
    QObject::connect(menu, &QMenu::triggered, menu, [menu] { menu->hide(); });
}

labelled_combo_box::labelled_combo_box(const QString& name, QWidget* parent) : QComboBox(parent) {
    static const bool installed = (QAccessible::installFactory(labelled_combo_factory), true);
    (void)installed;
    // text() passes name queries to the base class, which returns this accessible name.
    setAccessibleName(name);
}
