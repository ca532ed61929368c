// The "FITS Header Editor" window: four bordered panels, created hidden.
#include "fits_ui.h"

#include "form_widgets.h"

#include "message.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

fits_fits_popup_objects* Fits_fits_popup = nullptr;
fits_fits_popup_objects* Fits = nullptr;
#include <span>

namespace {

QFrame* make_panel(QWidget* parent, const char* name) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    f->setFrameShape(QFrame::StyledPanel);
    f->setFrameShadow(QFrame::Raised);
    new QGridLayout(f);
    return f;
}

QGridLayout* grid(QFrame* panel) {
    return static_cast<QGridLayout*>(panel->layout());
}

// Two bold messages side by side, as one group.
QWidget* message_pair(QFrame* panel, QLabel*& first, const char* t1, const char* n1,
                      QLabel*& second, const char* t2, const char* n2, const char* group) {
    auto* g = new QWidget(panel);
    g->setObjectName(group);
    auto* row = new QHBoxLayout(g);
    row->setContentsMargins(0, 0, 0, 0);
    if (!first) first = bold_label(g, t1, n1);
    if (!second) second = bold_label(g, t2, n2);
    row->addWidget(first);
    row->addWidget(second);
    row->addStretch(1);
    grid(panel)->addWidget(g, grid(panel)->rowCount(), 0, 1, 2);
    return g;
}

// A labelled text field on the next row of a panel; the label names it.
QLineEdit* labelled_field(QFrame* panel, const char* label, const char* name, int width,
                          int stored) {
    auto* l = new QLabel(label, panel);
    QLineEdit* e = sized_text_field(panel, name, width, stored);
    l->setBuddy(e);
    e->setAccessibleName(QString::fromLatin1(label).trimmed());
    const int row = grid(panel)->rowCount();
    grid(panel)->addWidget(l, row, 0, Qt::AlignRight);
    grid(panel)->addWidget(e, row, 1, Qt::AlignLeft);
    return e;
}

// One row of a panel's table of text fields (each stores up to 80 characters).
struct text_row {
    QLineEdit** handle;
    const char* label;
    const char* name;
    int width;
};

void add_text_rows(QFrame* panel, std::span<const text_row> rows) {
    for (const text_row& r : rows)
        if (!*r.handle) *r.handle = labelled_field(panel, r.label, r.name, r.width, 80);
}

void finish_panel(QFrame* panel) {
    grid(panel)->setRowStretch(grid(panel)->rowCount(), 1);
    grid(panel)->setColumnStretch(1, 1);
}

// The File menu, Apply and Reset, on the panel's first row.
void add_file_buttons(fits_fits_popup_objects* ip) {
    QFrame* p = ip->controls1;
    auto* buttons = new QWidget(p);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    if (!ip->fits_file_button) {
        ip->fits_file_button = new QPushButton("File", buttons);
        ip->fits_file_button->setObjectName("fits_file_button");
        ip->fits_file_menu = new QMenu(ip->fits_file_button);
        QObject::connect(ip->fits_file_menu->addAction("Load FITS Header..."), &QAction::triggered,
                         [] { load_fits_header_callback(); });
        QObject::connect(ip->fits_file_menu->addAction("Save FITS Header..."), &QAction::triggered,
                         [] { save_fits_header_callback(); });
        QObject::connect(ip->fits_file_menu->addAction("Save As FITS Header..."),
                         &QAction::triggered, [] { save_as_fits_header_callback(); });
        ip->fits_file_button->setMenu(ip->fits_file_menu);
        accessible_menu_button(ip->fits_file_button);
    }
    if (!ip->fits_apply_button) {
        ip->fits_apply_button = new QPushButton("Apply", buttons);
        ip->fits_apply_button->setObjectName("fits_apply_button");
        QObject::connect(ip->fits_apply_button, &QPushButton::clicked,
                         [] { fits_apply_button_callback(); });
    }
    if (!ip->fits_reset_button) {
        ip->fits_reset_button = new QPushButton("Reset", buttons);
        ip->fits_reset_button->setObjectName("fits_reset_button");
        QObject::connect(ip->fits_reset_button, &QPushButton::clicked,
                         [] { fits_reset_button_callback(); });
    }
    row->addWidget(ip->fits_file_button);
    row->addWidget(ip->fits_apply_button);
    row->addWidget(ip->fits_reset_button);
    row->addStretch(1);
    grid(p)->addWidget(buttons, 0, 0, 1, 2);
}

// SIMPLE, shown but not edited here: the image's writer sets it.
void add_simple_setting(fits_fits_popup_objects* ip) {
    QFrame* p = ip->controls1;
    auto* l = new QLabel("SIMPLE:  ", p);
    auto* box = new QWidget(p);
    box->setObjectName("fits_simple_setting");
    box->setAccessibleName("SIMPLE:");
    auto* r = new QHBoxLayout(box);
    r->setContentsMargins(0, 0, 0, 0);
    ip->fits_simple_setting = new QButtonGroup(box);
    int id = 0;
    for (const char* item : {"F", "T"}) {
        auto* b = new QRadioButton(item, box);
        b->setEnabled(false);
        ip->fits_simple_setting->addButton(b, id++);
        r->addWidget(b);
    }
    r->addStretch(1);
    ip->fits_simple_setting->button(1)->setChecked(true);
    l->setBuddy(ip->fits_simple_setting->button(1));
    const int row_at = grid(p)->rowCount();
    grid(p)->addWidget(l, row_at, 0, Qt::AlignRight);
    grid(p)->addWidget(box, row_at, 1, Qt::AlignLeft);
}

// BITPIX, shown but not edited here: the frame's kind sets it.
void add_bitpix_setting(fits_fits_popup_objects* ip) {
    QFrame* p = ip->controls1;
    auto* l = new QLabel("BITPIX:  ", p);
    // Named by its label; the value read is the current item.
    ip->fits_bitpix_setting = new labelled_combo_box("BITPIX:", p);
    ip->fits_bitpix_setting->setObjectName("fits_bitpix_setting");
    ip->fits_bitpix_setting->addItems({"8", "16", "32", "-32", "-64"});
    ip->fits_bitpix_setting->setCurrentIndex(1);
    ip->fits_bitpix_setting->setEnabled(false);
    l->setBuddy(ip->fits_bitpix_setting);
    const int row_at = grid(p)->rowCount();
    grid(p)->addWidget(l, row_at, 0, Qt::AlignRight);
    grid(p)->addWidget(ip->fits_bitpix_setting, row_at, 1, Qt::AlignLeft);
}

void create_controls1(fits_fits_popup_objects* ip) {
    QFrame* p = ip->controls1;
    add_file_buttons(ip);
    if (!ip->group4)
        ip->group4 = message_pair(p, ip->message5, "Reserved FITS Keywords (12)", "message5",
                                  ip->message6, "(DO NOT Edit by Hand)", "message6", "group4");
    if (!ip->fits_simple_setting) add_simple_setting(ip);
    if (!ip->fits_bitpix_setting) add_bitpix_setting(ip);
    const text_row fields[] = {
        {&ip->fits_naxis_text, "NAXIS:  ", "fits_naxis_text", 4},
        {&ip->fits_naxis1_text, "NAXIS1:  ", "fits_naxis1_text", 4},
        {&ip->fits_naxis2_text, "NAXIS2:  ", "fits_naxis2_text", 4},
        {&ip->fits_prescan_text, "PRESCAN:  ", "fits_prescan_text", 8},
        {&ip->fits_postscan_text, "POSTSCAN:  ", "fits_postscan_text", 8},
        {&ip->fits_istart_text, "ISTART:", "fits_istart_text", 8},
        {&ip->fits_jstart_text, "JSTART:  ", "fits_jstart_text", 8},
        {&ip->fits_exptime_text, "Exposure Time (sec):", "fits_exptime_text", 20},
        // ISO dates: two-digit years read as 19yy in FITS readers.
        {&ip->fits_date_obs_text, "Observation Date (yyyy-mm-dd):  ", "fits_date_obs_text", 17},
        {&ip->fits_ut_start_text, "UT (hh:mm:ss.ss):  ", "fits_ut_start_text", 28},
    };
    add_text_rows(p, fields);
    finish_panel(p);
}

void create_controls3(fits_fits_popup_objects* ip) {
    QFrame* p = ip->controls3;
    if (!ip->group3)
        ip->group3 = message_pair(p, ip->message3, "More FITS Keywords (9)", "message3",
                                  ip->message4, "(Edit by Hand)", "message4", "group3");
    const text_row fields[] = {
        {&ip->fits_exptype_text, "Exposure Type:  ", "fits_exptype_text", 30},
        {&ip->fits_irafname_text, "IRAFNAME:  ", "fits_irafname_text", 34},
        {&ip->fits_observatory_text, "Observatory:  ", "fits_observatory_text", 32},
        {&ip->fits_telescope_text, "Telescope:  ", "fits_telescope_text", 34},
        {&ip->fits_object_text, "Object:  ", "fits_object_text", 37},
        {&ip->fits_observer_text, "Observer:  ", "fits_observer_text", 35},
        {&ip->fits_instrument_text, "Instrument:  ", "fits_instrument_text", 33},
        {&ip->fits_detector_text, "Detector:  ", "fits_detector_text", 35},
        {&ip->fits_filter_text, "Filter:  ", "fits_filter_text", 37},
    };
    add_text_rows(p, fields);
    finish_panel(p);
}

void create_controls4(fits_fits_popup_objects* ip) {
    QFrame* p = ip->controls4;
    if (!ip->group1)
        ip->group1 = message_pair(p, ip->message7, "User Defined Keywords (9)", "message7",
                                  ip->message10, "(Edit by Hand)", "message10", "group1");
    if (!ip->group5) {
        ip->group5 = new QWidget(p);
        ip->group5->setObjectName("group5");
        auto* row = new QHBoxLayout(ip->group5);
        row->setContentsMargins(0, 0, 0, 0);
        if (!ip->message8) ip->message8 = bold_label(ip->group5, "Keyword", "message8");
        if (!ip->message9) ip->message9 = bold_label(ip->group5, "Text", "message9");
        // The headings stand over their columns.
        ip->message8->setFixedWidth(
            QFontMetrics(ip->message8->font()).horizontalAdvance(QString(8, QLatin1Char('0'))) +
            18);
        row->addWidget(ip->message8);
        row->addWidget(ip->message9);
        row->addStretch(1);
        grid(p)->addWidget(ip->group5, grid(p)->rowCount(), 0, 1, 2);
    }
    static const char* const groups[FITS_USER_KEYWORDS] = {"group14", "group6",  "group15",
                                                           "group9",  "group7",  "group8",
                                                           "group10", "group12", "group11"};
    for (int i = 0; i < FITS_USER_KEYWORDS; ++i) {
        if (ip->keyword_group[i]) continue;
        auto* g = new QWidget(p);
        g->setObjectName(groups[i]);
        auto* row = new QHBoxLayout(g);
        row->setContentsMargins(0, 0, 0, 0);
        const std::string n = std::to_string(i + 1);
        if (!ip->keyword[i]) {
            ip->keyword[i] = sized_text_field(g, ("keyword" + n).c_str(), 8, 8);
            // Named by the column heading above it and the row.
            ip->keyword[i]->setAccessibleName(QString::fromStdString("Keyword " + n + " name"));
        }
        if (!ip->keyword_value[i]) {
            ip->keyword_value[i] = sized_text_field(g, ("keyword_value" + n).c_str(), 35, 69);
            ip->keyword_value[i]->setAccessibleName(
                QString::fromStdString("Keyword " + n + " text"));
        }
        row->addWidget(ip->keyword[i]);
        row->addWidget(ip->keyword_value[i]);
        row->addStretch(1);
        ip->keyword_group[i] = g;
        grid(p)->addWidget(g, grid(p)->rowCount(), 0, 1, 2);
    }
    finish_panel(p);
}

void create_controls2(fits_fits_popup_objects* ip) {
    QFrame* p = ip->controls2;
    if (!ip->group2)
        ip->group2 = message_pair(p, ip->message1, "Important FITS Keywords (5)", "message1",
                                  ip->message2, "(Edit by Hand)", "message2", "group2");
    const text_row fields[] = {
        {&ip->fits_sidereal_time_text, "LST (hh:mm:ss.ss):  ", "fits_sidereal_time_text", 28},
        {&ip->fits_ra_text, "RA (hh:mm:ss.ss):  ", "fits_ra_text", 29},
        {&ip->fits_dec_text, "DEC (dd:mm:ss.ss):  ", "fits_dec_text", 28},
        {&ip->fits_epoch_text, "Epoch:  ", "fits_epoch_text", 20},
        {&ip->fits_airmass_text, "Airmass:  ", "fits_airmass_text", 20},
    };
    add_text_rows(p, fields);
    finish_panel(p);
}

} // namespace

fits_fits_popup_objects* fits_fits_popup_objects_initialize(fits_fits_popup_objects* ip,
                                                            QWidget* owner) {
    if (!ip) ip = new fits_fits_popup_objects;
    if (!ip->fits_popup) {
        ip->fits_popup = new QDialog(owner);
        ip->fits_popup->setObjectName("fits_popup");
        ip->fits_popup->setWindowTitle("FITS Header Editor");
        ip->fits_popup->setModal(false);
        ip->fits_popup->setSizeGripEnabled(true);
        auto* outer = new QVBoxLayout(ip->fits_popup);
        auto* panels = new QGridLayout;
        panels->setObjectName("fits_panels");
        outer->addLayout(panels, 1);
        outer->addWidget(make_footer(ip->fits_popup));
    }
    auto* panels = ip->fits_popup->findChild<QGridLayout*>("fits_panels");
    if (!panels) {
        // A window given by the caller: the panels go into a holder of their own.
        auto* holder = new QWidget(ip->fits_popup);
        panels = new QGridLayout(holder);
        panels->setObjectName("fits_panels");
        if (ip->fits_popup->layout()) ip->fits_popup->layout()->addWidget(holder);
    }
    if (!ip->controls1) {
        ip->controls1 = make_panel(ip->fits_popup, "controls1");
        create_controls1(ip);
        panels->addWidget(ip->controls1, 0, 0);
    }
    if (!ip->controls3) {
        ip->controls3 = make_panel(ip->fits_popup, "controls3");
        create_controls3(ip);
        panels->addWidget(ip->controls3, 0, 1);
    }
    if (!ip->controls4) {
        ip->controls4 = make_panel(ip->fits_popup, "controls4");
        create_controls4(ip);
        panels->addWidget(ip->controls4, 1, 1);
    }
    if (!ip->controls2) {
        ip->controls2 = make_panel(ip->fits_popup, "controls2");
        create_controls2(ip);
        panels->addWidget(ip->controls2, 1, 0);
    }
    ip->fits_popup->hide();
    return ip;
}
