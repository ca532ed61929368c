// The "Long Test" window: for each board a box, the number of test words
// and "tests". Only the timing board's row has a setting.
#include "long_test_popup_ui.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QVariant>

long_test_popup_hardware_long_test_popup_objects* Long_test_popup_hardware_long_test_popup =
    nullptr;
long_test_popup_hardware_long_test_popup_objects* Long_test = nullptr;

namespace {

struct board_row {
    QCheckBox* select;
    QLineEdit* number;
    QLabel* message;
};

// One row: a text-less box named by the board's label, the labelled field
// (12 characters shown, 80 kept) and the bold "tests".
board_row add_row(QFrame* panel, QGridLayout* grid, const char* select_name, const char* label,
                  const char* number_name, const char* tests, const char* message_name) {
    const int r = grid->rowCount();
    board_row row{};
    row.select = new QCheckBox(panel);
    row.select->setObjectName(select_name);
    auto* l = new QLabel(label, panel);
    // The label reads "Timing Board: [10000] tests": the box is the board,
    // the field the number of tests.
    QString board = QString::fromLatin1(label).trimmed();
    if (board.endsWith(QLatin1Char(':'))) board.chop(1);
    row.select->setAccessibleName(board);
    row.select->setChecked(true);
    row.number = new QLineEdit(panel);
    row.number->setObjectName(number_name);
    row.number->setMaxLength(80);
    row.number->setFixedWidth(
        row.number->fontMetrics().horizontalAdvance(QString(12, QLatin1Char('0'))) + 12);
    row.number->setAccessibleName(board + QLatin1Char(' ') + QString::fromLatin1(tests).trimmed());
    l->setBuddy(row.number);
    row.message = new QLabel(tests, panel);
    row.message->setObjectName(message_name);
    QFont f = row.message->font();
    f.setBold(true);
    row.message->setFont(f);
    grid->addWidget(row.select, r, 0);
    grid->addWidget(l, r, 1, Qt::AlignRight);
    grid->addWidget(row.number, r, 2);
    grid->addWidget(row.message, r, 3);
    // The label goes with its field when the row is hidden.
    row.number->setProperty("velkor_label", QVariant::fromValue<QObject*>(l));
    return row;
}

} // namespace

long_test_popup_hardware_long_test_popup_objects*
long_test_popup_hardware_long_test_popup_objects_initialize(
    long_test_popup_hardware_long_test_popup_objects* ip, QWidget* owner) {
    if (!ip) ip = new long_test_popup_hardware_long_test_popup_objects;
    auto* popup = new QDialog(owner);
    ip->hardware_long_test_popup = popup;
    popup->setObjectName("hardware_long_test_popup");
    popup->setWindowTitle("Long Test");
    popup->setModal(false);

    ip->controls1 = new QFrame(popup);
    ip->controls1->setObjectName("controls1");
    ip->controls1->setFrameShape(QFrame::StyledPanel);
    auto* grid = new QGridLayout(ip->controls1);
    const board_row vme =
        add_row(ip->controls1, grid, "vme_board_long_select", "VME Board:", "vme_board_long_num",
                " tests", "vme_long_test_message");
    ip->vme_board_long_select = vme.select;
    ip->vme_board_long_num = vme.number;
    ip->vme_long_test_message = vme.message;
    const board_row timing =
        add_row(ip->controls1, grid, "timing_board_long_select",
                "Timing Board:", "timing_board_long_num", "tests", "timing_long_test_message");
    ip->timing_board_long_select = timing.select;
    ip->timing_board_long_num = timing.number;
    ip->timing_long_test_message = timing.message;

    auto* outer = new QVBoxLayout(popup);
    outer->addWidget(ip->controls1);
    outer->setSizeConstraint(QLayout::SetFixedSize); // no resize corner
    popup->hide();
    return ip;
}
