// Busy interlock and debug level.
#include "ccd_utils.h"

#include "ccd.h"
#include "direct_dsp.h"
#include "dsp.h"
#include "expctl.h"
#include "fits_ui.h"
#include "gfm.h"
#include "setup.h"

#include <QWidget>

int velkor_busy(int busy) {
    // Locked while busy, in this order: the setup form (its panel and Apply),
    // the exposure form (its four panels, "Save to Disk", "Readout IRA") and
    // the DSP Command window. Each form adds its part as it joins.
    setup_popup_busy(busy); // setup form
    expctl_busy(busy);      // exposure form
    direct_dsp_busy(busy);  // DSP Command window
    fits_editor_busy(busy); // the header an operation writes
    // The shared chooser loads nothing into a running operation.
    if (ccd_obj) gfm_lock(ccd_obj->Gfm, busy != 0);
    return 0;
}

int busy_window(QWidget* frame, QWidget* window, int busy) {
    (void)frame;
    if (!window) return -1;
    window->setCursor(busy == 1 ? Qt::WaitCursor : Qt::ArrowCursor);
    return 0;
}

int velkor_debug_level(int level) {
    int link_level = level;
    if (velkor_debug)
        link_level = 10;
    else if (ccd_obj)
        ccd_obj->debug_level = level;
    if (ccd_obj && ccd_obj->dsp_obj) dsp_set(ccd_obj->dsp_obj, {{DEBUG_LEVEL, link_level}});
    return 0;
}
