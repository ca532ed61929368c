// Handlers of the header editor.
#include "fits_ui.h"

#include "ccd.h"

void fits_apply_button_callback() {
    update_fits_object();
}

void fits_reset_button_callback() {
    fits_panel_update();
}

void load_fits_header_callback() {
    load_fits();
}

void save_fits_header_callback() {
    save_as_fits();
}

// Saving under a new name is what "Save FITS Header..." already does: both
// ask for the file.
void save_as_fits_header_callback() {
    save_as_fits();
}
