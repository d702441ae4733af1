// The Ethernet module search and set-up of the main window (offscreen) through the module library,
// against simulated modules. It runs inside a network namespace of its own holding only loopback,
// so that the fixed ports of the set-up (3000 for the modules, 3001 for the tool) are free; the
// broadcasts go to 127.255.255.255, as the library's own tests send them.
#include "doorbench/form/form_builder.h"
#include "doorbench/tests/window_fixture.h"
#include "doorbench/window/main_window.h"
#include "doorbench/window/other_forms.h"
#include "sim/ethmodule/ethmodule_sim.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace doorbench {
namespace {

constexpr std::uint16_t kModulePort = 3000;
constexpr char kTextA[] =
    "1,0102030405060708090A0B0C,3000,192.168.1.20,00-1A-2B-3C-4D-5E,255.255.255.0,192.168.1.1,4001,192.168.1.5,1,30,115200,N,0";

sim::ModuleConfig ModuleA() {
    sim::ModuleConfig a;  // the simulator's default parameters: kTextA
    a.net.id = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    return a;
}

sim::ModuleConfig ModuleB() {
    sim::ModuleConfig b;
    b.net.id = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};
    b.net.ip_port = 5000;
    b.net.ip = {10, 0, 0, 7};
    b.password = "abc";
    return b;
}

double CpuSecondsOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class ModuleSearchTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        if (std::getenv("LANSCOUT_IN_PRIVATE_NETNS") == nullptr) GTEST_SKIP() << "runs only in a namespace of its own";
        setenv("LANSCOUT_BROADCAST_ADDR", "127.255.255.255", 1);
        setenv("LANSCOUT_LOCAL_IP", "127.0.0.1", 1);
        modules_ = std::make_unique<sim::EthModuleSim>(kModulePort);
        modules_->AddModule(ModuleA());
        modules_->AddModule(ModuleB());
        window_ = std::make_unique<TfrmMain>(paths_);
        dialog_ = std::make_unique<TForm2>();
        window_->Form2 = dialog_.get();
        SetControlText(Ui().Edit19, QString::number(kModulePort));
        SetControlText(Ui().Edit20, QStringLiteral("1"));
    }
    void TearDown() override {
        window_.reset();
        dialog_.reset();
        modules_.reset();
        WindowTest::TearDown();
    }

    const MainControls& Ui() { return window_->Ui(); }
    void Click(const char* control) { ClickControl(window_.get(), control); }
    // The rows of the module list: caption, then the 14 texts joined by ",".
    std::vector<std::pair<std::string, std::string>> Rows() {
        std::vector<std::pair<std::string, std::string>> rows;
        QTreeWidget* list = Ui().ListView1;
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            QStringList texts;
            for (int c = 0; c < 14; ++c) texts << RowSubItem(list->topLevelItem(i), c);
            rows.emplace_back(RowCaption(list->topLevelItem(i)).toStdString(), texts.join(u',').toStdString());
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    void Select(const QString& caption) {
        QTreeWidget* list = Ui().ListView1;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (RowCaption(list->topLevelItem(i)) == caption) {
                list->setCurrentItem(list->topLevelItem(i));
                return;
            }
        ADD_FAILURE() << "no row " << caption.toStdString();
    }
    // Opens the module dialog with N7; `fill` sets its edits, then "修改" (or "取消") closes it.
    void ModifyWith(const std::function<void(TForm2&)>& fill, bool change = true) {
        QTimer::singleShot(0, dialog_.get(), [this, fill, change] {
            fill(*dialog_);
            qobject_cast<QAbstractButton*>(FindControl(dialog_.get(), change ? "Button1" : "Button2"))->click();
        });
        Click("N7");
    }
    static void Pause(int ms) {
        QEventLoop wait;
        QTimer::singleShot(ms, &wait, &QEventLoop::quit);
        wait.exec();
    }
    std::size_t ModifyRequests() {
        std::size_t n = 0;
        for (const sim::Datagram& d : modules_->Log())
            if (d.bytes.size() > 23 && d.bytes[23] == 0x10) ++n;  // the command byte of a module request
        return n;
    }

    std::unique_ptr<sim::EthModuleSim> modules_;
    std::unique_ptr<TForm2> dialog_;
    std::unique_ptr<TfrmMain> window_;
};

TEST_F(ModuleSearchTest, SearchListsTheModulesAndAChangeShowsInTheNextSearch) {
    const double cpu = CpuSecondsOfThisThread();
    Click("Button3");
    // The search polls for its whole time without keeping a core busy.
    EXPECT_LT(CpuSecondsOfThisThread() - cpu, 0.5);
    EXPECT_TRUE(Ui().Button3->isEnabled());
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "10.0.0.7[5000]");
    EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"192.168.1.20[3000]", kTextA}));
    // No column cuts what it holds.
    QTreeWidget* list = Ui().ListView1;
    for (int column = 0; column < list->columnCount(); ++column)
        for (int row = 0; row < list->topLevelItemCount(); ++row)
            EXPECT_GT(list->columnWidth(column),
                      list->fontMetrics().horizontalAdvance(list->topLevelItem(row)->text(column)))
                << column << " " << list->topLevelItem(row)->text(column).toStdString();
    const auto log = modules_->Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].to, "127.255.255.255");
    EXPECT_EQ(log[0].from_port, kModulePort + 1);

    // The pick: the module becomes the TCP target, machine 1, and its serial the device number.
    Select(QStringLiteral("192.168.1.20[3000]"));
    TfrmMain& w = *window_;
    w.ListView1Click();
    EXPECT_EQ(w.DeviceSelect.Dev_mode.toStdString(), "Tcp");
    EXPECT_EQ(w.DeviceSelect.Dev_ipbps.toStdString(), "192.168.1.20");
    EXPECT_EQ(w.DeviceSelect.Dev_port.toStdString(), "3000");
    EXPECT_EQ(w.g_ReaderNo, 1);
    EXPECT_EQ(Ui().Edit12->text().toStdString(), "02030405060708090A0B0C");
    EXPECT_EQ(Ui().Edit107->text().toStdString(), "192.168.1.5");
    EXPECT_EQ(Ui().Edit108->text().toStdString(), "4001");
    EXPECT_EQ(w.MySelect.SerialNo.toStdString(), "0102030405060708090A0B0C");

    // A new address through the dialog, with the maintenance password as the module password.
    ModifyWith([](TForm2& d) { SetControlText(FindControl(&d, "EditIP4"), QStringLiteral("192.168.1.77")); });
    EXPECT_EQ(boxes_->Texts().back(), "设置设备的IP属性成功！");
    EXPECT_EQ(modules_->Params(0).ip, (sim::Ip4{192, 168, 1, 77}));

    SetChecked(Ui().CheckBox1, true);
    Click("Button3");
    const auto again = Rows();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].first, "192.168.1.77[3000]");
}

TEST_F(ModuleSearchTest, ModifyRefusedOrCancelled) {
    Click("Button3");
    // With nothing picked and no row selected, "修改" does nothing (no dialog).
    Ui().ListView1->clearSelection();
    Ui().ListView1->setCurrentItem(nullptr);
    bool dialog_shown = false;
    QTimer::singleShot(300, dialog_.get(), [this, &dialog_shown] {
        dialog_shown = dialog_->isVisible();
        dialog_->close();
    });
    Click("N7");
    Pause(400);
    EXPECT_FALSE(dialog_shown);

    // A double click on a row opens the dialog too; "取消" sends nothing.
    Select(QStringLiteral("10.0.0.7[5000]"));
    bool shown = false;
    QTimer::singleShot(0, dialog_.get(), [this, &shown] {
        shown = dialog_->isVisible();
        EXPECT_EQ(ControlText(FindControl(dialog_.get(), "EditIP2")).toStdString(), "A1A2A3A4A5A6A7A8A9AAABAC");
        EXPECT_FALSE(FindControl(dialog_.get(), "EditIP2")->isEnabled());
        qobject_cast<QAbstractButton*>(FindControl(dialog_.get(), "Button2"))->click();
    });
    QWidget* rows = Ui().ListView1->viewport();
    QMouseEvent twice(QEvent::MouseButtonDblClick, QPointF(5, 5), rows->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(rows, &twice);
    EXPECT_TRUE(shown);
    EXPECT_EQ(ModifyRequests(), 0u);

    // The help window shows, not modal.
    TForm3 help;
    window_->Form3 = &help;
    Click("Button26");
    EXPECT_TRUE(help.isVisible());
    help.close();

    // Module B's password is not the maintenance password.
    const std::size_t boxes = boxes_->Texts().size();
    ModifyWith([](TForm2&) {});
    EXPECT_EQ(boxes_->Texts().back(), "设置设备的IP属性失败！");
    EXPECT_EQ(ModifyRequests(), 1u);
    SetControlText(Ui().Edit16, QStringLiteral("abc"));
    ModifyWith([](TForm2& d) { SetControlText(FindControl(&d, "EditIP3"), QStringLiteral("5001")); });
    EXPECT_EQ(boxes_->Texts().back(), "设置设备的IP属性成功！");
    EXPECT_EQ(modules_->Params(1).ip_port, 5001);

    // A parameter text longer than the library's buffer is refused before it is sent.
    ModifyWith([](TForm2& d) { SetControlText(FindControl(&d, "EditIP14"), QString(120, u'9')); });
    EXPECT_EQ(boxes_->Texts().back().substr(0, std::string("参数过长").size()), "参数过长");
    EXPECT_EQ(ModifyRequests(), 2u);
    EXPECT_EQ(boxes_->Texts().size(), boxes + 3);
}

TEST_F(ModuleSearchTest, SearchFailuresAndTheListMenu) {
    // The tool's port is taken: the slot does not open.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kModulePort + 1);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Click("Button3");
    close(holder);
    EXPECT_EQ(boxes_->Texts().back(), "打开端口失败UDP255.255.255.255,3000,3001");
    EXPECT_TRUE(Ui().Button3->isEnabled());

    // A search time that is not a number: the error box, the slot closed, the button enabled; the
    // next search works.
    SetControlText(Ui().Edit20, QStringLiteral("x"));
    Click("Button3");
    EXPECT_EQ(boxes_->Texts().back(), "'x' is not a valid integer value");
    EXPECT_TRUE(Ui().Button3->isEnabled());
    // The answers to a search that has ended are not the next search's.
    const auto settle = [this](std::size_t requests) {
        EXPECT_TRUE(modules_->WaitForLog(requests, 1000));
        Pause(200);
    };
    settle(1);
    // A negative time ends at once, but the request has gone out.
    SetControlText(Ui().Edit20, QStringLiteral("-1"));
    Click("Button3");
    settle(2);
    EXPECT_TRUE(Rows().empty());

    // A search time above 300 s is refused with a box, before anything is sent.
    SetControlText(Ui().Edit20, QStringLiteral("301"));
    Click("Button3");
    EXPECT_EQ(boxes_->Texts().back(), "搜索时间不能超过300秒");
    Pause(200);
    EXPECT_EQ(modules_->Log().size(), 2u);
    EXPECT_TRUE(Ui().Button3->isEnabled());

    // A module that answers twice is listed twice.
    sim::Knobs twice;
    twice.fault = sim::ReplyFault::Twice;
    modules_->SetKnobs(0, twice);
    SetControlText(Ui().Edit20, QStringLiteral("1"));
    Click("Button3");
    EXPECT_EQ(Rows().size(), 3u);

    // The popup menu: delete the selected rows, empty the list.
    Select(QStringLiteral("10.0.0.7[5000]"));
    Click("N3");
    EXPECT_EQ(Rows().size(), 2u);
    Click("N4");
    EXPECT_TRUE(Rows().empty());
}

// Closing the window (as SIGTERM does) ends a search at once instead of after its time.
TEST_F(ModuleSearchTest, ClosingTheWindowEndsASearch) {
    SetControlText(Ui().Edit20, QStringLiteral("300"));
    QTimer::singleShot(300, window_.get(), [this] { window_->close(); });
    QElapsedTimer t;
    t.start();
    Click("Button3");
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_FALSE(window_->isVisible());
}

TEST(GetNetFormat, SplitsFieldsAndLeavesTheRestToTheLast) {
    const TIPAttribute full = GetNetFormat(QString::fromLatin1(kTextA));
    EXPECT_EQ(full.SerialNo.toStdString(), "0102030405060708090A0B0C");
    EXPECT_EQ(full.c_comcrc.toStdString(), "N");
    EXPECT_EQ(full.c_rfu.toStdString(), "0");
    const TIPAttribute short_text = GetNetFormat(QStringLiteral("1,ABC"));
    EXPECT_EQ(short_text.ver.toStdString(), "1");
    EXPECT_TRUE(short_text.SerialNo.isEmpty());
    EXPECT_TRUE(short_text.c_comcrc.isEmpty());
    EXPECT_EQ(short_text.c_rfu.toStdString(), "ABC");
    EXPECT_EQ(GetNetFormat(QStringLiteral("a,b,c,d,e,f,g,h,i,j,k,l,m,n,o")).c_rfu.toStdString(), "n,o");
}

}  // namespace
}  // namespace doorbench
