// The forms as built: every control of each description exists under its name, of its kind, at its
// rectangle, with its stored text and state; the main window holds every control inside it. The
// main window is saved as a PNG into the build folder on the way.
#include "doorbench/app/program.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/form/form_description.h"
#include "doorbench/tests/window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <set>

namespace doorbench {
namespace {

// Tells whether a built widget is of the Qt class its control type maps to. QLabel and the scroll
// areas also derive from QFrame, so a Panel must be a QFrame that is neither of them.
bool HasKind(const QWidget* w, ControlType type) {
    switch (type) {
    case ControlType::Panel:
        return w->inherits("QFrame") && !w->inherits("QAbstractScrollArea") && !w->inherits("QLabel");
    case ControlType::GroupBox: return qobject_cast<const QGroupBox*>(w) != nullptr;
    case ControlType::Label:
    // Labels and images are both built as QLabel.
    case ControlType::Image: return qobject_cast<const QLabel*>(w) != nullptr;
    case ControlType::Edit: return qobject_cast<const QLineEdit*>(w) != nullptr;
    case ControlType::Memo: return qobject_cast<const QPlainTextEdit*>(w) != nullptr;
    case ControlType::Button:
    case ControlType::BitBtn: return qobject_cast<const QPushButton*>(w) != nullptr;
    case ControlType::CheckBox: return qobject_cast<const QCheckBox*>(w) != nullptr;
    case ControlType::RadioButton: return qobject_cast<const QRadioButton*>(w) != nullptr;
    case ControlType::ComboBox: return qobject_cast<const QComboBox*>(w) != nullptr;
    case ControlType::ListBox:
    case ControlType::FileListBox: return qobject_cast<const QListWidget*>(w) != nullptr;
    case ControlType::ListView: return qobject_cast<const QTreeWidget*>(w) != nullptr;
    case ControlType::PageControl: return qobject_cast<const QTabWidget*>(w) != nullptr;
    case ControlType::TabSheet:
        // A tab sheet is recognised by where it sits: QTabWidget keeps its pages in an inner
        // stacked widget, so the sheet's grandparent is the tab widget.
        return w->parentWidget() && w->parentWidget()->parentWidget() &&
               qobject_cast<const QTabWidget*>(w->parentWidget()->parentWidget());
    case ControlType::StatusBar: return qobject_cast<const QStatusBar*>(w) != nullptr;
    case ControlType::ProgressBar: return qobject_cast<const QProgressBar*>(w) != nullptr;
    case ControlType::LayerSwitch: return qobject_cast<const QTabBar*>(w) != nullptr;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

// These are the control types whose whole stored text is compared through ControlText; memos and
// list boxes are compared line by line instead.
bool HasText(ControlType type) {
    return type == ControlType::GroupBox || type == ControlType::Label || type == ControlType::Edit ||
           type == ControlType::Button || type == ControlType::BitBtn || type == ControlType::CheckBox ||
           type == ControlType::RadioButton || type == ControlType::ComboBox;
}

// Checks one built form against its description. `stored_texts`: compare texts, lines and check
// states too (a form whose start-up changed some is compared for names, kinds, places and states).
void ExpectMatchesDescription(const QWidget& form, const FormDescription& d, bool stored_texts) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(form.objectName(), QString::fromLatin1(d.name));
    EXPECT_EQ(form.windowTitle(), StoredText(d.caption));
    EXPECT_EQ(form.size(), QSize(d.client_width, d.client_height));
    // Equal minimum and maximum sizes fix the window size.
    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "not resizable";
    std::set<std::string> names;
    for (const ControlDescription& c : d.controls) {
        SCOPED_TRACE(c.name);
        // insert returns false as its second value when the name was already seen in this
        // description.
        EXPECT_TRUE(names.insert(c.name).second) << "name used twice";
        const auto found = form.findChildren<QWidget*>(QString::fromLatin1(c.name));
        // findChildren searches the whole tree, so each name must be unique in the form, not only
        // among direct children.
        ASSERT_EQ(found.size(), 1);
        const QWidget* w = found.front();
        EXPECT_TRUE(HasKind(w, c.type));
        const QString parent = w->parentWidget() ? w->parentWidget()->objectName() : QString();
        // A tab sheet's parent and rectangle are set by its tab widget, so only the other controls
        // are checked against the description.
        if (c.type != ControlType::TabSheet) {
            EXPECT_EQ(parent, c.parent[0] ? QString::fromLatin1(c.parent) : form.objectName());
            EXPECT_EQ(w->geometry(), QRect(c.left, c.top, c.width, c.height));
        }
        if (c.type != ControlType::TabSheet) {  // the page control shows one page at a time
            EXPECT_EQ(w->isHidden(), (c.flags & kHidden) != 0);
        }
        EXPECT_EQ(w->isEnabled(), (c.flags & kDisabled) == 0);
        EXPECT_EQ(w->toolTip(), StoredText(c.hint));
        // Without stored_texts, the check stops at names, kinds, places, states and hints.
        if (!stored_texts) continue;
        if (c.type == ControlType::CheckBox || c.type == ControlType::RadioButton) {
            EXPECT_EQ(IsChecked(w), (c.flags & kChecked) != 0);
        }
        if (HasText(c.type)) {
            EXPECT_EQ(ControlText(w), StoredText(c.text));
        }
        if (c.type == ControlType::Memo || c.type == ControlType::ListBox) {
            const QString text = StoredText(c.text);
            // An empty stored text means no lines, because splitting "" would give one empty line.
            EXPECT_EQ(ControlLines(w), text.isEmpty() ? QStringList() : text.split(u'\n'));
        }
        if (c.type == ControlType::ListView) {
            // A list view has one column for each stored item line.
            EXPECT_EQ(static_cast<const QTreeWidget*>(w)->columnCount(), StoredText(c.items).split(u'\n').size());
        }
    }
}

using FormTest = WindowTest;

TEST_F(FormTest, EveryFormHasItsStoredControls) {
    // Each description is built into a fresh plain QWidget, with no start-up code run, so stored
    // texts must match exactly.
    for (const FormDescription* d :
         {&MainFormDescription(), &Form1Description(), &Form2Description(), &Form3Description(), &Form4Description()}) {
        QWidget form;
        BuildForm(&form, *d);
        ExpectMatchesDescription(form, *d, true);
    }
    EXPECT_TRUE(StoredText(MainFormDescription().caption).startsWith(u"设备维护工具"));
}

TEST_F(FormTest, MainWindowHoldsEveryControlAndIsSavedAsPicture) {
    boxes_->Clear();
    DoorbenchForms forms = CreateForms(paths_);
    TfrmMain& main = *forms.frmMain;
    // Start-up has changed some texts, so only names, kinds, places and states are compared.
    ExpectMatchesDescription(main, MainFormDescription(), false);
    ExpectMatchesDescription(*forms.Form4, Form4Description(), false);

    // Everything at the top level lies inside the window; the page strip stands under the body.
    const QRect client(0, 0, 1180, 1081);
    for (const char* top : {"Panel1", "GroupBox22", "Panel6", "PageControl1", "Button74", "ListBox5", "StatusBar1"})
        EXPECT_TRUE(client.contains(main.Control(top)->geometry())) << top;
    // QRect::bottom() is top + height - 1.
    EXPECT_GE(main.Control("PageControl1")->y(), main.Control("Panel6")->geometry().bottom());
    EXPECT_TRUE(main.Control("PageControl7")->isVisibleTo(&main));
    // The three controls sharing one rectangle: the strip's tabs bring each to the front, the
    // found-module list first.
    auto* strip = main.Control<QTabBar>("TabBar1");
    const QWidget* group = main.Control("GroupBox12");
    const QPoint centre = main.Control("ListView1")->geometry().center();
    // Finds the widget at the shared centre and climbs to the group's direct child, which names
    // the layer shown; it gives an empty name if nothing is there.
    auto in_front = [&] {
        QWidget* w = group->childAt(centre);
        while (w != nullptr && w->parentWidget() != group) w = w->parentWidget();
        return w ? w->objectName() : QString();
    };
    EXPECT_EQ(in_front(), u"ListView1");
    const char* layers[] = {"ListView1", "ListView3", "GroupBox51"};
    // Visits every tab, including going from 0 back to 2, with tab index i showing layers[i].
    for (int i : {1, 2, 0, 2}) {
        strip->setCurrentIndex(i);
        EXPECT_EQ(in_front(), QString::fromLatin1(layers[i]));
    }
    // Left as stored: the spare check boxes below their group.
    for (const char* below : {"CheckBox15", "CheckBox16", "CheckBox24"})
        EXPECT_GE(main.Control(below)->y(), main.Control("GroupBox2")->height()) << below;
    auto* status = main.Control<QStatusBar>("StatusBar1");
    // The status bar reaches the bottom row of the client area.
    EXPECT_EQ(status->geometry().bottom(), client.bottom());
    EXPECT_EQ(status->findChild<QLabel*>("StatusPanel0")->width(), 140);
    EXPECT_EQ(status->findChild<QLabel*>("StatusPanel1")->width(), 50);
    // These components are checked only for existing as named QObject children.
    for (const char* component :
         {"Timer1", "Timer2", "Timer3", "Timer4", "Timer5", "Comm1", "IdUDPServer1", "TcpClient1", "TcpServer1",
          "ClientSocket1", "ServerSocket1", "IdIPWatch1", "PopupMenu1", "PopupMenu2", "PopupMenu3", "PopupMenu4"})
        EXPECT_NE(main.findChild<QObject*>(component), nullptr) << component;
    // Timer4 runs every second, while Timer3 is stored with 4000 ms but not started.
    EXPECT_TRUE(main.Timer("Timer4")->isActive());
    EXPECT_EQ(main.Timer("Timer4")->interval(), 1000);
    EXPECT_FALSE(main.Timer("Timer3")->isActive());
    EXPECT_EQ(main.Timer("Timer3")->interval(), 4000);

    // Filling the clock labels and one log line makes the picture show them.
    main.Timer4Timer();
    main.Tishi(QStringLiteral("打开失败"));
    main.show();
    const QImage picture = main.grab().toImage();
    // grab renders the shown window at its fixed size.
    ASSERT_EQ(picture.size(), client.size());
    // DOORBENCH_PICTURE_DIR is a string literal joined at compile time with the file name.
    const QString file = QStringLiteral(DOORBENCH_PICTURE_DIR "/doorbench_main_window.png");
    EXPECT_TRUE(picture.save(file, "PNG")) << file.toStdString();
    main.hide();
}

}  // namespace
}  // namespace doorbench
