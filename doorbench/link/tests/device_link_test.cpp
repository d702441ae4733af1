// The device link of the main window against the simulated door controller: the read-clock command
// over TCP, UDP and a serial line (a socat pty pair) with its exact frames, the reply waits with their
// real limits and with short ones, every way a reply can go wrong, and the open and send failures.
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/link/device_link.h"
#include "doorbench/link/tests/socat_pair.h"
#include "doorbench/tests/window_fixture.h"
#include "doorbench/window/main_window.h"
#include "sim/doorctl/doorctl_sim.h"
#include <gmock/gmock.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTimer>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace doorbench {
namespace {

constexpr int kShortWaitMs = 1000;

std::string WithCheck(const std::string& body_hex, const char* mode) {
    if (std::string_view(mode) == "Tcp") return body_hex + MyMac(body_hex, formatpwd("7D2B9E04C6A1F853"));
    std::uint8_t x = 0;
    for (std::uint8_t b : HexToBytes(body_hex)) x ^= b;
    return body_hex + BytesToHex(&x, 1);
}

class DeviceLinkTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        window_ = std::make_unique<TfrmMain>(paths_);
        UseWaits(kShortWaitMs, kShortWaitMs);
        window_->g_ReaderNo = 258;
    }
    void TearDown() override {
        window_.reset();
        controller_.reset();
        socat_.reset();
        unsetenv("DOORBENCH_COM3");
        WindowTest::TearDown();
    }

    void UseWaits(int tcp_ms, int pumped_ms) {
        window_->Link().SetTcpWaitMs(tcp_ms);
        window_->Timer("Timer3")->setInterval(pumped_ms);
    }

    // A fresh controller with its serial line, its clock standing at 2015-06-10 09:05:07.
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
        DeviceAttribute& t = window_->DeviceSelect;
        t.Dev_mode = QString::fromLatin1(mode);
        if (t.Dev_mode == u"Usart") {
            t.Dev_ipbps = QStringLiteral("9600");
            t.Dev_port = QStringLiteral("COM3");
        } else {
            t.Dev_ipbps = QStringLiteral("127.0.0.1");
            t.Dev_port = QString::number(t.Dev_mode == u"Tcp" ? controller_->TcpPort() : controller_->UdpPort());
        }
    }

    void ClickReadClock() { window_->Control<QAbstractButton>("Button9")->click(); }

    int LogLineCount() const { return ControlLines(window_->Control("Memo5")).size(); }

    std::string LastLogLine() const {
        const QStringList lines = window_->Control<QPlainTextEdit>("Memo5")->toPlainText().split(u'\n');
        const QString last = lines.back();
        return last.mid(last.indexOf(QStringLiteral("::")) + 2).toStdString();
    }

    std::unique_ptr<TfrmMain> window_;
    std::unique_ptr<SocatPair> socat_;
    std::unique_ptr<sim::DoorControllerSim> controller_;
};

TEST_F(DeviceLinkTest, ReadClockOverEachTransportWithTheExactFrames) {
    struct Case {
        const char* mode;
        std::int32_t machine;
        sim::CivilTime clock;
        const char* request;
        const char* reply_body;  // the reply without its check
    };
    // clang-format off
    const Case cases[] = {
        {"Tcp", 258, {2015, 6, 10, 9, 5, 7}, "A1A2A300080102010201010000EB4A36DA", "A1A2A3000F01020102010100" "2015061009050703"},
        {"Udp", 258, {2015, 6, 10, 9, 5, 7}, "A1A2A300080102010201010000A8", "A1A2A3000F01020102010100" "2015061009050703"},
        {"Usart", 258, {2015, 6, 10, 9, 5, 7}, "A1A2A300080102010201010000A8", "A1A2A3000F01020102010100" "2015061009050703"},
        // Bytes 11h and 13h (XON and XOFF) in both directions of the serial line.
        {"Usart", 0x1113, {2011, 11, 13, 13, 11, 11}, "A1A2A300081113111301010000A8",
         "A1A2A3000F11131113010100" "2011111313111100"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.request);
        StartController().Lock()->clock.Freeze(c.clock);
        Target(c.mode);
        window_->g_ReaderNo = c.machine;
        ClickReadClock();

        const auto log = controller_->Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(BytesToHex(log[0].bytes), c.request);
        EXPECT_TRUE(log[0].check_ok);
        const std::string reply = WithCheck(c.reply_body, c.mode);
        EXPECT_EQ(window_->g_CommRecvStr, reply);
        EXPECT_EQ(window_->g_CommRecvLen, static_cast<std::int32_t>(reply.size() / 2));
        EXPECT_EQ(LastLogLine(), "读时间成功!" + std::string(c.reply_body).substr(24));
        if (std::string_view(c.mode) == "Tcp") {
            EXPECT_EQ(window_->g_CommSndStr, std::string(c.request).substr(0, 26));
        }
    }
}

class RepliesThatGoWrong : public DeviceLinkTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RepliesThatGoWrong, OnlyAWholeCheckedAcceptedReplyCounts) {
    const char* mode = GetParam();
    using sim::Fault;
    struct Case {
        const char* what;
        sim::Knobs knobs;
        bool succeeds;
    };
    // clang-format off
    const Case cases[] = {
        {"a good reply", {}, true},
        {"no reply", {Fault::NoReply}, false},
        {"close without reply", {Fault::CloseWithoutReply}, false},
        {"a reply in two pieces", {Fault::Pieces, -1, 0, 150}, true},
        {"a reply after the wait", {Fault::Late, -1, kShortWaitMs + 800}, false},
        {"a wrong MAC or XOR byte", {Fault::WrongCheck}, false},
        {"the device refuses", {Fault::WrongStatus, -1, 0, 0, 0x01}, false},
        {"bytes before the reply", {Fault::None, -1, 0, 0, 0, true}, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartController().SetKnobs(c.knobs);
        Target(mode);
        ClickReadClock();
        const bool refused = c.knobs.fault == Fault::WrongStatus;
        // A failure without a refusal gives the link's reason: the wait ran out, or the
        // controller closed the connection.
        const std::string line = LastLogLine();
        if (c.succeeds || refused)
            EXPECT_EQ(line, c.succeeds ? "读时间成功!2015061009050703" : "读时间失败!(设备拒绝,状态01)");
        else
            EXPECT_THAT(line, ::testing::MatchesRegex("读时间失败!\\((no reply within 1 s|127\\.0\\.0\\.1:[0-9]+: "
                                                      "The remote host closed the connection)\\)"));
        if (c.knobs.fault == Fault::WrongStatus) {
            // The refusal is kept for whoever wants to show it.
            EXPECT_EQ(window_->g_CommRecvStr.substr(0, 24),
                      "A1A2A3000F010201020101"
                      "01");
        }
        // The link is closed after every command: the next one works.
        controller_->SetKnobs({});
        ClickReadClock();
        EXPECT_EQ(LastLogLine(), "读时间成功!2015061009050703");
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, RepliesThatGoWrong, ::testing::Values("Tcp", "Udp", "Usart"));

TEST_F(DeviceLinkTest, RealWaitLimitsEndInTheFailureText) {
    StartController().SetKnobs({sim::Fault::NoReply});
    UseWaits(3000, 4000);
    int ticks = 0;
    QObject::connect(window_->Timer("Timer4"), &QTimer::timeout, [&ticks] { ++ticks; });
    QElapsedTimer clock;

    // TCP: one blocking wait of 3 s; the window's timers do not run meanwhile.
    Target("Tcp");
    clock.start();
    ClickReadClock();
    EXPECT_GE(clock.elapsed(), 2900);
    EXPECT_LT(clock.elapsed(), 3900);
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(LastLogLine(), "读时间失败!(no reply within 3 s)");

    // A device that closes without answering ends the TCP wait at once.
    controller_->SetKnobs({sim::Fault::CloseWithoutReply});
    clock.start();
    ClickReadClock();
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_THAT(LastLogLine(),
                ::testing::MatchesRegex("读时间失败!\\(127\\.0\\.0\\.1:[0-9]+: The remote host closed the connection\\)"));

    // UDP: 4 s during which the clock label keeps ticking.
    controller_->SetKnobs({sim::Fault::NoReply});
    Target("Udp");
    SetControlText(window_->Control("Label13"), QString());
    clock.start();
    ClickReadClock();
    EXPECT_GE(clock.elapsed(), 3900);
    EXPECT_LT(clock.elapsed(), 5500);
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(ControlText(window_->Control("Label13")).toStdString(), "2015-03-05 09:04:07");
    EXPECT_EQ(LastLogLine(), "读时间失败!(no reply within 4 s)");
    EXPECT_FALSE(window_->Timer("Timer3")->isActive());
}

TEST_F(DeviceLinkTest, SerialWaitKeepsTheClockTicking) {
    StartController().SetKnobs({sim::Fault::NoReply});
    UseWaits(kShortWaitMs, 1500);
    int ticks = 0;
    QObject::connect(window_->Timer("Timer4"), &QTimer::timeout, [&ticks] { ++ticks; });
    Target("Usart");
    ClickReadClock();
    EXPECT_GE(ticks, 1);
    EXPECT_EQ(LastLogLine(), "读时间失败!(no reply within 1500 ms)");
}

// Queues a left click on `widget` the way the platform queues a user's click: the window gets it
// when its event loop next takes user input, not at once.
void QueueUserClick(QWidget* widget) {
    QWidget* top = widget->window();
    const QPointF local = widget->mapTo(top, QPointF(widget->rect().center()));
    const QPointF global = top->mapToGlobal(local);
    using Queue = QWindowSystemInterface;
    Queue::handleMouseEvent<Queue::AsynchronousDelivery>(top->windowHandle(), local, global, Qt::LeftButton,
                                                         Qt::LeftButton, QEvent::MouseButtonPress);
    Queue::handleMouseEvent<Queue::AsynchronousDelivery>(top->windowHandle(), local, global, Qt::NoButton,
                                                         Qt::LeftButton, QEvent::MouseButtonRelease);
}

TEST_F(DeviceLinkTest, AClickDuringAWaitRunsItsCommandAfterTheWait) {
    window_->show();
    QElapsedTimer shown;
    shown.start();
    while (!window_->windowHandle()->isExposed() && shown.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(window_->windowHandle()->isExposed());
    for (const char* mode : {"Udp", "Usart"}) {
        SCOPED_TRACE(mode);
        StartController().SetKnobs({sim::Fault::NoReply, 1});
        Target(mode);
        const int lines = LogLineCount();
        // The user clicks "读" again while the first read waits for its reply.
        QTimer::singleShot(200, window_.get(), [this] { QueueUserClick(window_->Control<QWidget>("Button9")); });
        ClickReadClock();
        // The wait ran to its end with the click held: one request went out, one failure was logged.
        EXPECT_EQ(controller_->Log().size(), 1u);
        EXPECT_EQ(LogLineCount(), lines + 1);
        EXPECT_EQ(LastLogLine(), "读时间失败!(no reply within 1 s)");
        // Back in the event loop the held click reads the clock.
        QElapsedTimer waited;
        waited.start();
        while (LogLineCount() < lines + 2 && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(controller_->Log().size(), 2u);
        EXPECT_EQ(LogLineCount(), lines + 2);
        EXPECT_EQ(LastLogLine(), "读时间成功!2015061009050703");
    }
    window_->hide();
}

// Holds the tool's end of the serial line open without reading it, to see what waits there while
// the tool has the port closed: socat passes bytes on in its own time, after the controller wrote them.
class ToolEndWatch {
public:
    explicit ToolEndWatch(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~ToolEndWatch() {
        if (fd_ >= 0) close(fd_);
    }
    ToolEndWatch(const ToolEndWatch&) = delete;
    ToolEndWatch& operator=(const ToolEndWatch&) = delete;

    // Whether `count` bytes wait unread at the tool's end within the time.
    bool WaitForUnread(int count, int timeout_ms) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int unread = 0;
            if (fd_ < 0 || ioctl(fd_, TIOCINQ, &unread) != 0) return false;
            if (unread >= count) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    int fd_;
};

TEST_F(DeviceLinkTest, ALateReplyIsNotTheNextCommandsReply) {
    for (const char* mode : {"Tcp", "Udp", "Usart"}) {
        SCOPED_TRACE(mode);
        StartController().SetKnobs({sim::Fault::Late, 1, kShortWaitMs + 500});
        Target(mode);
        const bool serial = std::string_view(mode) == "Usart";
        std::unique_ptr<ToolEndWatch> tool_end;
        if (serial) tool_end = std::make_unique<ToolEndWatch>(socat_->ToolEnd());
        ClickReadClock();
        EXPECT_EQ(LastLogLine(), "读时间失败!(no reply within 1 s)");
        // The late reply goes out while the link is closed (over TCP it goes with its connection);
        // then the clock moves on. Over the serial line it waits at the tool's end when the port
        // opens again.
        if (std::string_view(mode) != "Tcp") {
            ASSERT_TRUE(controller_->WaitForWrites(1, 10000));
        }
        if (serial) {
            const auto late = WithCheck(
                "A1A2A3000F01020102010100"
                "2015061009050703",
                mode);
            ASSERT_TRUE(tool_end->WaitForUnread(static_cast<int>(late.size() / 2), 10000));
        }
        controller_->Lock()->clock.Freeze({2016, 1, 2, 3, 4, 5});
        ClickReadClock();
        EXPECT_EQ(LastLogLine(), "读时间成功!2016010203040506");
    }
}

// A controller that is gone: the open failure names the address and the system's reason.
TEST_F(DeviceLinkTest, AControllerThatIsGoneGivesTheReasonAfterTheFailureText) {
    StartController();
    Target("Tcp");
    const std::string address = "127.0.0.1:" + std::to_string(controller_->TcpPort());
    controller_.reset();
    ClickReadClock();
    EXPECT_EQ(LastLogLine(), "打开失败(" + address + ": Connection refused)");

    setenv("DOORBENCH_COM3", (root_ + "/no-such-port").c_str(), 1);
    window_->DeviceSelect = {};
    Target("Usart");
    ClickReadClock();
    EXPECT_EQ(LastLogLine(), "打开失败(" + root_ + "/no-such-port 9600 bps: No such file or directory)");
}

TEST_F(DeviceLinkTest, WithoutATargetNothingIsSent) {
    StartController();
    for (const char* mode : {"", "tcp", "UDP", "Serial"}) {
        window_->DeviceSelect = {};
        window_->DeviceSelect.Dev_mode = QString::fromLatin1(mode);
        ClickReadClock();
        EXPECT_EQ(LastLogLine(), *mode == '\0' ? std::string("打开失败(no device chosen in the device list)")
                                                : "打开失败(the device's link \"" + std::string(mode) +
                                                      "\" is none of Tcp, Udp, Usart)")
            << mode;
        EXPECT_EQ(window_->Device_Send(1, 0x0101), 1) << mode;
        EXPECT_EQ(window_->Device_Recv(), 1) << mode;
        EXPECT_EQ(window_->Device_Close(), 1) << mode;
    }
    EXPECT_TRUE(controller_->Log().empty());
}

TEST_F(DeviceLinkTest, OpenFailures) {
    StartController();
    // A port nobody listens on.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString unused = QString::number(closed.serverPort());
    closed.close();
    struct Case {
        const char* mode;
        QString ipbps;
        QString port;
    };
    // clang-format off
    const Case cases[] = {
        {"Tcp", QString(), QStringLiteral("4001")},
        {"Tcp", QStringLiteral("127.0.0.1"), QStringLiteral("abc")},
        {"Tcp", QStringLiteral("127.0.0.1"), QStringLiteral("70000")},
        {"Tcp", QStringLiteral("127.0.0.1"), unused},
        {"Usart", QStringLiteral("abc"), QStringLiteral("COM3")},
        {"Usart", QStringLiteral("9600"), QStringLiteral("/nonexistent/tty")},
    };
    // clang-format on
    for (const Case& c : cases) {
        window_->DeviceSelect = {QStringLiteral("1"), QString::fromLatin1(c.mode), c.ipbps, c.port, {}};
        EXPECT_EQ(window_->Device_Open(), 1) << c.mode << " " << c.ipbps.toStdString() << " " << c.port.toStdString();
    }
    // An ordinary open, after the failed ones.
    Target("Tcp");
    EXPECT_EQ(window_->Device_Open(), 0);
    EXPECT_EQ(window_->Device_Close(), 0);
}

TEST_F(DeviceLinkTest, RequestsThatCannotBeSentSendNothing) {
    StartController();
    window_->g_commPwd = formatpwd("7D2B9E04C6A1F853");
    struct Case {
        const char* mode;
        std::int32_t length;
    };
    for (const Case& c : {Case{"Tcp", 484}, Case{"Udp", 1489}, Case{"Usart", 1489}, Case{"Udp", -1}}) {
        Target(c.mode);
        ASSERT_EQ(window_->Device_Open(), 0);
        window_->g_CommSndLen = c.length;
        EXPECT_THROW(window_->Device_Send(1, 0x0302), std::invalid_argument) << c.mode << " " << c.length;
        window_->Device_Close();
    }
    // A UDP port that is not a number raises the conversion error.
    Target("Udp");
    window_->DeviceSelect.Dev_port = QStringLiteral("30x");
    window_->g_CommSndLen = 1;
    ASSERT_EQ(window_->Device_Open(), 0);
    EXPECT_THROW(window_->Device_Send(1, 0x0101), ConvertError);
    window_->Device_Close();
    // An empty maintenance key over TCP: no MAC can be made.
    Target("Tcp");
    window_->g_commPwd.clear();
    ASSERT_EQ(window_->Device_Open(), 0);
    EXPECT_THROW(window_->Device_Send(1, 0x0101), std::invalid_argument);
    window_->Device_Close();
    // The controller has seen only the one good request that follows.
    Target("Udp");
    window_->g_CommSndBuffer[0] = 0x00;
    ASSERT_EQ(window_->Device_Open(), 0);
    EXPECT_EQ(window_->Device_Command(1, 0x0101), 0);
    window_->Device_Close();
    EXPECT_EQ(controller_->Log().size(), 1u);
}

TEST_F(DeviceLinkTest, ReceiveBufferTakesAtMost1024BytesOfADatagram) {
    window_->g_CommRecvLen = 0;
    window_->Link().IdUDPServer1UDPRead(QByteArray(2000, 'x'));
    EXPECT_EQ(window_->g_CommRecvLen, 1024);
    // Serial deliveries are joined; the newest bytes are kept when the buffer is full.
    window_->g_CommRecvLen = 0;
    window_->Link().Comm1ReceiveData("ab", 2);
    window_->Link().Comm1ReceiveData("cd", 2);
    EXPECT_EQ(window_->g_CommRecvLen, 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window_->g_CommRecvbuf.data()), 4), "abcd");
    const std::string many(1600, 'z');
    window_->Link().Comm1ReceiveData(many.data(), static_cast<int>(many.size()));
    EXPECT_EQ(window_->g_CommRecvLen, 1501);
}

}  // namespace
}  // namespace doorbench
