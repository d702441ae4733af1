// The main window's controls that its handlers and commands read and fill, each looked up once by
// its name when the window is built and held with its own type. Handlers reach a control as
// `ui.Edit16`, never by name. A control that a new handler needs gets its line here and in
// main_controls.cpp, under the area that uses it.
#pragma once

#include <array>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QRadioButton;
class QStatusBar;
class QTreeWidget;
class QWidget;

namespace doorbench {

struct MainControls {
    // Looks every control up on the built main form; std::logic_error for a control that is missing
    // or of another kind.
    explicit MainControls(const QWidget* form);

    // ---- Main log, clock, start-up ----
    QPlainTextEdit* Memo5;                // the main log
    QLabel* Label13;                      // the clock
    std::array<QLabel*, 3> clock_copies;  // Label154, Label21, Label5: the clock on other pages
    QLineEdit* Edit12;                    // the platform device number
    QPlainTextEdit* Memo11;               // platform server logs, emptied at start
    QPlainTextEdit* Memo12;
    QLineEdit* Edit20;
    QLineEdit* Edit22;                   // the card number of the card check
    QLabel* Label40;                     // the firmware file picked
    std::array<QLabel*, 4> door_images;  // Image1, Image2, Image4, Image5: doors 0 to 3

    // ---- Target bar, device list and adding devices ----
    QLineEdit* Edit1;        // target address or baud rate
    QLineEdit* Edit2;        // target port
    QTreeWidget* ListView2;  // the device list
    QListWidget* ListBox5;   // line buffer of the device-list file
    QLineEdit* Edit41;       // machine number of a device added by hand
    QLineEdit* Edit43;       // machine number of a found module added as a device
    QLineEdit* Edit44;       // TCP device: address, port
    QLineEdit* Edit45;
    QLineEdit* Edit46;  // UDP device: address, port
    QLineEdit* Edit47;
    QComboBox* ComboBox4;  // serial device: port name, baud rate
    QComboBox* ComboBox9;

    // ---- Maintenance commands ----
    QLineEdit* Edit16;      // the maintenance password
    QLineEdit* Edit17;      // the serial number (the platform device number)
    QLineEdit* Edit21;      // the new maintenance password
    QLineEdit* Edit13;      // the customer code
    QLineEdit* Edit18;      // the description read
    QComboBox* ComboBox1;   // the model ("0406")
    QCheckBox* CheckBox42;  // lock the model
    // The initialisation selection, bits 80h to 01h: CheckBox5, 6, 12, 13, 14, 15, 16, 24.
    std::array<QCheckBox*, 8> init_flags;
    QCheckBox* CheckBox11;  // select all of the initialisation selection
    QLabel* Image3;         // the picture whose 11th click shows the memory group
    QGroupBox* GroupBox16;  // the memory group

    // ---- Firmware upgrade and memory access ----
    QListWidget* FileListBox2;  // the image files of the working folder
    QProgressBar* ProgressBar4;
    QLabel* Label56;     // the upgrade's percentage
    QLineEdit* Edit111;  // memory address, length, data
    QLineEdit* Edit112;
    QLineEdit* Edit113;
    std::array<QRadioButton*, 3> memory_spaces;  // RadioButton32, 33, 41: Fram, Flash1, flash2

    // ---- Ethernet module search ----
    QTreeWidget* ListView1;    // the modules found
    QAbstractButton* Button3;  // search
    QCheckBox* CheckBox1;      // empty the list first
    QLineEdit* Edit19;         // the modules' port
    QLineEdit* Edit3;          // the module ID searched for
    QProgressBar* ProgressBar1;
    QStatusBar* StatusBar1;
    QLineEdit* Edit107;  // the server role's address and the port it listens on
    QLineEdit* Edit108;

    // ---- Platform protocol and platform server ----
    QTreeWidget* ListView3;       // the queued platform commands
    QAbstractButton* CheckBox25;  // queue mode
    QAbstractButton* Button72;    // start listening
    QAbstractButton* Button73;    // stop listening
    QTreeWidget* ListView7;       // uploaded records, newest first
    QLabel* Label31;              // records the controller still holds
    QPlainTextEdit* Memo3;        // logs: activation, online check, registration
    QPlainTextEdit* Memo6;
    QPlainTextEdit* Memo15;
    QLineEdit* Edit4;  // registration: activation key, result
    QLineEdit* Edit5;
    QAbstractButton* CheckBox4;
    QAbstractButton* CheckBox3;  // activation allowed; new key, server address and port,
    QLineEdit* Edit6;            // application identifier, boot password
    QLineEdit* Edit7;
    QLineEdit* Edit8;
    QLineEdit* Edit9;
    QLineEdit* Edit10;
    QLineEdit* Edit14;                             // online check: the card, the doors, the action, the delay
    std::array<QAbstractButton*, 4> door_checks;   // CheckBox7 to CheckBox10: doors 0 to 3
    std::array<QAbstractButton*, 7> door_actions;  // RadioButton34 to RadioButton40: actions 1 to 7
    QLineEdit* Edit15;
};

}  // namespace doorbench
