/*
 * Turns a form description into live Qt widgets and supplies the typed helpers that handlers use
 * on them afterwards. BuildForm creates each described control in list order through
 * CreateControl, under the parent named in the description. It then applies the shared rectangle,
 * tip and state flags. A second pass wires each layer switch to the sibling controls it brings to
 * the front. Controls are later reached only by object name through FindControl, and the text,
 * line, check and list-row helpers choose their behaviour from the widget's Qt class, throwing
 * std::logic_error for kinds they do not handle. Every picture is drawn at run time by
 * TextPicture, never loaded from a file.
 */
#include "doorbench/form/form_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace doorbench {

namespace {

// Draws white, bold, centred text on a solid background and returns the result as a pixmap.
QPixmap TextPicture(int width, int height, const QColor& back, const QString& text) {
    QPixmap pixmap(width, height);
    pixmap.fill(back);
    QPainter painter(&pixmap);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Sans")});
    // The font is two thirds of the height, capped at 16 px. For example, a height of 16 gives 10
    // px, while a height of 260 gives 173, which is capped to 16.
    font.setPixelSize(height * 2 / 3 > 16 ? 16 : height * 2 / 3);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, text);
    return pixmap;
}

// Pictures stored with the forms: the two of the top panel and the help window's three.
QPixmap StoredPicture(const QString& form, const QString& control, int width, int height) {
    if (form == u"frmMain" && control == u"Image3")
        return TextPicture(width, height, QColor(0x1F, 0x4E, 0x8C), u"NORIX"_qs);
    if (form == u"frmMain" && control == u"Image6")
        return TextPicture(width, height, QColor(0x3A, 0x6E, 0xA5), u"门禁设备维护"_qs);
    if (form == u"Form3") return TextPicture(width, height, QColor(0x55, 0x55, 0x55), u"搜索不到模块: "_qs + control);
    // Any other Image control gets a null pixmap, so its label shows nothing.
    return {};
}

// Makes the widget for one description and applies only the settings specific to its type.
// BuildForm applies the name, geometry, tip and state flags to every kind afterwards.
QWidget* CreateControl(const ControlDescription& c, QWidget* parent, const QString& form_name) {
    const QString text = StoredText(c.text);
    // Empty pieces are dropped here, so a trailing or doubled '\n' adds no combo item, column or
    // status panel.
    const QStringList items = StoredText(c.items).split(u'\n', Qt::SkipEmptyParts);
    switch (c.type) {
    case ControlType::Panel: {
        auto* w = new QFrame(parent);
        w->setFrameStyle(QFrame::Panel | QFrame::Raised);
        w->setAutoFillBackground(true);  // containers are opaque: they cover what is stored before them
        return w;
    }
    case ControlType::GroupBox: {
        auto* w = new QGroupBox(text, parent);
        w->setAutoFillBackground(true);
        return w;
    }
    case ControlType::Label: return new QLabel(text, parent);
    case ControlType::Edit: {
        auto* w = new QLineEdit(text, parent);
        // A max_length of 0 means no limit. Setting the cursor to 0 makes a long stored text show
        // its beginning.
        if (c.max_length > 0) w->setMaxLength(c.max_length);
        w->setCursorPosition(0);
        return w;
    }
    case ControlType::Memo: {
        auto* w = new QPlainTextEdit(parent);
        w->setPlainText(text);
        // With kScrollBars, lines no longer wrap and both scroll bars stay permanently visible.
        // Without the flag, lines wrap at the widget's width.
        w->setLineWrapMode((c.flags & kScrollBars) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
        if (c.flags & kScrollBars) {
            w->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            w->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        }
        if (c.flags & kGreyBack) {
            QPalette palette = w->palette();
            palette.setColor(QPalette::Base, QColor(0xC0, 0xC0, 0xC0));
            w->setPalette(palette);
        }
        return w;
    }
    case ControlType::Button:
    case ControlType::BitBtn: return new QPushButton(text, parent);
    case ControlType::CheckBox: return new QCheckBox(text, parent);
    case ControlType::RadioButton: return new QRadioButton(text, parent);
    case ControlType::ComboBox: {
        auto* w = new QComboBox(parent);
        w->setEditable(true);
        w->addItems(items);
        // The combo starts with no item selected, and the stored text is then written into its
        // edit line. That text therefore need not match any item.
        w->setCurrentIndex(-1);
        w->setEditText(text);
        return w;
    }
    case ControlType::ListBox:
    case ControlType::FileListBox: {
        auto* w = new QListWidget(parent);
        // An empty text adds no rows. A non-empty text adds one row per '\n'-separated piece,
        // including empty pieces.
        if (!text.isEmpty()) w->addItems(text.split(u'\n'));
        return w;
    }
    case ControlType::ListView: {
        auto* w = new QTreeWidget(parent);
        w->setRootIsDecorated(false);
        // There is one column per caption in items. For example, "No\nIP\nPort" gives three
        // columns.
        w->setColumnCount(static_cast<int>(items.size()));
        w->setHeaderLabels(items);
        w->setSelectionMode((c.flags & kMultiSelect) ? QAbstractItemView::ExtendedSelection
                                                     : QAbstractItemView::SingleSelection);
        w->setSelectionBehavior(QAbstractItemView::SelectRows);
        // This is read back by AddListRow to decide whether new rows get a check box.
        w->setProperty("checkBoxes", (c.flags & kCheckBoxes) != 0);
        if (c.flags & kReadOnly) w->setEditTriggers(QAbstractItemView::NoEditTriggers);
        return w;
    }
    case ControlType::PageControl: return new QTabWidget(parent);
    case ControlType::TabSheet: {
        // A tab sheet must sit directly under a page control. It is created without a parent, and
        // addTab places it inside the tab widget, which then manages its size.
        auto* tabs = qobject_cast<QTabWidget*>(parent);
        if (tabs == nullptr) throw std::logic_error(std::string("tab sheet outside a page control: ") + c.name);
        auto* page = new QWidget;
        tabs->addTab(page, text);
        return page;
    }
    case ControlType::Image: {
        auto* w = new QLabel(parent);
        // The picture is sized from the stored rectangle and chosen by the form and control names.
        w->setPixmap(StoredPicture(form_name, QString::fromLatin1(c.name), c.width, c.height));
        if (c.flags & kClickable) w->setCursor(Qt::PointingHandCursor);
        return w;
    }
    case ControlType::StatusBar: {
        auto* w = new QStatusBar(parent);
        w->setSizeGripEnabled(false);
        int index = 0;
        // Adds one sunken label per width in items, named StatusPanel0, StatusPanel1 and so on, so
        // FindControl can reach them. For example, "120\n80" gives panels of 120 px and 80 px. A
        // width that is not a number converts to 0.
        for (const QString& width : items) {
            auto* panel = new QLabel(w);
            panel->setObjectName(QStringLiteral("StatusPanel%1").arg(index++));
            panel->setFixedWidth(width.toInt());
            panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            w->addWidget(panel);
        }
        return w;
    }
    case ControlType::ProgressBar: {
        auto* w = new QProgressBar(parent);
        w->setTextVisible(false);
        w->setValue(0);
        return w;
    }
    case ControlType::LayerSwitch: {
        auto* w = new QTabBar(parent);
        w->setDrawBase(false);
        w->setExpanding(false);
        w->setUsesScrollButtons(false);
        // Narrow tabs, the one in front white, so that the strip fits beside its label.
        w->setStyleSheet(QStringLiteral("QTabBar::tab { padding: 2px 5px; border: 1px solid #9a9a9a; "
                                        "border-bottom: none; background: #dcdcdc; margin-right: 1px; }"
                                        "QTabBar::tab:selected { background: white; }"));
        // One tab per caption, in order. The link to the layers is made later by BuildForm, once
        // every control exists.
        for (const QString& caption : text.split(u'\n')) w->addTab(caption);
        return w;
    }
    }
    // This is reached only for a value outside the listed enumerators.
    throw std::logic_error("unknown control type");
}

}  // namespace

// Reads a NUL-terminated UTF-16 string.
QString StoredText(const char16_t* text) { return QString::fromUtf16(text); }

// findChild searches all descendants, so controls nested in panels, boxes or tab sheets are also
// found.
QWidget* FindControl(const QWidget* form, const char* name) {
    QWidget* w = form->findChild<QWidget*>(QString::fromLatin1(name));
    if (w == nullptr) throw std::logic_error(std::string("no control ") + name);
    return w;
}

void ThrowWrongControl(const char* name) { throw std::logic_error(std::string("control of another kind: ") + name); }

// Child widgets inherit this font unless they set their own. The family list supplies fallbacks
// for glyphs the first family lacks.
void ApplyFormFont(QWidget* form) {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Sans")});
    font.setPixelSize(11);
    form->setFont(font);
}

void BuildForm(QWidget* form, const FormDescription& description) {
    const QString form_name = QString::fromLatin1(description.name);
    form->setObjectName(form_name);
    form->setWindowTitle(StoredText(description.caption));
    // The fixed size makes the client area exactly the stored size and stops the user from
    // resizing the form.
    form->setFixedSize(description.client_width, description.client_height);
    ApplyFormFont(form);

    // Maps each control name to its widget. Both parent lookups and the layer-switch pass rely on
    // this map.
    std::map<std::string, QWidget*> by_name;
    for (const ControlDescription& c : description.controls) {
        QWidget* parent = form;
        // An empty parent name means the form itself. Any other parent must appear earlier in the
        // list, otherwise the build stops with std::logic_error.
        if (c.parent[0] != '\0') {
            const auto it = by_name.find(c.parent);
            if (it == by_name.end()) throw std::logic_error(std::string("parent not built before ") + c.name);
            parent = it->second;
        }
        // The name is reserved with a placeholder before the widget is made, so a duplicated name
        // throws before a second widget is created.
        if (!by_name.emplace(c.name, nullptr).second) throw std::logic_error(std::string("control twice: ") + c.name);
        QWidget* w = CreateControl(c, parent, form_name);
        w->setObjectName(QString::fromLatin1(c.name));
        // Tab sheets keep the geometry that their QTabWidget gives them.
        if (c.type != ControlType::TabSheet) w->setGeometry(c.left, c.top, c.width, c.height);
        if (c.hint[0] != u'\0') w->setToolTip(StoredText(c.hint));
        if (c.flags & kDisabled) w->setEnabled(false);
        // Hiding before the form is shown marks the widget explicitly hidden, so showing the form
        // later leaves it hidden.
        if (c.flags & kHidden) w->setVisible(false);
        // This throws for a control that is not a button. Checking a radio button unchecks its
        // auto-exclusive siblings under the same parent.
        if (c.flags & kChecked) SetChecked(w, true);
        by_name[c.name] = w;
    }
    // This runs as a separate pass so that a switch may name layers stored after it in the list.
    for (const ControlDescription& c : description.controls) {
        if (c.type != ControlType::LayerSwitch) continue;
        std::vector<QWidget*> layers;
        // Every name must exist. An empty items string splits into one empty name, which is never
        // found, so a layer switch needs at least one layer.
        for (const QString& name : StoredText(c.items).split(u'\n')) {
            const auto it = by_name.find(name.toStdString());
            if (it == by_name.end()) throw std::logic_error(std::string("no layer ") + name.toStdString() + " for " + c.name);
            layers.push_back(it->second);
        }
        // The type check above means this is the QTabBar that CreateControl made for a
        // LayerSwitch.
        auto* strip = static_cast<QTabBar*>(by_name[c.name]);
        strip->setProperty("layers", StoredText(c.items).split(u'\n'));
        // The lambda holds its own copy of the layer list. Indexes outside it, such as -1, are
        // ignored. For example, with items "PanelA\nPanelB", selecting tab 1 raises PanelB above
        // its siblings.
        QObject::connect(strip, &QTabBar::currentChanged, strip, [layers](int index) {
            if (index >= 0 && index < static_cast<int>(layers.size())) layers[static_cast<std::size_t>(index)]->raise();
        });
        // The tabs were added before this connection existed, so the first layer has to be raised
        // here by hand.
        layers.front()->raise();
    }
}

QString ControlText(const QWidget* control) {
    if (auto* w = qobject_cast<const QLineEdit*>(control)) return w->text();
    // The combo is editable, so this returns the typed edit text even when it matches no item.
    if (auto* w = qobject_cast<const QComboBox*>(control)) return w->currentText();
    if (auto* w = qobject_cast<const QLabel*>(control)) return w->text();
    if (auto* w = qobject_cast<const QAbstractButton*>(control)) return w->text();
    if (auto* w = qobject_cast<const QGroupBox*>(control)) return w->title();
    if (auto* w = qobject_cast<const QPlainTextEdit*>(control)) return w->toPlainText();
    throw std::logic_error("control without a text: " + control->objectName().toStdString());
}

void SetControlText(QWidget* control, const QString& text) {
    if (auto* w = qobject_cast<QLineEdit*>(control)) {
        w->setText(text);
        w->setCursorPosition(0);  // a key or number longer than its field shows its head, as when built
    } else if (auto* w = qobject_cast<QComboBox*>(control)) {
        w->setEditText(text);
    } else if (auto* w = qobject_cast<QLabel*>(control)) {
        w->setText(text);
    } else if (auto* w = qobject_cast<QAbstractButton*>(control)) {
        w->setText(text);
    } else if (auto* w = qobject_cast<QPlainTextEdit*>(control)) {
        w->setPlainText(text);
    } else {
        throw std::logic_error("control without a text: " + control->objectName().toStdString());
    }
}

// For example, "a\nb\n" gives ["a","b"], while "a\n\nb" keeps the empty middle line.
QStringList ControlLines(const QWidget* control) {
    if (auto* w = qobject_cast<const QPlainTextEdit*>(control)) {
        QString text = w->toPlainText();
        if (text.isEmpty()) return {};
        if (text.endsWith(u'\n')) text.chop(1);
        return text.split(u'\n');
    }
    if (auto* w = qobject_cast<const QListWidget*>(control)) {
        QStringList lines;
        for (int i = 0; i < w->count(); ++i) lines << w->item(i)->text();
        return lines;
    }
    throw std::logic_error("control without lines: " + control->objectName().toStdString());
}

void SetControlLines(QWidget* control, const QStringList& lines) {
    if (auto* w = qobject_cast<QPlainTextEdit*>(control)) {
        // Lines are joined with '\n', the reverse of ControlLines. For example, ["a","b"] becomes
        // "a\nb", which reads back as ["a","b"].
        w->setPlainText(lines.join(u'\n'));
    } else if (auto* w = qobject_cast<QListWidget*>(control)) {
        w->clear();
        w->addItems(lines);
    } else {
        throw std::logic_error("control without lines: " + control->objectName().toStdString());
    }
}

void AddControlLine(QWidget* control, const QString& line) {
    // appendPlainText puts the line in a new paragraph after the existing text.
    if (auto* w = qobject_cast<QPlainTextEdit*>(control)) w->appendPlainText(line);
    else if (auto* w = qobject_cast<QListWidget*>(control)) w->addItem(line);
    else throw std::logic_error("control without lines: " + control->objectName().toStdString());
}

bool IsChecked(const QWidget* control) {
    if (auto* w = qobject_cast<const QAbstractButton*>(control)) return w->isChecked();
    throw std::logic_error("control without a check state: " + control->objectName().toStdString());
}

void SetChecked(QWidget* control, bool checked) {
    if (auto* w = qobject_cast<QAbstractButton*>(control)) w->setChecked(checked);
    else throw std::logic_error("control without a check state: " + control->objectName().toStdString());
}

QTreeWidgetItem* AddListRow(QTreeWidget* list, const QString& caption, const QStringList& sub_items, int image_index) {
    QStringList columns{caption};
    columns << sub_items;
    auto* row = new QTreeWidgetItem(columns);
    // Only list views built with kCheckBoxes carry this property. Any other list reads it as
    // false.
    if (list->property("checkBoxes").toBool()) row->setCheckState(0, Qt::Unchecked);
    if (image_index >= 0) row->setIcon(0, QIcon(DeviceImage(image_index)));
    // The index is stored even when it is negative, so the row keeps the number it was given.
    row->setData(0, Qt::UserRole, image_index);
    list->addTopLevelItem(row);
    return row;
}

QString RowCaption(const QTreeWidgetItem* row) { return row->text(0); }
// Sub-item 0 is column 1, because column 0 holds the caption.
QString RowSubItem(const QTreeWidgetItem* row, int index) { return row->text(index + 1); }

QPixmap DeviceImage(int index) {
    static const QColor colours[] = {QColor(0x2E, 0x7D, 0x32), QColor(0x15, 0x65, 0xC0), QColor(0xEF, 0x6C, 0x00)};
    static const char16_t* letters[] = {u"T", u"U", u"S"};
    // Indexes outside 0 to 2 give a null pixmap. The colours and letters are parallel arrays
    // indexed together.
    if (index < 0 || index > 2) return {};
    return TextPicture(16, 16, colours[index], QString::fromUtf16(letters[index]));
}

// Draws a 32×32 picture with a one-character label, green when open and red when closed.
QPixmap DoorPicture(bool open) {
    return TextPicture(32, 32, open ? QColor(0x2E, 0x7D, 0x32) : QColor(0xC6, 0x28, 0x28), open ? u"开"_qs : u"关"_qs);
}

}  // namespace doorbench
