// Builds a form description into Qt widgets whose object names are the controls' names, and the
// small set of control operations that the handlers use (texts, lines, check states, list rows).
#pragma once

#include "doorbench/form/form_description.h"

#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

class QTreeWidget;
class QTreeWidgetItem;

namespace doorbench {

// Sets up `form` (object name, caption, fixed client size, font) and creates every control of the
// description in order, so that later controls lie above earlier ones.
void BuildForm(QWidget* form, const FormDescription& description);

// The window font of the tool's forms: the stored "MS Sans Serif" of height 11 pixels, falling back
// to a CJK font so that the Chinese texts render.
void ApplyFormFont(QWidget* form);

QString StoredText(const char16_t* text);

// The control of that exact name on the form; std::logic_error when there is none, or when it is
// not a W.
QWidget* FindControl(const QWidget* form, const char* name);
[[noreturn]] void ThrowWrongControl(const char* name);
template <typename W>
W* FindControl(const QWidget* form, const char* name) {
    W* w = qobject_cast<W*>(FindControl(form, name));
    if (w == nullptr) ThrowWrongControl(name);
    return w;
}

// The control's text: an edit's or combo box's text, a label's, button's or box's caption.
QString ControlText(const QWidget* control);
void SetControlText(QWidget* control, const QString& text);

// Lines of a memo or list box, as a line list holds them (no lines when empty; a last line break
// adds no empty line).
QStringList ControlLines(const QWidget* control);
void SetControlLines(QWidget* control, const QStringList& lines);
void AddControlLine(QWidget* control, const QString& line);

bool IsChecked(const QWidget* control);
void SetChecked(QWidget* control, bool checked);

// List view rows: caption in column 0, sub-items in the columns after it.
QTreeWidgetItem* AddListRow(QTreeWidget* list, const QString& caption, const QStringList& sub_items, int image_index);
QString RowCaption(const QTreeWidgetItem* row);
QString RowSubItem(const QTreeWidgetItem* row, int index);

// Pictures of the tool: the device-list images (0 TCP, 1 UDP, 2 serial) and the door pictures.
QPixmap DeviceImage(int index);
QPixmap DoorPicture(bool open);

}  // namespace doorbench
