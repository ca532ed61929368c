// Copying between the "Long Test" window and its settings.
#include "long_test_popup.h"
#include "long_test_popup_ui.h"

#include "ccd.h"
#include "ccd_ui.h"
#include "conversion.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QVariant>

#include <cstdio>

// Takes the timing row into the settings. do_setup calls this before it checks anything, so the
// test uses what the window shows at that moment. If the window or the settings do not exist, the
// stored values stay as they are.
void store_long_test_settings(LONG_TEST_OBJ* obj) {
    if (!obj || !Long_test) return;
    set_long_test_value(
        obj, {{TIMING_LONG_SELECT, Long_test->timing_board_long_select->isChecked() ? 1 : 0},
              {TIMING_LONG_NUM, char2int(Long_test->timing_board_long_num->text().toStdString())}});
}

// Changes the widgets only and ignores obj, so a caller that also wants the value kept must store
// it separately.
void set_long_test_panel(LONG_TEST_OBJ* obj, std::initializer_list<long_test_item> items) {
    (void)obj;
    if (!Long_test) return;
    for (const long_test_item& item : items) {
        if (item.kind == long_test_item::INTEGER && item.tag == TIMING_LONG_SELECT) {
            Long_test->timing_board_long_select->setChecked(item.i == 1);
        } else if (item.kind == long_test_item::INTEGER && item.tag == TIMING_LONG_NUM) {
            // A null text from int2char empties the field instead of reaching setText.
            const char* text = int2char(item.i);
            Long_test->timing_board_long_num->setText(text ? text : "");
        } else {
            std::printf("ERROR> %s: %d\n", "set_long_test_panel()", item.tag);
        }
    }
}

void reset_long_test_panel(LONG_TEST_OBJ* obj) {
    if (!obj) return;
    set_long_test_panel(obj, {{TIMING_LONG_SELECT, obj->timing_long_select},
                              {TIMING_LONG_NUM, obj->timing_long_num}});
}

void set_long_test_checkmarks(int value) {
    if (Long_test) Long_test->timing_board_long_select->setChecked(value == 1);
}

void long_test_hide_vme() {
    if (!Long_test) return;
    Long_test->vme_board_long_select->hide();
    Long_test->vme_board_long_num->hide();
    // The label has no place in the record. add_row left it as a property of the field, and if
    // that property is missing the cast gives null and nothing more is hidden.
    if (auto* l = qobject_cast<QLabel*>(
            Long_test->vme_board_long_num->property("velkor_label").value<QObject*>()))
        l->hide();
    Long_test->vme_long_test_message->hide();
}

void show_long_test_popup() {
    if (!Long_test) return;
    QDialog* w = Long_test->hardware_long_test_popup;
    ccd_place_beside_main_window(w);
    w->show();
    w->raise();
}
