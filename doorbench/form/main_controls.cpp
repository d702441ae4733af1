#include "doorbench/form/main_controls.h"

#include "doorbench/form/form_builder.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTreeWidget>

namespace doorbench {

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
      Edit17(FindControl<QLineEdit>(form, "Edit17")) {}

}  // namespace doorbench
