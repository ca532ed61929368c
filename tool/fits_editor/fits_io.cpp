// Header files on the editor's File menu: the chooser, the log and notices
// around the library's reader and writer.
#include "fits_ui.h"

#include "ccd.h"
#include "conversion.h"
#include "expose_engine.h"
#include "gfm.h"
#include "message.h"
#include "setup.h"

#include <QDialog>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// Null until the form record exists, so notices raised before then are handed a null parent.
QWidget* editor_window() {
    return Fits ? Fits->fits_popup : nullptr;
}
// Looked up afresh on each call and null while there is no CCD object; callers test the result
// before using it.
FITS_OBJ* header() {
    return ccd_obj ? ccd_obj->fits_obj : nullptr;
}
} // namespace

// A failed creation is passed on as null, and the form is reset only for a real object.
FITS_OBJ* create_fits_obj() {
    FITS_OBJ* fits = fits_create();
    if (fits) reset_fits_panel(fits);
    return fits;
}

void load_fits() {
    if (!ccd_obj || !ccd_obj->Gfm) return;
    gfm_set_title(ccd_obj->Gfm, "Load FITS Header");
    // Nothing is read here: the chooser is given load_fits_gfm_proc, which receives the chosen
    // directory and file and does the loading.
    gfm_activate(ccd_obj->Gfm, nullptr, "", nullptr, load_fits_gfm_proc, nullptr, GFM_LOAD);
}

void save_as_fits() {
    if (!ccd_obj || !ccd_obj->Gfm) return;
    gfm_set_title(ccd_obj->Gfm, "Save FITS Header As...");
    gfm_activate(ccd_obj->Gfm, nullptr, "", nullptr, save_as_fits_gfm_proc, nullptr, GFM_SAVE);
}

void extract_fits(int fd) {
    FITS_OBJ* fits = header();
    if (!fits) return;
    std::vector<std::string> foreign;
    // This is the library's two-argument overload, not a recursive call; it returns the keywords
    // it refused. Each is taken by value so that it can be trimmed in place.
    for (std::string keyword : extract_fits(fits, fd)) {
        // Drops trailing blanks, so "BZERO   " becomes "BZERO" and can match below. For an
        // all-blank keyword, npos + 1 wraps to 0 and the whole string is erased.
        keyword.erase(keyword.find_last_not_of(' ') + 1);
        message_write("Card \"%s\" not loaded: reserved or not a FITS keyword.\n", keyword.c_str());
        if (keyword == "BZERO" || keyword == "BSCALE") foreign.push_back(keyword);
    }
    // The layout of an image is its frame's own: say once when this header
    // describes another, so nobody expects it in the next file.
    for (const std::string& card : expose_foreign_structure(*fits))
        foreign.push_back(card);
    const SETUP_OBJ* setup = ccd_obj ? ccd_obj->setup_obj : nullptr;
    // Without a setup the size is NO_VALUE, which skips the comparison below instead of reporting
    // a mismatch.
    const int columns = setup ? get_setup_value(setup, NCOLS) : NO_VALUE;
    const int rows = setup ? get_setup_value(setup, NROWS) : NO_VALUE;
    if (columns != NO_VALUE && fits->naxis1 != columns)
        foreign.push_back("NAXIS1 " + std::to_string(fits->naxis1));
    if (rows != NO_VALUE && fits->naxis2 != rows)
        foreign.push_back("NAXIS2 " + std::to_string(fits->naxis2));
    if (!foreign.empty()) {
        // Joins the entries with commas: a refused BZERO and a differing width of 512 give "BZERO,
        // NAXIS1 512".
        std::string list;
        for (const std::string& f : foreign)
            list += (list.empty() ? "" : ", ") + f;
        message_write("The loaded header's %s describe another image: they will not be used for "
                      "images; each image takes SIMPLE, BITPIX, NAXIS, NAXIS1, NAXIS2, BSCALE and "
                      "BZERO from its own frame.\n",
                      list.c_str());
    }
    // Comes last, so the form is refreshed from the object after the cards have been read into it.
    reset_fits_panel(fits);
}

int load_fits_gfm_proc(gfm_popup_objects*, const char* directory, const char* file) {
    const std::string path = std::string(directory ? directory : "") + "/" + (file ? file : "");
    message_write("Loading CCD FITS Header file: %s\n", path.c_str());
    const int fd = fits_open_header_file(path.c_str());
    if (fd < 0) {
        message_popup(editor_window(), {notice_line("Cannot open the specified"),
                                        notice_line("configuration file.")});
        message_write("Load ABORTED.\n");
        // Failure returns 0 just as success does; the user learns of it from the notice and the
        // log.
        return 0;
    }
    extract_fits(fd);
    ::close(fd);
    message_write("Load complete.\n");
    return 0;
}

int save_as_fits_gfm_proc(gfm_popup_objects*, const char* directory, const char* file) {
    FITS_OBJ* fits = header();
    const std::string dir = directory ? directory : "";
    const std::string name = file ? file : "";
    const std::string path = dir + "/" + name;
    // The object keeps the place of the file: a longer name would be cut
    // and the header saved somewhere else.
    if (!fits || dir.size() > static_cast<size_t>(FITS_DIRECTORY_LEN) ||
        name.size() > static_cast<size_t>(FITS_FILENAME_LEN)) {
        message_write("Saving CCD FITS header as: %s\n", path.c_str());
        message_popup(editor_window(),
                      {notice_line("Directory or file name too long:"), notice_line(path)});
        message_write("Save ABORTED.\n");
        return 0;
    }
    // Must precede save_fits: fits_save_header gets only the object, so the destination comes from
    // these two fields, while the path argument is just logged. They keep the new name even if the
    // save then fails.
    fits_set(fits, {{FITS_DIRECTORY, dir}, {FITS_FILENAME, name}});
    save_fits(path.c_str());
    return 0;
}

int save_fits(const char* path) {
    FITS_OBJ* fits = header();
    message_write("Saving CCD FITS header as: %s\n", path);
    if (!fits) return -1;
    // Saving writes what the editor shows, applied or not.
    if (store_fits_settings(fits) != 0) {
        message_write("Save ABORTED.\n");
        return -1;
    }
    // Runs only once the form's values are in the object; a refused keyword row has already
    // returned above, leaving the file unwritten.
    if (fits_save_header(fits) != 0) {
        message_popup(editor_window(),
                      {notice_line("Cannot save to the specified"), notice_line("file.")});
        message_write("Save ABORTED.\n");
        return -1;
    }
    return 0;
}
