// The "DSP Command" window: its form record and creator.
#pragma once

#include <QWidget>

#include <functional>
#include <initializer_list>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

// A row (or grid) of toggle buttons with a label: one-of (always one
// chosen; radio buttons to assistive technology) or one that may have none
// chosen (pressing the chosen one again clears it). A click and a toggle
// without a click (an assistive client's Toggle action) both reach the
// handler.
class panel_choice : public QWidget {
  public:
    panel_choice(QWidget* parent, const char* label, std::initializer_list<const char*> items,
                 bool may_be_empty, int rows = 1);
    // The chosen index, -1 for none.
    int value() const;
    // -1 clears (a one-of choice keeps its choice).
    void set_value(int index);
    void clear() { set_value(-1); }
    QLabel* label() const { return label_; }
    QAbstractButton* button(int index) const;
    int count() const { return static_cast<int>(buttons_.size()); }
    // Called with the new value after the observer changes it.
    void on_change(std::function<void(int)> handler) { handler_ = std::move(handler); }

  private:
    void pressed(int index);
    void toggled(int index, bool on);
    QLabel* label_;
    std::vector<QAbstractButton*> buttons_;
    bool may_be_empty_;
    int value_;
    bool in_click_ = false; // a click is under way: its clicked() decides
    bool setting_ = false;  // set_value is checking and unchecking buttons
    std::function<void(int)> handler_;
};

struct direct_dsp_direct_dsp_popup_objects {
    QDialog* direct_dsp_popup = nullptr;
    QWidget* controls1 = nullptr;
    panel_choice* board_setting = nullptr;
    panel_choice* boot_command_setting = nullptr;
    panel_choice* sbus_command_setting = nullptr;
    panel_choice* timing_command_setting = nullptr;
    panel_choice* utility_command_setting = nullptr;
    QWidget* group1 = nullptr; // the place the three board choices share
    panel_choice* mem_space_setting = nullptr;
    QLineEdit* header_field = nullptr;
    QLineEdit* address_text = nullptr;
    QLineEdit* command_field = nullptr;
    QLineEdit* data_text = nullptr;
    QLineEdit* arg1_field = nullptr;
    QLineEdit* arg2_field = nullptr;
    QPushButton* abort_button = nullptr;
    QPushButton* send_command_button = nullptr;
};

direct_dsp_direct_dsp_popup_objects*
direct_dsp_direct_dsp_popup_objects_initialize(direct_dsp_direct_dsp_popup_objects* ip,
                                               QWidget* owner);

// The label of a text box (its buddy), for relabelling.
QLabel* direct_dsp_label_of(QWidget* box);
// Shows or hides a box together with its label.
void direct_dsp_show_box(QWidget* box, bool shown);
// Sets a box's label text.
void direct_dsp_relabel(QWidget* box, const char* text);

extern direct_dsp_direct_dsp_popup_objects* Direct_dsp_direct_dsp_popup;
extern direct_dsp_direct_dsp_popup_objects* Direct_dsp;
