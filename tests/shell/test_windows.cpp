// Every window by keyboard and as assistive technology reads it: names a
// screen reader can tell apart, Enter on a focused button, where windows
// open.
#include "about_ui.h"
#include "ccd.h"
#include "ccd_ui.h"
#include "direct_dsp.h"
#include "direct_dsp_ui.h"
#include "expctl.h"
#include "expctl_ui.h"
#include "fits_ui.h"
#include "long_test_popup.h"
#include "long_test_popup_ui.h"
#include "properties_ui.h"
#include "setup_ui.h"
#include "velkor_test.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override { velkor_test_build_app(); }
};

struct WindowCase {
    const char* title;
    QWidget* (*window)();
};

const WindowCase every_window[] = {
    {"main window", [] { return static_cast<QWidget*>(Ccd->ccd); }},
    {"IR Array Setup", [] { return static_cast<QWidget*>(Setup->setup_popup); }},
    {"Exposure Control", [] { return static_cast<QWidget*>(Expctl->expctl_popup); }},
    {"DSP Command", [] { return static_cast<QWidget*>(Direct_dsp->direct_dsp_popup); }},
    {"FITS Header Editor", [] { return static_cast<QWidget*>(Fits->fits_popup); }},
    {"Long Test", [] { return static_cast<QWidget*>(Long_test->hardware_long_test_popup); }},
    {"IR Array Properties",
     [] { return static_cast<QWidget*>(Properties_properties_popup->properties_popup); }},
    {"About IR Array", [] { return static_cast<QWidget*>(About_about_popup->about_popup); }},
};

// Text a label shows is read with the control it names; what a screen
// reader announces on its own is every other object with a name.
bool spoken_alone(const QAccessibleInterface* a) {
    switch (a->role()) {
    case QAccessible::StaticText:
    case QAccessible::Window:
    case QAccessible::Dialog:
        return false;
    default:
        return !a->text(QAccessible::Name).isEmpty();
    }
}

// A screen reader speaks neither case nor a closing colon: "File" and
// "File:" sound alike.
QString as_heard(QString name) {
    name = name.trimmed().toLower();
    while (name.endsWith(QLatin1Char(':')))
        name = name.chopped(1).trimmed();
    return name;
}

void collect(QAccessibleInterface* a, std::map<QString, std::vector<std::string>>& names) {
    if (!a) return;
    if (spoken_alone(a)) {
        const QString name = a->text(QAccessible::Name);
        const QString what = a->object() ? a->object()->objectName() : QString();
        names[as_heard(name)].push_back("\"" + name.toStdString() + "\" (" + what.toStdString() +
                                        ")");
    }
    for (int i = 0; i < a->childCount(); ++i)
        collect(a->child(i), names);
}

// Shown or hidden, no two controls of a window share a spoken name.
TEST_F(Keyboard, NoTwoControlsOfAWindowShareAName) {
    for (const WindowCase& c : every_window) {
        std::map<QString, std::vector<std::string>> names;
        collect(QAccessible::queryAccessibleInterface(c.window()), names);
        EXPECT_GT(names.size(), 0U) << c.title;
        for (const auto& [name, objects] : names) {
            std::string list;
            for (const std::string& o : objects)
                list += " " + o;
            EXPECT_EQ(objects.size(), 1U) << c.title << ":" << list;
        }
    }
}

// Enter and keypad Enter press the focused button in every kind of
// window, as Space does; in a text field Enter presses nothing.
TEST_F(Keyboard, EnterPressesTheFocusedButton) {
    struct Press {
        const char* what;
        QWidget* window;
        QWidget* focus;
        int key;
        std::function<bool()> pressed;
    };
    QCheckBox* reset = ::Setup->reset_select;
    const Press presses[] = {
        {"FITS... in the main window", Ccd->ccd, Ccd->fits_button, Qt::Key_Return,
         [] { return Fits->fits_popup->isVisible(); }},
        {"Select All in the setup", ::Setup->setup_popup, ::Setup->select_all_button, Qt::Key_Enter,
         [reset] { return reset->isChecked(); }},
        {"Readout IRA, action", Expctl->expctl_popup, Expctl->readout_ccd_button, Qt::Key_Return,
         [] { return ccd_obj->next_func_ptr == read_out_ccd; }},
        {"a choice in DSP Command", Direct_dsp->direct_dsp_popup,
         Direct_dsp->board_setting->button(1), Qt::Key_Enter,
         [] { return Direct_dsp->board_setting->value() == 1; }},
        {"the exposure time field", Expctl->expctl_popup, Expctl->exposure_time_setting,
         Qt::Key_Return, [] { return ccd_obj->next_func_ptr != nullptr; }},
    };
    for (const Press& p : presses) {
        Fits->fits_popup->hide();
        reset->setChecked(false);
        Direct_dsp->board_setting->set_value(0);
        ccd_obj->next_func_ptr = nullptr;
        ASSERT_TRUE(activate(p.window)) << p.what;
        p.focus->setFocus(Qt::TabFocusReason);
        ASSERT_FALSE(p.pressed()) << p.what;
        press_key(p.key, p.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        const bool is_field = p.focus == Expctl->exposure_time_setting;
        EXPECT_EQ(p.pressed(), !is_field) << p.what;
        p.window->hide();
    }
    ccd_obj->next_func_ptr = nullptr;
    Ccd->ccd->show();

    // A menu button opens its menu.
    ASSERT_TRUE(activate(Ccd->ccd));
    Ccd->setup_button->setFocus(Qt::TabFocusReason);
    bool menu_open = false;
    QTimer::singleShot(0, [&] {
        menu_open = Ccd->setup_menu->isVisible();
        Ccd->setup_menu->hide();
    });
    press_key(Qt::Key_Return);
    wait_until([&] { return !Ccd->setup_menu->isVisible(); });
    EXPECT_TRUE(menu_open);
}

// Each window opens beside the main window, on the screen and off the
// main window wherever there is room; where the observer then moves it, it
// opens again.
TEST_F(Keyboard, WindowsOpenBesideTheMainWindowAndKeepTheirPlace) {
    struct Open {
        const char* what;
        QWidget* (*window)();
        void (*open)();
    };
    const Open opens[] = {
        {"IR Array Setup", every_window[1].window, ccd_ccd_setup_menu_item0_callback},
        {"Exposure Control", every_window[2].window, expctl_button_callback},
        {"DSP Command", every_window[3].window, direct_dsp_button_callback},
        {"FITS Header Editor", every_window[4].window, fits_button_callback},
        {"Long Test", every_window[5].window, show_long_test_popup},
        {"IR Array Properties", every_window[6].window, ccd_ccd_setup_menu_item2_callback},
        {"About IR Array", every_window[7].window, ccd_ccd_setup_menu_item4_callback},
    };
    QMainWindow* main = Ccd->ccd;
    ASSERT_TRUE(activate(main));
    main->move(0, 0);
    main->resize(main->minimumSizeHint().width(), 300);
    refresh();
    const QRect m = main->frameGeometry();
    const QRect screen = main->screen()->availableGeometry();
    for (const Open& o : opens) {
        QWidget* w = o.window();
        w->hide();
        // As on a fresh start: never placed, never moved.
        w->setProperty("velkor_placed", QVariant());
        w->setAttribute(Qt::WA_Moved, false);
    }
    testing::internal::CaptureStderr(); // the handlers' trace lines
    for (const Open& o : opens) {
        QWidget* w = o.window();
        o.open();
        refresh();
        ASSERT_TRUE(w->isVisible()) << o.what;
        const QRect r = w->frameGeometry();
        // Kept on the screen; one larger than the screen starts at its corner.
        EXPECT_TRUE(screen.contains(r) ||
                    ((r.width() > screen.width() || r.height() > screen.height()) &&
                     screen.contains(r.topLeft())))
            << o.what << " at " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        const bool room =
            screen.right() - m.right() >= r.width() || screen.bottom() - m.bottom() >= r.height();
        if (room) {
            EXPECT_FALSE(r.intersects(m)) << o.what;
        }
    }
    for (const Open& o : opens) {
        QWidget* w = o.window();
        const QPoint chosen = w->pos() + QPoint(13, 17);
        w->move(chosen);
        w->hide();
        o.open();
        refresh();
        EXPECT_EQ(w->pos(), chosen) << o.what;
        w->hide();
    }
    testing::internal::GetCapturedStderr();
}

} // namespace
