/*
 * Binds each main-form control that the handlers need to a typed pointer, looked up once. Each
 * initializer calls FindControl<W>, which searches the form's descendants by object name and casts
 * to W. A missing name or a widget of another class throws std::logic_error, so no field is ever
 * left null. The form must already be built by BuildForm from the main form description, because
 * only then do these object names exist. Grouped controls are held in std::array in the order
 * listed, so an index picks the same control every time.
 */
#include "doorbench/form/main_controls.h"

#include "doorbench/form/form_builder.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QStatusBar>
#include <QTreeWidget>

namespace doorbench {

// Members are initialised in the struct's declaration order, which this list follows. The first
// failed lookup throws out of the constructor, so no partly filled object ever exists. Fields
// typed as QAbstractButton accept any button class, whereas QCheckBox or QRadioButton fields
// demand exactly that class. Image fields are QLabel because CreateControl builds pictures as
// labels. In each array, element i is the i-th name listed; for example, door_images[2] is Image4
// and memory_spaces[2] is RadioButton41.
MainControls::MainControls(const QWidget* form)
    : Memo5(FindControl<QPlainTextEdit>(form, "Memo5")),
      Label13(FindControl<QLabel>(form, "Label13")),
      clock_copies{FindControl<QLabel>(form, "Label154"), FindControl<QLabel>(form, "Label21"),
                   FindControl<QLabel>(form, "Label5")},
      Edit12(FindControl<QLineEdit>(form, "Edit12")),
      Memo11(FindControl<QPlainTextEdit>(form, "Memo11")),
      Memo12(FindControl<QPlainTextEdit>(form, "Memo12")),
      Edit20(FindControl<QLineEdit>(form, "Edit20")),
      Edit22(FindControl<QLineEdit>(form, "Edit22")),
      Label40(FindControl<QLabel>(form, "Label40")),
      door_images{FindControl<QLabel>(form, "Image1"), FindControl<QLabel>(form, "Image2"),
                  FindControl<QLabel>(form, "Image4"), FindControl<QLabel>(form, "Image5")},
      Edit1(FindControl<QLineEdit>(form, "Edit1")),
      Edit2(FindControl<QLineEdit>(form, "Edit2")),
      ListView2(FindControl<QTreeWidget>(form, "ListView2")),
      ListBox5(FindControl<QListWidget>(form, "ListBox5")),
      Edit41(FindControl<QLineEdit>(form, "Edit41")),
      Edit43(FindControl<QLineEdit>(form, "Edit43")),
      Edit44(FindControl<QLineEdit>(form, "Edit44")),
      Edit45(FindControl<QLineEdit>(form, "Edit45")),
      Edit46(FindControl<QLineEdit>(form, "Edit46")),
      Edit47(FindControl<QLineEdit>(form, "Edit47")),
      ComboBox4(FindControl<QComboBox>(form, "ComboBox4")),
      ComboBox9(FindControl<QComboBox>(form, "ComboBox9")),
      Edit16(FindControl<QLineEdit>(form, "Edit16")),
      Edit17(FindControl<QLineEdit>(form, "Edit17")),
      Edit21(FindControl<QLineEdit>(form, "Edit21")),
      Edit13(FindControl<QLineEdit>(form, "Edit13")),
      Edit18(FindControl<QLineEdit>(form, "Edit18")),
      ComboBox1(FindControl<QComboBox>(form, "ComboBox1")),
      CheckBox42(FindControl<QCheckBox>(form, "CheckBox42")),
      init_flags{FindControl<QCheckBox>(form, "CheckBox5"),  FindControl<QCheckBox>(form, "CheckBox6"),
                 FindControl<QCheckBox>(form, "CheckBox12"), FindControl<QCheckBox>(form, "CheckBox13"),
                 FindControl<QCheckBox>(form, "CheckBox14"), FindControl<QCheckBox>(form, "CheckBox15"),
                 FindControl<QCheckBox>(form, "CheckBox16"), FindControl<QCheckBox>(form, "CheckBox24")},
      CheckBox11(FindControl<QCheckBox>(form, "CheckBox11")),
      Image3(FindControl<QLabel>(form, "Image3")),
      GroupBox16(FindControl<QGroupBox>(form, "GroupBox16")),
      FileListBox2(FindControl<QListWidget>(form, "FileListBox2")),
      ProgressBar4(FindControl<QProgressBar>(form, "ProgressBar4")),
      Label56(FindControl<QLabel>(form, "Label56")),
      Edit111(FindControl<QLineEdit>(form, "Edit111")),
      Edit112(FindControl<QLineEdit>(form, "Edit112")),
      Edit113(FindControl<QLineEdit>(form, "Edit113")),
      memory_spaces{FindControl<QRadioButton>(form, "RadioButton32"), FindControl<QRadioButton>(form, "RadioButton33"),
                    FindControl<QRadioButton>(form, "RadioButton41")},
      ListView1(FindControl<QTreeWidget>(form, "ListView1")),
      Button3(FindControl<QAbstractButton>(form, "Button3")),
      CheckBox1(FindControl<QCheckBox>(form, "CheckBox1")),
      Edit19(FindControl<QLineEdit>(form, "Edit19")),
      Edit3(FindControl<QLineEdit>(form, "Edit3")),
      ProgressBar1(FindControl<QProgressBar>(form, "ProgressBar1")),
      StatusBar1(FindControl<QStatusBar>(form, "StatusBar1")),
      Edit107(FindControl<QLineEdit>(form, "Edit107")),
      Edit108(FindControl<QLineEdit>(form, "Edit108")),
      ListView3(FindControl<QTreeWidget>(form, "ListView3")),
      CheckBox25(FindControl<QAbstractButton>(form, "CheckBox25")),
      Button72(FindControl<QAbstractButton>(form, "Button72")),
      Button73(FindControl<QAbstractButton>(form, "Button73")),
      ListView7(FindControl<QTreeWidget>(form, "ListView7")),
      Label31(FindControl<QLabel>(form, "Label31")),
      Memo3(FindControl<QPlainTextEdit>(form, "Memo3")),
      Memo6(FindControl<QPlainTextEdit>(form, "Memo6")),
      Memo15(FindControl<QPlainTextEdit>(form, "Memo15")),
      Edit4(FindControl<QLineEdit>(form, "Edit4")),
      Edit5(FindControl<QLineEdit>(form, "Edit5")),
      CheckBox4(FindControl<QAbstractButton>(form, "CheckBox4")),
      CheckBox3(FindControl<QAbstractButton>(form, "CheckBox3")),
      Edit6(FindControl<QLineEdit>(form, "Edit6")),
      Edit7(FindControl<QLineEdit>(form, "Edit7")),
      Edit8(FindControl<QLineEdit>(form, "Edit8")),
      Edit9(FindControl<QLineEdit>(form, "Edit9")),
      Edit10(FindControl<QLineEdit>(form, "Edit10")),
      Edit14(FindControl<QLineEdit>(form, "Edit14")),
      door_checks{FindControl<QAbstractButton>(form, "CheckBox7"), FindControl<QAbstractButton>(form, "CheckBox8"),
                  FindControl<QAbstractButton>(form, "CheckBox9"), FindControl<QAbstractButton>(form, "CheckBox10")},
      door_actions{
          FindControl<QAbstractButton>(form, "RadioButton34"), FindControl<QAbstractButton>(form, "RadioButton35"),
          FindControl<QAbstractButton>(form, "RadioButton36"), FindControl<QAbstractButton>(form, "RadioButton37"),
          FindControl<QAbstractButton>(form, "RadioButton38"), FindControl<QAbstractButton>(form, "RadioButton39"),
          FindControl<QAbstractButton>(form, "RadioButton40")},
      Edit15(FindControl<QLineEdit>(form, "Edit15")) {}

}  // namespace doorbench
