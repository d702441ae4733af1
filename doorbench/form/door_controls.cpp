/*
 * Fills DoorControls by finding every control of the door pages on the form by object name, each
 * with the type its field holds. The lookup happens once, when the struct is built, so a control
 * added to the form later is not seen. The fields point at the form's widgets and create none. The
 * order inside each brace list fixes what an array index means: options[0] is CheckBox26 and
 * actions[0] is RadioButton9.
 */
#include "doorbench/form/door_controls.h"

#include "doorbench/form/form_builder.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>

namespace doorbench {

// The members are initialised in their declaration order, which this list follows, so the lookups
// run top to bottom and the first missing name raises. The names inside an array are not always
// consecutive: week_doors is RadioButton3, 4, 24, 25. Paired arrays match by index, so
// day_times[2] (Edit84) goes with day_modes[2] (Edit66), and Edit92 is holiday_modes[0] while
// holiday_times skips it. Reordering any brace list changes which door, option or action a control
// stands for.
DoorControls::DoorControls(const QWidget* form)
    : read_doors{FindControl<QAbstractButton>(form, "RadioButton42"),
                 FindControl<QAbstractButton>(form, "RadioButton43"),
                 FindControl<QAbstractButton>(form, "RadioButton44"),
                 FindControl<QAbstractButton>(form, "RadioButton45")},
      Memo4(FindControl<QPlainTextEdit>(form, "Memo4")),
      para_doors{
          FindControl<QAbstractButton>(form, "RadioButton18"), FindControl<QAbstractButton>(form, "RadioButton19"),
          FindControl<QAbstractButton>(form, "RadioButton20"), FindControl<QAbstractButton>(form, "RadioButton21")},
      options{FindControl<QAbstractButton>(form, "CheckBox26"), FindControl<QAbstractButton>(form, "CheckBox27"),
              FindControl<QAbstractButton>(form, "CheckBox28"), FindControl<QAbstractButton>(form, "CheckBox29"),
              FindControl<QAbstractButton>(form, "CheckBox30"), FindControl<QAbstractButton>(form, "CheckBox31"),
              FindControl<QAbstractButton>(form, "CheckBox32"), FindControl<QAbstractButton>(form, "CheckBox33"),
              FindControl<QAbstractButton>(form, "CheckBox34"), FindControl<QAbstractButton>(form, "CheckBox35"),
              FindControl<QAbstractButton>(form, "CheckBox36"), FindControl<QAbstractButton>(form, "CheckBox37"),
              FindControl<QAbstractButton>(form, "CheckBox38"), FindControl<QAbstractButton>(form, "CheckBox39"),
              FindControl<QAbstractButton>(form, "CheckBox40"), FindControl<QAbstractButton>(form, "CheckBox41")},
      Edit74(FindControl<QLineEdit>(form, "Edit74")),
      Edit75(FindControl<QLineEdit>(form, "Edit75")),
      Edit76(FindControl<QLineEdit>(form, "Edit76")),
      Edit77(FindControl<QLineEdit>(form, "Edit77")),
      Edit78(FindControl<QLineEdit>(form, "Edit78")),
      Memo13(FindControl<QPlainTextEdit>(form, "Memo13")),
      card_doors{
          FindControl<QAbstractButton>(form, "RadioButton46"), FindControl<QAbstractButton>(form, "RadioButton47"),
          FindControl<QAbstractButton>(form, "RadioButton48"), FindControl<QAbstractButton>(form, "RadioButton49")},
      Edit58(FindControl<QLineEdit>(form, "Edit58")),
      Edit59(FindControl<QLineEdit>(form, "Edit59")),
      Edit82(FindControl<QLineEdit>(form, "Edit82")),
      Edit60(FindControl<QLineEdit>(form, "Edit60")),
      Edit61(FindControl<QLineEdit>(form, "Edit61")),
      Edit62(FindControl<QLineEdit>(form, "Edit62")),
      Edit63(FindControl<QLineEdit>(form, "Edit63")),
      Memo16(FindControl<QPlainTextEdit>(form, "Memo16")),
      RadioButton22(FindControl<QAbstractButton>(form, "RadioButton22")),
      Edit79(FindControl<QLineEdit>(form, "Edit79")),
      Edit80(FindControl<QLineEdit>(form, "Edit80")),
      Edit81(FindControl<QLineEdit>(form, "Edit81")),
      week_doors{FindControl<QAbstractButton>(form, "RadioButton3"), FindControl<QAbstractButton>(form, "RadioButton4"),
                 FindControl<QAbstractButton>(form, "RadioButton24"),
                 FindControl<QAbstractButton>(form, "RadioButton25")},
      day_times{FindControl<QLineEdit>(form, "Edit69"), FindControl<QLineEdit>(form, "Edit70"),
                FindControl<QLineEdit>(form, "Edit84"), FindControl<QLineEdit>(form, "Edit85"),
                FindControl<QLineEdit>(form, "Edit86")},
      day_modes{FindControl<QLineEdit>(form, "Edit64"), FindControl<QLineEdit>(form, "Edit65"),
                FindControl<QLineEdit>(form, "Edit66"), FindControl<QLineEdit>(form, "Edit67"),
                FindControl<QLineEdit>(form, "Edit68")},
      Memo17(FindControl<QPlainTextEdit>(form, "Memo17")),
      Edit87(FindControl<QLineEdit>(form, "Edit87")),
      Edit101(FindControl<QLineEdit>(form, "Edit101")),
      holiday_doors{
          FindControl<QAbstractButton>(form, "RadioButton26"), FindControl<QAbstractButton>(form, "RadioButton27"),
          FindControl<QAbstractButton>(form, "RadioButton28"), FindControl<QAbstractButton>(form, "RadioButton29")},
      Edit89(FindControl<QLineEdit>(form, "Edit89")),
      Edit90(FindControl<QLineEdit>(form, "Edit90")),
      holiday_times{FindControl<QLineEdit>(form, "Edit91"), FindControl<QLineEdit>(form, "Edit93"),
                    FindControl<QLineEdit>(form, "Edit94"), FindControl<QLineEdit>(form, "Edit95"),
                    FindControl<QLineEdit>(form, "Edit96")},
      holiday_modes{FindControl<QLineEdit>(form, "Edit92"), FindControl<QLineEdit>(form, "Edit97"),
                    FindControl<QLineEdit>(form, "Edit98"), FindControl<QLineEdit>(form, "Edit99"),
                    FindControl<QLineEdit>(form, "Edit100")},
      Memo1(FindControl<QPlainTextEdit>(form, "Memo1")),
      Edit71(FindControl<QLineEdit>(form, "Edit71")),
      Edit88(FindControl<QLineEdit>(form, "Edit88")),
      group_doors{
          FindControl<QAbstractButton>(form, "RadioButton14"), FindControl<QAbstractButton>(form, "RadioButton15"),
          FindControl<QAbstractButton>(form, "RadioButton30"), FindControl<QAbstractButton>(form, "RadioButton31")},
      Edit72(FindControl<QLineEdit>(form, "Edit72")),
      ListBox3(FindControl<QListWidget>(form, "ListBox3")),
      Memo14(FindControl<QPlainTextEdit>(form, "Memo14")),
      Edit109(FindControl<QLineEdit>(form, "Edit109")),
      status_labels{FindControl<QLabel>(form, "Label2"), FindControl<QLabel>(form, "Label15"),
                    FindControl<QLabel>(form, "Label16"), FindControl<QLabel>(form, "Label18")},
      remote_doors{
          FindControl<QAbstractButton>(form, "RadioButton5"), FindControl<QAbstractButton>(form, "RadioButton6"),
          FindControl<QAbstractButton>(form, "RadioButton7"), FindControl<QAbstractButton>(form, "RadioButton8")},
      actions{FindControl<QAbstractButton>(form, "RadioButton9"),  FindControl<QAbstractButton>(form, "RadioButton10"),
              FindControl<QAbstractButton>(form, "RadioButton11"), FindControl<QAbstractButton>(form, "RadioButton12"),
              FindControl<QAbstractButton>(form, "RadioButton13"), FindControl<QAbstractButton>(form, "RadioButton1"),
              FindControl<QAbstractButton>(form, "RadioButton2")},
      Edit73(FindControl<QLineEdit>(form, "Edit73")),
      Edit50(FindControl<QLineEdit>(form, "Edit50")),
      Edit51(FindControl<QLineEdit>(form, "Edit51")),
      Edit52(FindControl<QLineEdit>(form, "Edit52")),
      RadioButton17(FindControl<QAbstractButton>(form, "RadioButton17")),
      Edit54(FindControl<QLineEdit>(form, "Edit54")),
      Edit49(FindControl<QLineEdit>(form, "Edit49")),
      Edit11(FindControl<QLineEdit>(form, "Edit11")),
      Edit53(FindControl<QLineEdit>(form, "Edit53")),
      Edit56(FindControl<QLineEdit>(form, "Edit56")),
      Edit55(FindControl<QLineEdit>(form, "Edit55")) {}

}  // namespace doorbench
