// Controls the forms build the same way.
#include "form_widgets.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>

QLabel* bold_label(QWidget* parent, const char* text, const char* name) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

QLineEdit* sized_text_field(QWidget* parent, const char* name, int width, int stored) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(stored);
    const QFontMetrics fm(e->font());
    e->setFixedWidth(fm.horizontalAdvance(QString(width, QLatin1Char('0'))) + 12);
    return e;
}
