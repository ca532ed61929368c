// The Array Temperature window: the night's curve, the current reading,
// the set point with Apply, the limits and the ramp.
#pragma once

#include "temperature_monitor.h"

#include <QWidget>

#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

// The night's readings drawn with the set point and the limit band; its
// accessible description says what the curve shows.
class temperature_chart : public QWidget {
  public:
    explicit temperature_chart(QWidget* parent);
    void set_readings(const std::vector<temperature_sample>* readings) { readings_ = readings; }
    void set_lines(double setpoint_k, double low_k, double high_k);
    QSize sizeHint() const override { return {440, 220}; }
    // What the curve shows, in words.
    QString summary() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    const std::vector<temperature_sample>* readings_ = nullptr;
    double setpoint_k_ = 0, low_k_ = 0, high_k_ = 0;
};

struct temperature_popup_objects {
    QWidget* temperature_popup = nullptr; // the window
    temperature_chart* chart = nullptr;
    QLabel* current = nullptr; // "Current: 77.31 K (-195.84 C), in limits"
    QLineEdit* setpoint = nullptr;
    QPushButton* apply = nullptr;
    QLineEdit* low = nullptr;
    QLineEdit* high = nullptr;
    QLineEdit* ramp = nullptr;
};

temperature_popup_objects* temperature_popup_objects_initialize(QWidget* owner);
// The fields' values as a number; NaN for text that is none.
double temperature_field_value(const QLineEdit* field);
