// The command runner and the command tables against the simulated door controller: the read-clock
// row run by the generic runner, without a window, over TCP, UDP and a serial line (a socat pty
// pair), with the frames and log texts the tool has always had; the same row wired to the main
// window's button; and each of a row's differences from the common exchange.
#include "doorbench/commands/device_command.h"
#include "doorbench/commands/maintenance_commands.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/link/tests/socat_pair.h"
#include "doorbench/tests/window_fixture.h"
#include "doorbench/window/main_window.h"
#include "sim/doorctl/doorctl_sim.h"

#include <QAbstractButton>
#include <QAction>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

#include <memory>
#include <set>

namespace doorbench {
namespace {

constexpr char kPassword[] = "7D2B9E04C6A1F853";  // the controller's, and the form's stored Edit16

const DeviceCommand& Row(std::string_view handler) {
    for (const DeviceCommand& row : MaintenanceCommands())
        if (row.handler == handler) return row;
    throw std::logic_error("no row " + std::string(handler));
}

std::string Hex(std::span<const std::uint8_t> bytes) { return BytesToHex(bytes.data(), bytes.size()); }

// A reply body with the check of its transport: the MAC under the password's key over TCP, else XOR.
std::string WithCheck(const std::string& body_hex, std::string_view mode) {
    if (mode == "Tcp") return body_hex + MyMac(body_hex, formatpwd(kPassword));
    std::uint8_t x = 0;
    for (std::uint8_t b : HexToBytes(body_hex)) x ^= b;
    return body_hex + BytesToHex(&x, 1);
}

// The runner with what it needs and nothing of the window: the main form's controls, a device
// session of its own, and a log that collects its lines.
class RunnerTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        BuildForm(&form_, MainFormDescription());
        ui_ = std::make_unique<MainControls>(&form_);
        link_.SetTcpWaitMs(1000);
        link_.findChild<QTimer*>(QStringLiteral("Timer3"))->setInterval(1000);
        context_ = std::make_unique<CommandContext>(CommandContext{
            link_, *ui_, machine_, [this](const QString& text) { lines_.push_back(text.toStdString()); }});
    }
    void TearDown() override {
        controller_.reset();
        socat_.reset();
        unsetenv("DOORBENCH_COM3");
        WindowTest::TearDown();
    }

    sim::DoorControllerSim& StartController() {
        controller_.reset();
        socat_ = std::make_unique<SocatPair>(root_);
        sim::SimConfig config;
        config.serial_path = socat_->ControllerEnd();
        controller_ = std::make_unique<sim::DoorControllerSim>(config);
        controller_->Lock()->clock.Freeze({2015, 6, 10, 9, 5, 7});
        setenv("DOORBENCH_COM3", socat_->ToolEnd().c_str(), 1);
        return *controller_;
    }

    void Target(const char* mode) {
        DeviceAttribute& t = link_.Fields().target;
        t = {};
        t.Dev_mode = QString::fromLatin1(mode);
        if (t.Dev_mode == u"Usart") {
            t.Dev_ipbps = QStringLiteral("9600");
            t.Dev_port = QStringLiteral("COM3");
        } else {
            t.Dev_ipbps = QStringLiteral("127.0.0.1");
            t.Dev_port = QString::number(t.Dev_mode == u"Tcp" ? controller_->TcpPort() : controller_->UdpPort());
        }
    }

    QWidget form_;
    std::unique_ptr<MainControls> ui_;
    DeviceLink link_;
    std::int32_t machine_ = 258;
    std::vector<std::string> lines_;
    std::unique_ptr<CommandContext> context_;
    std::unique_ptr<SocatPair> socat_;
    std::unique_ptr<sim::DoorControllerSim> controller_;
};

TEST_F(RunnerTest, ReadClockRowOverEachTransportWithTheToolsFramesAndTexts) {
    struct Case {
        const char* mode;
        const char* request;
    };
    // clang-format off
    const Case cases[] = {
        {"Tcp", "A1A2A300080102010201010000EB4A36DA"},
        {"Udp", "A1A2A300080102010201010000A8"},
        {"Usart", "A1A2A300080102010201010000A8"},
    };
    // clang-format on
    const DeviceCommand& read_clock = Row("Button9Click");
    EXPECT_EQ(read_clock.code, 0x0101);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        StartController();
        Target(c.mode);
        lines_.clear();
        RunDeviceCommand(read_clock, *context_);

        const auto log = controller_->Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(BytesToHex(log[0].bytes), c.request);
        EXPECT_TRUE(log[0].check_ok);
        EXPECT_EQ(lines_, std::vector<std::string>{"读时间成功!2015061009050703"});
        // The session keeps the request and the reply where the window's fields show them.
        EXPECT_EQ(link_.Fields().mac_key, formatpwd(kPassword));
        EXPECT_EQ(link_.Fields().send_length, 1);
        EXPECT_EQ(link_.Fields().receive_text, WithCheck("A1A2A3000F010201020101002015061009050703", c.mode));
    }

    // No reply, a refusal, no target: the failure and open-failure texts with their reasons; the
    // next read works.
    StartController().SetKnobs({sim::Fault::NoReply, 1});
    Target("Udp");
    lines_.clear();
    RunDeviceCommand(read_clock, *context_);
    controller_->SetKnobs({sim::Fault::WrongStatus, 1, 0, 0, 0x01});
    RunDeviceCommand(read_clock, *context_);
    link_.Fields().target = {};
    RunDeviceCommand(read_clock, *context_);
    Target("Udp");
    RunDeviceCommand(read_clock, *context_);
    EXPECT_EQ(lines_, (std::vector<std::string>{"读时间失败!(no reply within 1 s)", "读时间失败!(设备拒绝,状态01)",
                                                "打开失败(no device chosen in the device list)",
                                                "读时间成功!2015061009050703"}));
    EXPECT_EQ(controller_->Log().size(), 3u);
}

TEST_F(RunnerTest, OneExchangeGivesTheCheckedReplyOrWhyThereIsNone) {
    StartController();
    for (const char* mode : {"Tcp", "Udp", "Usart"}) {
        SCOPED_TRACE(mode);
        Target(mode);
        link_.Fields().mac_key = formatpwd(kPassword);
        const Bytes read = {0x00};
        ASSERT_EQ(link_.Device_Open(), 0);
        const DeviceReply reply = link_.Exchange(258, 0x0101, read);
        link_.Device_Close();
        EXPECT_EQ(reply.status, DeviceReply::Accepted);
        EXPECT_EQ(Hex(reply.Data()), "2015061009050703");
        EXPECT_EQ(Hex(reply.DataAndCheck()).size(), 16u + 2 * reply.check_size);
        EXPECT_EQ(BytesToHex(reply.frame), link_.Fields().receive_text);

        controller_->SetKnobs({sim::Fault::WrongStatus, 1, 0, 0, 0x01});
        ASSERT_EQ(link_.Device_Open(), 0);
        const DeviceReply refused = link_.Exchange(258, 0x0101, read);
        link_.Device_Close();
        EXPECT_EQ(refused.status, DeviceReply::Refused);
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(refused.frame[11], 0x01);

        controller_->SetKnobs({sim::Fault::NoReply, 1});
        ASSERT_EQ(link_.Device_Open(), 0);
        const DeviceReply none = link_.Exchange(258, 0x0101, read);
        link_.Device_Close();
        EXPECT_EQ(none.status, DeviceReply::None);
        EXPECT_TRUE(none.frame.empty());
        EXPECT_TRUE(none.Data().empty());
    }
    // More request data than the buffers hold is refused before anything is sent.
    EXPECT_THROW(link_.SetRequest(Bytes(1502, 0)), std::invalid_argument);
}

std::optional<Bytes> ReadData(const CommandContext&) { return Bytes{0x00}; }
std::optional<Bytes> NothingToSend(const CommandContext&) { return std::nullopt; }

TEST_F(RunnerTest, EachDifferenceOfARow) {
    const DeviceCommand common{0x0101, "CommonClick", "-", ReadData, nullptr, u"成功", u"失败"};
    auto with = [&common](unsigned differences) {
        DeviceCommand row = common;
        row.differences = differences;
        return row;
    };
    StartController();
    auto sent = [this] { return BytesToHex(controller_->Log().back().bytes); };

    // The key: refreshed from Edit16, or kept as the last command left it.
    Target("Tcp");
    ui_->Edit16->setText(QString::fromLatin1(kPassword));
    link_.Fields().mac_key.clear();
    RunDeviceCommand(common, *context_);
    EXPECT_EQ(link_.Fields().mac_key, formatpwd(kPassword));
    ui_->Edit16->setText(QStringLiteral("another"));
    RunDeviceCommand(with(kKeepKey), *context_);
    EXPECT_EQ(link_.Fields().mac_key, formatpwd(kPassword));
    RunDeviceCommand(common, *context_);  // the MAC under the wrong key: the controller stays silent
    EXPECT_EQ(lines_, (std::vector<std::string>{"成功", "成功", "失败(no reply within 1 s)"}));
    EXPECT_FALSE(controller_->Log().back().check_ok);
    ui_->Edit16->setText(QString::fromLatin1(kPassword));

    // The machine number: g_ReaderNo, or 1 from now on.
    Target("Udp");
    RunDeviceCommand(common, *context_);
    EXPECT_EQ(sent().substr(10, 8), "01020102");
    RunDeviceCommand(with(kMachineOne), *context_);
    EXPECT_EQ(sent().substr(10, 8), "00010001");
    EXPECT_EQ(machine_, 1);
    RunDeviceCommand(common, *context_);
    EXPECT_EQ(sent().substr(10, 8), "00010001");

    // Texts into Memo5 as they are, without counter and time, and not through the log.
    lines_.clear();
    ui_->Memo5->clear();
    RunDeviceCommand(with(kPlainLog), *context_);
    controller_->SetKnobs({sim::Fault::NoReply, 1});
    RunDeviceCommand(with(kPlainLog), *context_);
    EXPECT_EQ(ControlLines(ui_->Memo5), (QStringList{QStringLiteral("成功"), QStringLiteral("失败(no reply within 1 s)")}));
    EXPECT_TRUE(lines_.empty());

    // An open failure in a box instead of the log; nothing is sent.
    const std::size_t before = controller_->Log().size();
    link_.Fields().target = {};
    RunDeviceCommand(with(kOpenFailureBox), *context_);
    EXPECT_EQ(boxes_->Texts(), std::vector<std::string>{"打开失败(no device chosen in the device list)"});
    EXPECT_TRUE(lines_.empty());

    // A request builder with nothing to send: nothing is opened, sent or said.
    Target("Udp");
    DeviceCommand quiet = common;
    quiet.request = NothingToSend;
    RunDeviceCommand(quiet, *context_);
    EXPECT_EQ(controller_->Log().size(), before);
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(boxes_->Texts().size(), 1u);
}

TEST_F(RunnerTest, EveryRowHasItsControlAndItsOwnHandlerName) {
    TfrmMain window(paths_);
    std::set<std::string_view> handlers;
    for (const DeviceCommand& row : MaintenanceCommands()) {
        SCOPED_TRACE(row.handler);
        EXPECT_TRUE(handlers.insert(row.handler).second);
        QObject* control = window.findChild<QObject*>(QString::fromLatin1(row.control));
        EXPECT_TRUE(qobject_cast<QAbstractButton*>(control) != nullptr || qobject_cast<QAction*>(control) != nullptr);
        EXPECT_NE(row.request, nullptr);
        EXPECT_FALSE(QString::fromUtf16(row.success).isEmpty());
        EXPECT_FALSE(QString::fromUtf16(row.failure).isEmpty());
    }
}

// The row wired to the window's button: the request under the window's machine number and the
// password typed in Edit16, and the main log's line with its counter and time, as before.
TEST_F(RunnerTest, ReadClockButtonOfTheWindowRunsTheRow) {
    StartController();
    TfrmMain window(paths_);
    window.Link().SetTcpWaitMs(1000);
    window.g_ReaderNo = 258;
    window.DeviceSelect = {QStringLiteral("258"),
                           QStringLiteral("Tcp"),
                           QStringLiteral("127.0.0.1"),
                           QString::number(controller_->TcpPort()),
                           {}};
    window.Ui().Memo5->clear();
    window.g_iCounterForTishi = 0;
    window.Control<QAbstractButton>("Button9")->click();
    EXPECT_EQ(BytesToHex(controller_->Log().at(0).bytes), "A1A2A300080102010201010000EB4A36DA");
    EXPECT_EQ(window.Ui().Memo5->toPlainText().toStdString(), "0 2015-03-05 09:04:07::读时间成功!2015061009050703");
    EXPECT_EQ(window.g_commPwd, formatpwd(kPassword));
    EXPECT_EQ(window.g_CommSndLen, 1);
    EXPECT_EQ(window.g_CommSndBuffer[0], 0x00);
    EXPECT_EQ(window.g_CommSndStr, "A1A2A300080102010201010000");
}

}  // namespace
}  // namespace doorbench
