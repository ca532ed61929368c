// Handlers of the main window.
#include "about_ui.h"
#include "array_temperature.h"
#include "ccd.h"
#include "ccd_ui.h"
#include "direct_dsp_ui.h"
#include "expctl_ui.h"
#include "fits_ui.h"
#include "properties_ui.h"
#include "script_window.h"
#include "setup_ui.h"

#include <QDialog>
#include <QMainWindow>

#include <cstdio>

namespace {
void show_window(QWidget* w) {
    if (!w) return;
    ccd_place_beside_main_window(w);
    w->show();
    w->raise();
    w->activateWindow();
}
} // namespace

void ccd_ccd_setup_menu_item0_callback() {
    // "Configure IR Array ...": pins and shows the setup form.
    show_setup_popup();
}

void ccd_ccd_setup_menu_item2_callback() {
    std::fputs("ccd: ccd_ccd_setup_menu_item2_callback: MENU_NOTIFY\n", stderr);
    if (Properties_properties_popup) show_window(Properties_properties_popup->properties_popup);
}

void ccd_ccd_setup_menu_item4_callback() {
    if (About_about_popup) show_window(About_about_popup->about_popup);
}

void expctl_button_callback() {
    // "Expose...": pins and shows the exposure form.
    if (Expctl) show_window(Expctl->expctl_popup);
}

void fits_button_callback() {
    std::fputs("ccd: fits_button_callback\n", stderr);
    if (Fits) show_window(Fits->fits_popup);
}

void direct_dsp_button_callback() {
    // "DSP...": pins and shows the DSP Command window.
    if (Direct_dsp) show_window(Direct_dsp->direct_dsp_popup);
}

void temperature_button_callback() {
    show_temperature_window();
}

void script_button_callback() {
    show_script_window();
}

void quit_button_callback() {
    if (Ccd && Ccd->ccd) Ccd->ccd->close();
}
