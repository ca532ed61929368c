// The About window.
#include "about_ui.h"

#include "ccd_ui.h"

#include <QBitmap>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// Builds the About window, a non-modal dialog with a picture on the left and a column of text
// lines on the right, and returns the record of its widgets without showing it.
about_about_popup_objects* About_about_popup = nullptr;

about_about_popup_objects* about_about_popup_objects_initialize(about_about_popup_objects* ip,
                                                                QWidget* owner) {
    // A record passed in is filled in place; otherwise a new one is made for the caller.
    if (!ip) ip = new about_about_popup_objects;
    auto* popup = new QDialog(owner);
    ip->about_popup = popup;
    popup->setObjectName("about_popup");
    popup->setWindowTitle("About IR Array");
    popup->setModal(false);
    popup->resize(450, 200);

    ip->controls1 = new QWidget(popup);
    auto* row = new QHBoxLayout(ip->controls1);
    ip->message5 = new QLabel(ip->controls1);
    ip->message5->setPixmap(QPixmap(tavik_picture()));
    ip->message5->setAccessibleName("TAVIK picture");
    row->addWidget(ip->message5, 0, Qt::AlignTop);

    auto* text = new QVBoxLayout;
    // Lines stack in the order of the calls, not by the numbers in the member names: message3
    // stands above message2.
    auto line = [&](const char* s) {
        auto* l = new QLabel(s, ip->controls1);
        text->addWidget(l);
        return l;
    };
    // Joined at compile time, so VELKOR_VERSION must be a string literal.
    ip->message1 = line("TAVIK  v. " VELKOR_VERSION);
    // Changes a copy of the label's font, so family and size stay the same.
    QFont bold = ip->message1->font();
    bold.setBold(true);
    ip->message1->setFont(bold);
    ip->message3 = line("Control program of the infrared array camera.");
    ip->message2 = line("Configures the array controller, takes exposures,");
    ip->message6 = line("writes FITS files and shows each image on the");
    ip->message4 = line("image display server.");
    ip->message7 = line("Written by the velkor developers.");
    // Takes the spare height, which keeps the lines together at the top beside the picture.
    text->addStretch(1);
    row->addLayout(text, 1);

    auto* outer = new QVBoxLayout(popup);
    outer->addWidget(ip->controls1);
    return ip;
}
