// The main window's controls of the door-access pages: the reads of the door data ("读平台设置的参数"),
// the door data written as platform commands ("门禁系统") and the platform client commands
// ("公用接口[主动]"). Looked up once by name, held with their types, like MainControls.
#pragma once

#include <array>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QWidget;

namespace doorbench {

struct DoorControls {
    // std::logic_error for a control that is missing or of another kind.
    explicit DoorControls(const QWidget* form);

    // ---- Reads ----
    std::array<QAbstractButton*, 4> read_doors;  // RadioButton42 to 45
    QPlainTextEdit* Memo4;                       // the results

    // ---- Door parameters ----
    std::array<QAbstractButton*, 4> para_doors;             // RadioButton18 to 21
    std::array<QAbstractButton*, 16> options;               // CheckBox26 to 41: option bits 0 to 15
    QLineEdit *Edit74, *Edit75, *Edit76, *Edit77, *Edit78;  // version, lock time, days, time-out, format
    QPlainTextEdit* Memo13;                                 // management cards

    // ---- Card list ----
    std::array<QAbstractButton*, 4> card_doors;  // RadioButton46 to 49
    QLineEdit *Edit58, *Edit59, *Edit82, *Edit60, *Edit61, *Edit62,
        *Edit63;                          // card, holiday plan, week plan, PINs, dates
    QPlainTextEdit* Memo16;               // card lines
    QAbstractButton* RadioButton22;       // erase first
    QLineEdit *Edit79, *Edit80, *Edit81;  // count, remaining, version

    // ---- Week plans ----
    std::array<QAbstractButton*, 4> week_doors;  // RadioButton3, 4, 24, 25
    std::array<QLineEdit*, 5> day_times;         // Edit69, 70, 84, 85, 86
    std::array<QLineEdit*, 5> day_modes;         // Edit64 to 68
    QPlainTextEdit* Memo17;                      // day lines, Sunday first
    QLineEdit *Edit87, *Edit101;                 // plan number, version

    // ---- Holiday plans ----
    std::array<QAbstractButton*, 4> holiday_doors;  // RadioButton26 to 29
    QLineEdit *Edit89, *Edit90;                     // first and last day
    std::array<QLineEdit*, 5> holiday_times;        // Edit91, 93, 94, 95, 96
    std::array<QLineEdit*, 5> holiday_modes;        // Edit92, 97, 98, 99, 100
    QPlainTextEdit* Memo1;                          // holiday lines
    QLineEdit *Edit71, *Edit88;                     // plan number, version

    // ---- Multi-card groups ----
    std::array<QAbstractButton*, 4> group_doors;  // RadioButton14, 15, 30, 31
    QLineEdit* Edit72;                            // cards of a group
    QListWidget* ListBox3;                        // group lines

    // ---- Password users, status, remote control ----
    QPlainTextEdit* Memo14;
    QLineEdit* Edit109;                            // the number of doors
    std::array<QLabel*, 4> status_labels;          // Label2, 15, 16, 18
    std::array<QAbstractButton*, 4> remote_doors;  // RadioButton5 to 8
    std::array<QAbstractButton*, 7> actions;       // RadioButton9 to 13, 1, 2: actions 1 to 7
    QLineEdit* Edit73;                             // delay

    // ---- Platform client commands ----
    QLineEdit *Edit50, *Edit51, *Edit52;  // key, server address, port
    QAbstractButton* RadioButton17;       // upload by the rule
    QLineEdit *Edit54, *Edit49, *Edit11, *Edit53, *Edit56, *Edit55;
};

}  // namespace doorbench
