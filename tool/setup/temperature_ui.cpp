// The Array Temperature window and its chart, drawn with QPainter.
#include "temperature_ui.h"

#include "array_temperature.h"
#include "message.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

// Draws the temperature curve with its set point and limits, and builds the window whose fields
// change them. The chart holds only a pointer to the readings, so painting and summary() see the
// vector as it is at that moment, and its owner must keep it alive. Text from the fields passes
// through temperature_field_value, where NaN marks unusable input, on its way to the
// array_temperature_apply functions. In the chart, a set point or limit of 0 means there is none.
temperature_chart::temperature_chart(QWidget* parent) : QWidget(parent) {
    setObjectName("temperature_chart");
    setAccessibleName("Temperature curve");
    setMinimumSize(320, 160);
}

void temperature_chart::set_lines(double setpoint_k, double low_k, double high_k) {
    setpoint_k_ = setpoint_k;
    low_k_ = low_k;
    high_k_ = high_k;
    // The description is rebuilt here and not in set_readings, so call this after the readings
    // change to have the words match the curve.
    setAccessibleDescription(summary());
}

QString temperature_chart::summary() const {
    const std::size_t n = readings_ ? readings_->size() : 0;
    if (n == 0) return "No readings yet tonight.";
    // Starting from opposite infinities lets the first reading replace both ends. Readings of
    // 77.30, 77.31 and 77.28 give "3 readings from 77.28 K to 77.31 K, the last 77.28 K."
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const temperature_sample& s : *readings_) {
        lo = std::min(lo, s.kelvin);
        hi = std::max(hi, s.kelvin);
    }
    return QString("%1 readings from %2 K to %3 K, the last %4 K.")
        .arg(n)
        .arg(lo, 0, 'f', 2)
        .arg(hi, 0, 'f', 2)
        .arg(readings_->back().kelvin, 0, 'f', 2);
}

void temperature_chart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    const QFontMetrics fm(font());
    const int left = fm.horizontalAdvance("000.0 K") + 10;
    const int bottom = fm.height() + 8;
    const QRect plot(left, 6, width() - left - 8, height() - bottom - 6);
    // With under 10 pixels left either way, only the background is painted; the margins alone can
    // make the plot's size negative.
    if (plot.width() < 10 || plot.height() < 10) return;

    // The range: the readings, the set point and the limits, with a margin.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    // Skips the 0 of an absent line, which would stretch the axis down to 0 K, and values that are
    // not finite.
    auto take = [&](double k) {
        if (k > 0 && std::isfinite(k)) {
            lo = std::min(lo, k);
            hi = std::max(hi, k);
        }
    };
    std::int64_t t0 = 0, t1 = 1;
    if (readings_ && !readings_->empty()) {
        for (const temperature_sample& s : *readings_)
            take(s.kelvin);
        t0 = readings_->front().wall_ms;
        // The time span is at least one minute, so a single reading does not make x_of divide by
        // zero. Two readings 30 s apart fill the left half of the plot.
        t1 = std::max(readings_->back().wall_ms, t0 + 60'000);
    }
    take(setpoint_k_);
    take(low_k_);
    take(high_k_);
    // lo is still infinite when nothing usable was taken; an arbitrary finite range keeps the axis
    // drawable.
    if (!std::isfinite(lo)) {
        lo = 70;
        hi = 80;
    }
    // A flat curve would make y_of divide by zero. With 77.3 K alone the range becomes 76.8 to
    // 77.8, and the margin below widens it to 76.7 to 77.9.
    if (hi - lo < 1) {
        lo -= 0.5;
        hi += 0.5;
    }
    const double pad = (hi - lo) * 0.1;
    lo -= pad;
    hi += pad;
    // Screen y grows downward, so lo maps to the bottom edge and hi to the top.
    auto y_of = [&](double k) { return plot.bottom() - (k - lo) / (hi - lo) * plot.height(); };
    auto x_of = [&](std::int64_t t) {
        return plot.left() +
               static_cast<double>(t - t0) / static_cast<double>(t1 - t0) * plot.width();
    };

    // The band within the limits.
    if (low_k_ > 0 || high_k_ > 0) {
        // A missing limit leaves the band open to that end of the axis: low 75 with high 0 shades
        // from 75 K to the top. The band is filled first so that the frame, set point and curve
        // stay visible over it.
        const double top = y_of(high_k_ > 0 ? high_k_ : hi);
        const double base = y_of(low_k_ > 0 ? low_k_ : lo);
        p.fillRect(QRectF(plot.left(), top, plot.width(), base - top), QColor(200, 230, 200));
    }
    p.setPen(palette().text().color());
    p.drawRect(plot);
    // The axis: three temperatures and the first and last times.
    for (int i = 0; i <= 2; ++i) {
        const double k = lo + (hi - lo) * i / 2.0;
        const double y = y_of(k);
        p.drawText(QRectF(0, y - fm.height() / 2.0, left - 6, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QString("%1 K").arg(k, 0, 'f', 1));
    }
    auto hhmm = [](std::int64_t ms) {
        const std::time_t t = static_cast<std::time_t>(ms / 1000);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[8];
        std::strftime(buf, sizeof buf, "%H:%M", &tm);
        return QString(buf);
    };
    if (readings_ && !readings_->empty()) {
        p.drawText(QPointF(plot.left(), height() - 4), hhmm(t0));
        const QString end = hhmm(readings_->back().wall_ms);
        p.drawText(QPointF(plot.right() - fm.horizontalAdvance(end), height() - 4), end);
    }
    if (setpoint_k_ > 0) {
        p.setPen(QPen(QColor(30, 90, 200), 1, Qt::DashLine));
        p.drawLine(QPointF(plot.left(), y_of(setpoint_k_)),
                   QPointF(plot.right(), y_of(setpoint_k_)));
    }
    if (readings_ && !readings_->empty()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().text().color(), 2));
        QPolygonF curve;
        for (const temperature_sample& s : *readings_)
            curve << QPointF(x_of(s.wall_ms), y_of(s.kelvin));
        // A polyline needs two points to show a line, so a lone reading is drawn as a small dot.
        if (curve.size() == 1)
            p.drawEllipse(curve.front(), 2, 2);
        else
            p.drawPolyline(curve);
    }
}

// A null field, empty text and text such as "abc" all leave ok false and give NaN. The isfinite
// test also turns a typed "inf" into NaN, so callers need only one check.
double temperature_field_value(const QLineEdit* field) {
    bool ok = false;
    const double v = field ? field->text().trimmed().toDouble(&ok) : 0;
    return ok && std::isfinite(v) ? v : std::nan("");
}

namespace {

QLineEdit* kelvin_field(QWidget* parent, const char* name, const char* label, QFormLayout* form) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(name);
    field->setMaxLength(10);
    field->setFixedWidth(field->fontMetrics().horizontalAdvance("0000.00") + 16);
    auto* l = new QLabel(label, parent);
    l->setBuddy(field);
    // The ampersand marks the shortcut key in the label, which moves the focus to its buddy; the
    // spoken name must not contain it.
    field->setAccessibleName(QString(label).remove('&'));
    form->addRow(l, field);
    return field;
}

} // namespace

temperature_popup_objects* temperature_popup_objects_initialize(QWidget* owner) {
    // The handlers below capture this record by pointer, so it must outlive the window's widgets.
    auto* ip = new temperature_popup_objects;
    // Qt::Window makes this a window of its own although it has a parent, which still deletes it.
    auto* popup = new QWidget(owner, Qt::Window);
    ip->temperature_popup = popup;
    popup->setObjectName("temperature_popup");
    popup->setWindowTitle("Array Temperature");

    auto* outer = new QVBoxLayout(popup);
    ip->chart = new temperature_chart(popup);
    outer->addWidget(ip->chart, 1);
    ip->current = new QLabel("Current: off", popup);
    ip->current->setObjectName("temperature_current");
    outer->addWidget(ip->current);

    auto* controls = new QWidget(popup);
    auto* form = new QFormLayout(controls);
    ip->setpoint = new QLineEdit(controls);
    ip->setpoint->setObjectName("temperature_setpoint");
    ip->setpoint->setMaxLength(10);
    ip->setpoint->setFixedWidth(ip->setpoint->fontMetrics().horizontalAdvance("0000.00") + 16);
    ip->setpoint->setAccessibleName("Set point (K)");
    ip->apply = new QPushButton("Apply", controls);
    ip->apply->setObjectName("temperature_apply");
    ip->apply->setAccessibleDescription("Writes the set point");
    auto* row = new QHBoxLayout;
    row->addWidget(ip->setpoint);
    row->addWidget(ip->apply);
    row->addStretch(1);
    auto* label = new QLabel("&Set point (K)", controls);
    label->setBuddy(ip->setpoint);
    form->addRow(label, row);
    ip->low = kelvin_field(controls, "temperature_low", "&Low limit (K)", form);
    ip->high = kelvin_field(controls, "temperature_high", "&High limit (K)", form);
    ip->ramp = kelvin_field(controls, "temperature_ramp", "&Ramp (K per minute)", form);
    outer->addWidget(controls);
    outer->addWidget(make_footer(popup));

    // Shared by the button and the Return key. Unusable text goes on as NaN, unlike the limits and
    // the ramp, which are checked here first.
    auto apply_setpoint = [ip] {
        array_temperature_apply_setpoint(temperature_field_value(ip->setpoint));
    };
    QObject::connect(ip->apply, &QPushButton::clicked, apply_setpoint);
    QObject::connect(ip->setpoint, &QLineEdit::returnPressed, apply_setpoint);
    auto apply_limits = [ip] {
        const double low = temperature_field_value(ip->low);
        const double high = temperature_field_value(ip->high);
        // Both limits are sent together, so one bad field holds back both. Low "75" with high
        // empty applies 75 and 0, where 0 stands for no limit; low "75" with high "abc" applies
        // nothing and writes the footer.
        if ((ip->low->text().trimmed().isEmpty() || std::isfinite(low)) &&
            (ip->high->text().trimmed().isEmpty() || std::isfinite(high)))
            array_temperature_apply_limits(std::isfinite(low) ? low : 0,
                                           std::isfinite(high) ? high : 0);
        else
            write_frame(ip->temperature_popup, FRAME_LEFT_FOOTER,
                        "Limits not applied: give a temperature in K, or leave the field empty.");
    };
    QObject::connect(ip->low, &QLineEdit::editingFinished, apply_limits);
    QObject::connect(ip->high, &QLineEdit::editingFinished, apply_limits);
    QObject::connect(ip->ramp, &QLineEdit::editingFinished, [ip] {
        const double r = temperature_field_value(ip->ramp);
        // An empty ramp is refused too, since it reads as NaN; there is no "none" value here as
        // there is for a limit.
        if (std::isfinite(r) && r > 0)
            array_temperature_apply_ramp(r);
        else
            write_frame(ip->temperature_popup, FRAME_LEFT_FOOTER,
                        "Ramp not applied: give the K per minute, more than 0.");
    });
    popup->resize(popup->sizeHint());
    return ip;
}
