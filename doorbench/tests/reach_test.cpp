// The main window as a person with a mouse meets it, on a screen of 1366 x 768 (the offscreen
// platform's screen is set to that size): every control that a person works with can be reached.
// For each control the test clicks the tabs of the pages and layers that hold it, outermost first,
// scrolls the window to it, and asks which widget lies under the control's centre. A picture of
// each page is left in the build folder.
#include "doorbench/app/program.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/form/form_description.h"
#include "doorbench/tests/window_fixture.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace doorbench {
namespace {

const QRect kScreen(0, 0, 1366, 768);

// The three spare check boxes "rfu1" to "rfu3", which the form stores below the height of their
// group "初始化选择": nothing uses them, and they are kept where the form has them.
const std::set<std::string> kSpareBoxes = {"CheckBox15", "CheckBox16", "CheckBox24"};

bool PersonUses(ControlType type) {
    switch (type) {
    case ControlType::Edit:
    case ControlType::Memo:
    case ControlType::Button:
    case ControlType::BitBtn:
    case ControlType::CheckBox:
    case ControlType::RadioButton:
    case ControlType::ComboBox:
    case ControlType::ListBox:
    case ControlType::FileListBox:
    case ControlType::ListView: return true;
    default: return false;
    }
}

// The controls of the main form that a person works with: inputs, buttons and lists, and the
// clickable picture. Left out: the controls the form stores hidden themselves (a check box and a
// button that nothing shows, a line buffer, the door pictures) and the three spare check boxes
// kept below their group, which nothing uses. Controls inside hidden containers are not left out.
std::vector<const ControlDescription*> ControlsToReach() {
    std::vector<const ControlDescription*> controls;
    for (const ControlDescription& c : MainFormDescription().controls) {
        const bool used = PersonUses(c.type) || (c.type == ControlType::Image && (c.flags & kClickable));
        if (used && !(c.flags & kHidden) && !kSpareBoxes.count(c.name)) controls.push_back(&c);
    }
    return controls;
}

// The width a control needs to show its whole caption, or the whole text an edit holds, in its
// font; 0 for a control without such a text.
int NeededWidth(const QWidget* w) {
    const QStyle* style = w->style();
    if (qobject_cast<const QLabel*>(w) || qobject_cast<const QCheckBox*>(w) || qobject_cast<const QRadioButton*>(w))
        return w->sizeHint().width();
    if (auto* button = qobject_cast<const QPushButton*>(w))
        return button->fontMetrics().horizontalAdvance(button->text()) + style->pixelMetric(QStyle::PM_ButtonMargin) +
               2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth);
    if (auto* edit = qobject_cast<const QLineEdit*>(w)) {
        // A line edit keeps 2 pixels either side of its text inside its frame, and 1 for the cursor.
        return edit->fontMetrics().horizontalAdvance(edit->text()) + 1 + 2 * 2 +
               2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth);
    }
    return 0;
}

class ReachTest : public WindowTest {
protected:
    // Scrolls the window to `w` and returns the screen point at the centre of `area` (in w's
    // coordinates), after checking that it lies on the screen and inside the window.
    QPoint ScreenPoint(QWidget* w, const QRect& area) {
        QCoreApplication::processEvents();
        // Scrolled as a person scrolls: until the whole area is in view (the scroll area's own
        // ensureWidgetVisible goes by a text's cursor instead).
        const QRect inForm(w->mapTo(forms_.frmMain.get(), area.topLeft()), area.size());
        window().ensureVisible(inForm.center().x(), inForm.center().y(), inForm.width() / 2, inForm.height() / 2);
        QCoreApplication::processEvents();
        const QPoint point = w->mapToGlobal(area.center());
        EXPECT_TRUE(kScreen.contains(point)) << w->objectName().toStdString();
        EXPECT_TRUE(window().viewport()->rect().contains(window().viewport()->mapFromGlobal(point)))
            << w->objectName().toStdString() << " not inside the window's view";
        return point;
    }

    // Clicks tab `index` of `strip` with the mouse after checking that the strip is under it.
    void ClickTab(QTabBar* strip, int index) {
        const QPoint point = ScreenPoint(strip, strip->tabRect(index));
        EXPECT_EQ(QApplication::widgetAt(point), strip) << "tab " << strip->tabText(index).toStdString();
        QTest::mouseClick(strip, Qt::LeftButton, {}, strip->tabRect(index).center());
        EXPECT_EQ(strip->currentIndex(), index) << strip->tabText(index).toStdString();
    }

    // Shows `control` as a person would: the tabs of the pages and layers holding it, outermost first.
    void ShowPagesOf(QWidget* control) {
        std::vector<std::pair<QTabBar*, int>> tabs;
        for (QWidget* w = control; w != forms_.frmMain.get(); w = w->parentWidget()) {
            QWidget* parent = w->parentWidget();
            if (auto* stack = qobject_cast<QStackedWidget*>(parent)) {
                if (auto* pages = qobject_cast<QTabWidget*>(stack->parentWidget()))
                    tabs.emplace_back(pages->tabBar(), pages->indexOf(w));
            }
            for (QTabBar* strip : parent->findChildren<QTabBar*>(Qt::FindDirectChildrenOnly)) {
                const int layer = strip->property("layers").toStringList().indexOf(w->objectName());
                if (layer >= 0) tabs.emplace_back(strip, layer);
            }
        }
        std::reverse(tabs.begin(), tabs.end());
        for (const auto& [strip, index] : tabs) ClickTab(strip, index);
    }

    // Brings the pages holding `control` to the front, outermost first, without the mouse.
    void OpenPagesOf(QWidget* control) {
        for (QWidget* w = control; w != forms_.frmMain.get(); w = w->parentWidget()) {
            if (auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget()))
                if (auto* pages = qobject_cast<QTabWidget*>(stack->parentWidget())) pages->setCurrentWidget(w);
        }
        QCoreApplication::processEvents();
    }

    MainWindowFrame& window() { return *forms_.window; }

    DoorbenchForms forms_;
};

TEST_F(ReachTest, EveryControlOfTheMainWindowIsReachedWithTheMouseOnA1366x768Screen) {
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), kScreen) << "the test's screen";
    forms_ = CreateForms(paths_);
    window().show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(kScreen.contains(window().geometry()))
        << window().geometry().x() << "," << window().geometry().y() << " " << window().width() << "x" << window().height();

    // The memory group appears on the 11th click on the picture at the top left.
    auto* picture = forms_.frmMain->Control("Image3");
    for (int i = 0; i < 11; ++i)
        QTest::mouseClick(picture, Qt::LeftButton, {}, ScreenPoint(picture, picture->rect()) - picture->mapToGlobal(QPoint()));
    EXPECT_TRUE(forms_.frmMain->Control("GroupBox16")->isVisible());

    std::set<std::string> names;
    for (const ControlDescription& c : MainFormDescription().controls) names.insert(c.name);
    for (const ControlDescription* c : ControlsToReach()) {
        SCOPED_TRACE(c->name);
        QWidget* control = forms_.frmMain->Control(c->name);
        ShowPagesOf(control);
        EXPECT_TRUE(control->isVisible());
        // The control of the form under the point (lists and memos take the mouse in their viewport).
        QWidget* found = QApplication::widgetAt(ScreenPoint(control, control->rect()));
        while (found != nullptr && !names.count(found->objectName().toStdString())) found = found->parentWidget();
        EXPECT_EQ(found, control) << "under the centre: " << (found ? found->objectName().toStdString() : "nothing");
    }
}

// Nothing of the main window is cut off on the screen: every control lies wholly inside its parent
// (a group or a page), and every caption, and every text an edit holds after start-up, fits its
// control in the form's font. The device-file line buffer is internal and out of sight. Left out:
// the three spare boxes (see kSpareBoxes), and the captions of controls the form stores hidden.
TEST_F(ReachTest, NoControlIsCutOffAndTheLineBufferIsOutOfSight) {
    WriteWorkFile("sys.cfg", "1\r\nTcp\r\n127.0.0.1\r\n9101\r\n");
    forms_ = CreateForms(paths_);
    window().show();
    QCoreApplication::processEvents();
    ASSERT_EQ(forms_.frmMain->fontInfo().family(), u"WenQuanYi Micro Hei")
        << "the texts are measured in the tool's CJK font, from the package fonts-wqy-microhei";

    EXPECT_EQ(ControlLines(forms_.frmMain->Control("ListBox5")).size(), 4);
    EXPECT_FALSE(forms_.frmMain->Control("ListBox5")->isVisible());

    for (const ControlDescription& c : MainFormDescription().controls) {
        if (c.type == ControlType::TabSheet || kSpareBoxes.count(c.name)) continue;  // a page is its page control's
        SCOPED_TRACE(c.name);
        QWidget* w = forms_.frmMain->Control(c.name);
        OpenPagesOf(w);
        const QWidget* parent = w->parentWidget();
        EXPECT_TRUE(parent->rect().contains(w->geometry()))
            << "at " << w->x() << "," << w->y() << " " << w->width() << "x" << w->height() << " in "
            << parent->objectName().toStdString() << " " << parent->width() << "x" << parent->height();
        if (!(c.flags & kHidden)) {
            EXPECT_LE(NeededWidth(w), w->width()) << "text \"" << ControlText(w).toStdString() << "\" cut";
        }
    }
}

// One picture per page, each page shown as a person leaves it: the page control under the body
// with the page chosen, and the whole window at the start.
TEST_F(ReachTest, PicturesOfThePages) {
    forms_ = CreateForms(paths_);
    window().show();
    QCoreApplication::processEvents();
    const QString folder = QStringLiteral(DOORBENCH_PICTURE_DIR "/");
    EXPECT_TRUE(window().grab().save(folder + "doorbench_window_1366x768.png", "PNG"));

    auto* pages = forms_.frmMain->Control<QTabWidget>("PageControl1");
    std::vector<QWidget*> leaves;
    for (int i = 0; i < pages->count(); ++i) {
        QWidget* page = pages->widget(i);
        const auto inner = page->findChildren<QTabWidget*>(Qt::FindDirectChildrenOnly);
        if (inner.isEmpty()) leaves.push_back(page);
        for (QTabWidget* sub : inner)
            for (int j = 0; j < sub->count(); ++j) leaves.push_back(sub->widget(j));
    }
    EXPECT_EQ(leaves.size(), 4u + 4u + 3u + 8u);
    for (QWidget* leaf : leaves) {
        ShowPagesOf(leaf);
        const QString file = folder + "doorbench_page_" + leaf->objectName() + ".png";
        EXPECT_TRUE(pages->grab().save(file, "PNG")) << file.toStdString();
    }
}

}  // namespace
}  // namespace doorbench
