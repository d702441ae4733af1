// The platform server of the window (real widgets offscreen) against simulated controllers on
// loopback: every request with its exact reply bytes, the logs and lists with their limits, the
// queue acknowledgement, every fault mode, settings that do not convert, listening failures,
// closing the window with connections open, and 8 controllers x 200 heartbeats in parallel.
#include "doorbench/app/program.h"
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/tests/window_fixture.h"
#include "platform/thread/open_files.h"
#include "sim/doorfleet/doorfleet_sim.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace doorbench {
namespace {

namespace fleet = sim::doorfleet;

constexpr char kHost[] = "127.0.0.1";

class PlatformServerTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        w_ = std::make_unique<TfrmMain>(paths_);
        w_->Server().SetPartialFrameWaitMs(300);
        SetControlText(ui().Edit108, QStringLiteral("0"));
        ui().Button72->click();
        port_ = w_->Server().Port();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(ui().Button73->isEnabled());
    }
    void TearDown() override {
        w_.reset();
        WindowTest::TearDown();
    }

    const MainControls& ui() const { return w_->Ui(); }

    // The server's limits with some of them changed.
    void SetLimits(const std::function<void(PlatformServer::Limits&)>& change) {
        PlatformServer::Limits limits = w_->Server().CurrentLimits();
        change(limits);
        w_->Server().SetLimits(limits);
    }
    // A plain connection with a small receive buffer, from another loopback address if given.
    int RawConnect(int receive_buffer = 0, const char* source = nullptr) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ADD_FAILURE() << "bind " << source;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
        return fd;
    }
    // True when the server closes `fd` within `ms` (what it sent meanwhile is read and dropped).
    static bool ClosedBy(int fd, int ms) {
        QElapsedTimer t;
        t.start();
        char buffer[4096];
        while (t.elapsed() < ms) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return false;
    }

    // Announces a frame of the greatest length on `fd` and then sends one byte of it every
    // `every_ms` (what a peer without a key does to hold a place), for at most `limit_ms`, while the
    // window shows what comes; how long until the server closed the connection, nothing when it
    // stayed open.
    static std::optional<qint64> TrickleUntilClosed(int fd, int every_ms, int limit_ms) {
        static constexpr std::uint8_t kAnnounce[] = {0x01, 0x00, 0x01, 0xF3};
        static constexpr std::uint8_t kByte = 0x00;
        QElapsedTimer t;
        t.start();
        if (::send(fd, kAnnounce, sizeof kAnnounce, MSG_NOSIGNAL) < 0) return 0;
        for (qint64 next = every_ms; t.elapsed() < limit_ms;) {
            pollfd p{fd, POLLIN, 0};
            char buffer[512];
            if (::poll(&p, 1, 5) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return t.elapsed();
            if (t.elapsed() >= next) {
                if (::send(fd, &kByte, 1, MSG_NOSIGNAL) < 0) return t.elapsed();
                next += every_ms;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return std::nullopt;
    }

    // The simulated fleet against the server, on a thread of its own, while the window thread goes
    // on (calling `meanwhile` between its events); the fleet's report.
    fleet::FleetReport RunFleetBeside(fleet::FleetOptions options, const std::function<void()>& meanwhile = nullptr) {
        options.port = port_;
        fleet::FleetReport report;
        std::atomic<bool> done = false;
        std::thread run([&] {
            report = fleet::RunFleet(options);
            done = true;
        });
        while (!done) {
            if (meanwhile) meanwhile();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        run.join();
        return report;
    }

    std::unique_ptr<fleet::Controller> Connect(std::uint32_t index = 1) {
        auto c = std::make_unique<fleet::Controller>(fleet::FleetDeviceNumber(index),
                                                     fleet::ParseKey(fleet::kDefaultCommKey));
        c->Connect(kHost, port_);
        return c;
    }

    // Lets the window show what the server's threads posted, until `done` or `limit_ms`.
    static bool PumpUntil(const std::function<bool()>& done, int limit_ms = 3000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > limit_ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
    static void Pump(int ms = 50) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    static QStringList Lines(const QPlainTextEdit* memo) { return ControlLines(memo); }
    bool MainLogHas(const QString& text) const { return Lines(ui().Memo5).join(u'\n').contains(text); }

    std::unique_ptr<TfrmMain> w_;
    std::uint16_t port_ = 0;
};

// 2015-03-05 09:04:07 is the fixed time of the window tests; the controller is 20 26 00 .. 00 01.
TEST_F(PlatformServerTest, EveryRequestWithItsExactReply) {
    struct Case {
        const char* what;
        std::function<void(const MainControls&)> settings;
        std::uint16_t command;
        std::string data;
        std::uint16_t sequence;
        std::string reply;  // empty: no reply
    };
    const std::string card_at_door_2 = fleet::ToHex(fleet::CardCheckData(9509065, 2));
    // clang-format off
    const Case cases[] = {
        {"heartbeat 0010 answered with 0011", nullptr, 0x0006, "", 0x0010,
         "0100002F00118006202600000000000000000120150305090407A100000000000000000000000000000000A607B285"},
        {"8006 is dispatched as 0006", nullptr, 0x8006, "", 0x0020,
         "0100002F00218006202600000000000000000120150305090407A100000000000000000000000000000000F0F610E2"},
        {"registration, CheckBox4 checked", nullptr, 0x0001, "", 5,
         "010000280006800120260000000000000000019C4E7A15D2B86F03E1A9574C2D8B6E19012B0DAFB6"},
        {"registration, CheckBox4 unchecked", [](const MainControls& ui) { ui.CheckBox4->click(); }, 0x0001, "", 5,
         "010000280006800120260000000000000000019C4E7A15D2B86F03E1A9574C2D8B6E19004822C77F"},
        {"activation, CheckBox3 unchecked", [](const MainControls& ui) { SetChecked(ui.CheckBox3, false); }, 0x0002, "",
         7, "01000017000880002026000000000000000001AFE1AA53"},
        {"activation, CheckBox3 checked", [](const MainControls& ui) { SetChecked(ui.CheckBox3, true); }, 0x0002, "", 7,
         "0100004B0008800220260000000000000000012015030509040778CBADBA69F47C976450B6F3B9B25B49C0A801641770622546570280"
         "071412DEEDBDFBFADDA7E25C09B4D1F86E04BAC690"},
        {"card check at door 2, CheckBox9 unchecked", [](const MainControls& ui) { SetChecked(ui.door_checks[2], false); },
         0x4411, card_at_door_2, 0x30, ""},
        {"card check at door 2, CheckBox9 checked, RadioButton38",
         [](const MainControls& ui) {
             SetChecked(ui.door_checks[2], true);
             SetChecked(ui.door_actions[4], true);
         },
         0x4411, card_at_door_2, 0x30, "0100001B0031440720260000000000000000010205000AF10742BE"},
        {"another card", nullptr, 0x4411, fleet::ToHex(fleet::CardCheckData(9509066, 2)), 0x30, ""},
        {"card check at door 7", nullptr, 0x4411, fleet::ToHex(fleet::CardCheckData(9509065, 7)), 0x30, ""},
        {"card check of 21 bytes, no door", nullptr, 0x4411, card_at_door_2.substr(0, 42), 0x30, ""},
        {"unknown command 1234", nullptr, 0x1234, "", 0x50, ""},
        {"command 8000", nullptr, 0x8000, "", 0x50, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.settings) c.settings(ui());
        auto controller = Connect();
        controller->SetSequence(c.sequence);
        controller->SendRaw(controller->BuildRequest(c.command, fleet::FromHex(c.data)));
        const auto reply = controller->ReceiveFrame(c.reply.empty() ? 400 : 3000);
        if (c.reply.empty()) {
            EXPECT_FALSE(reply.has_value());
            // The connection stays open and serves the next request.
            EXPECT_TRUE(controller->Heartbeat().ok);
        } else {
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(fleet::ToHex(*reply), c.reply);
        }
    }
    // The unknown command is in the main log.
    EXPECT_TRUE(PumpUntil([&] { return MainLogHas(QStringLiteral("recv:01000017005012342026")); }));
}

TEST_F(PlatformServerTest, UploadsGiveRowsAndTheFlowNumberOfTheirConnection) {
    std::vector<fleet::SwipeRecord> records(3);
    for (std::size_t i = 0; i < 3; ++i) {
        records[i].event = static_cast<std::uint8_t>(i + 1);
        records[i].issued[9] = static_cast<std::uint8_t>(0x10 + i);
        records[i].physical = 9509065;
        records[i].door = static_cast<std::uint8_t>(i);
        records[i].direction = static_cast<std::uint8_t>(i % 2);
        records[i].flow = 0x101 + static_cast<std::uint32_t>(i);
    }
    auto a = Connect();
    a->SetSequence(0x40);
    a->SendRaw(a->BuildRequest(0x0405, fleet::UploadData(records, 5)));
    EXPECT_EQ(fleet::ToHex(a->ReceiveFrame(3000).value()), "0100001B00418405202600000000000000000100000103552AE8BE");
    a->SendRaw(a->BuildRequest(0x0405, fleet::UploadData({}, 0)));
    EXPECT_EQ(fleet::ToHex(a->ReceiveFrame(3000).value()), "0100001B004284052026000000000000000001000001030EFD6D26");
    auto b = Connect();
    b->SetSequence(0x42);
    b->SendRaw(b->BuildRequest(0x0405, fleet::UploadData({}, 0)));
    EXPECT_EQ(fleet::ToHex(b->ReceiveFrame(3000).value()), "0100001700438405202600000000000000000121F40A9C");

    QTreeWidget* list = ui().ListView7;
    ASSERT_TRUE(PumpUntil([&] { return Lines(ui().Memo11).size() >= 9; }));
    ASSERT_EQ(list->topLevelItemCount(), 3);
    const QTreeWidgetItem* top = list->topLevelItem(0);
    EXPECT_EQ(RowCaption(top), u"3");
    EXPECT_EQ(RowSubItem(top, 0), u"00000000000000000012");
    EXPECT_EQ(RowSubItem(top, 1), u"9509065");
    EXPECT_EQ(RowSubItem(top, 2), u"20150305090407");
    EXPECT_EQ(RowSubItem(top, 3), u"2");
    EXPECT_EQ(RowSubItem(top, 4), u"0");
    EXPECT_EQ(RowSubItem(top, 5), u"259");
    EXPECT_EQ(RowCaption(list->topLevelItem(2)), u"1");
    EXPECT_EQ(ControlText(ui().Label31), u"5");
    // Memo11: per upload the date line, the request, and the reply sent.
    const QStringList memo = Lines(ui().Memo11);
    EXPECT_EQ(memo[0], u"2015-03-05 09:04:07----------");
    EXPECT_TRUE(memo[1].startsWith(u"recv:0100007000400405"));
    EXPECT_EQ(memo[2], u"send:0100001B00418405202600000000000000000100000103552AE8BE");

    // The 51st row empties the list first. A frame holds at most 16 records.
    list->clear();
    std::vector<fleet::SwipeRecord> many(16);
    for (int n : {16, 16, 16, 2, 1}) {
        a->SendRaw(a->BuildRequest(0x0405, fleet::UploadData(std::span(many).first(static_cast<std::size_t>(n)), 0)));
        ASSERT_TRUE(a->ReceiveFrame(3000).has_value());
        if (n == 2) {
            ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 50; }));
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return list->topLevelItemCount() == 1; }));
    Pump();
    EXPECT_EQ(list->topLevelItemCount(), 1);
    // A double click empties the list.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(list->viewport(), &dbl);
    EXPECT_EQ(list->topLevelItemCount(), 0);
}

// The online check answers at each of the four doors whose box is checked; an upload whose records
// lack the 4 bytes of the records left after them is refused, not read past its data.
TEST_F(PlatformServerTest, EveryDoorIsCheckedAndAnUploadMustHoldItsRecordsLeft) {
    auto c = Connect();
    for (std::uint8_t door = 0; door < 4; ++door) EXPECT_TRUE(c->CardCheck(9509065, door, 1, 10).ok) << int(door);
    SetChecked(ui().door_checks[3], false);
    EXPECT_TRUE(c->Unanswered(0x4411, fleet::CardCheckData(9509065, 3), 300));

    std::vector<fleet::SwipeRecord> one(1);
    fleet::Bytes data = fleet::UploadData(one, 7);
    data.resize(data.size() - 4);
    EXPECT_TRUE(c->Unanswered(0x0405, data, 300));
    EXPECT_TRUE(PumpUntil([&] { return MainLogHas(QStringLiteral("记录数1超出帧长(需要33字节, 收到29字节)")); }));
    EXPECT_EQ(ui().ListView7->topLevelItemCount(), 0);
    EXPECT_TRUE(c->Heartbeat().ok);
}

TEST_F(PlatformServerTest, LogsAndTheirLimits) {
    auto c = Connect();
    c->SetSequence(0x10);
    ASSERT_TRUE(c->Heartbeat().ok);
    ASSERT_TRUE(PumpUntil([&] { return Lines(ui().Memo5).size() >= 2 && Lines(ui().Memo12).size() == 2; }));
    const QStringList memo12 = Lines(ui().Memo12);
    EXPECT_EQ(memo12[0], u"2015-03-05 09:04:07----------");
    EXPECT_TRUE(memo12[1].startsWith(u"recv:0100001700100006202600000000000000000"));
    EXPECT_EQ(Lines(ui().Memo11).size(), 1);
    EXPECT_TRUE(Lines(ui().Memo11)[0].startsWith(u"send:0100002F00118006"));
    const QStringList main_log = Lines(ui().Memo5);
    EXPECT_EQ(main_log.mid(main_log.size() - 2), memo12);

    // Memo11 takes a "send:" line per reply: the 21st empties it. Memo12 (30 lines) holds 15
    // heartbeats; the 16th leaves one line. Memo15 (10 lines): the 6th registration leaves one line.
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(c->Heartbeat().ok);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Register().ok);
    ASSERT_TRUE(PumpUntil([&] { return Lines(ui().Memo11).size() == 20 && Lines(ui().Memo15).size() == 10; }));
    EXPECT_EQ(Lines(ui().Memo12).size(), 30);
    ASSERT_TRUE(c->Heartbeat().ok);
    ASSERT_TRUE(c->Register().ok);
    ASSERT_TRUE(PumpUntil([&] { return Lines(ui().Memo11).size() == 1 && Lines(ui().Memo15).size() == 1; }));
    EXPECT_EQ(Lines(ui().Memo12).size(), 1);

    // Activation logs in Memo3, the card check in Memo6 (answered or not).
    ASSERT_TRUE(c->Activate(true, fleet::ParseKey(fleet::kDefaultCommKey)).ok);
    ASSERT_TRUE(c->Unanswered(0x4411, fleet::CardCheckData(1, 0), 300));
    ASSERT_TRUE(PumpUntil([&] { return Lines(ui().Memo6).size() == 2; }));
    EXPECT_EQ(Lines(ui().Memo3).size(), 2);
}

TEST_F(PlatformServerTest, TheKeyOfAnActivationDecryptsToEdit6) {
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    SetControlText(ui().Edit6, QString::fromStdString(key));
    auto c = Connect();
    const fleet::Outcome o = c->Activate(true, fleet::ParseKey(key));
    EXPECT_TRUE(o.ok) << o.error;
}

TEST_F(PlatformServerTest, TheQueueAcknowledgementRemovesTheOldestQueuedCommand) {
    ui().CheckBox25->click();
    ASSERT_TRUE(w_->g_GdZhudongMode);
    w_->g_CommSndTishi = "first";
    EXPECT_EQ(w_->Tel_Tcp_Send("0405", ""), 0);
    w_->g_CommSndTishi = "second";
    EXPECT_EQ(w_->Tel_Tcp_Send("0003", "01"), 0);
    ASSERT_EQ(ui().ListView3->topLevelItemCount(), 2);

    auto c = Connect();
    EXPECT_TRUE(c->Unanswered(0x8000, {}, 300));
    ASSERT_TRUE(PumpUntil([&] { return ui().ListView3->topLevelItemCount() == 1; }));
    EXPECT_EQ(RowSubItem(ui().ListView3->topLevelItem(0), 0), u"second");
    EXPECT_TRUE(c->Unanswered(0x8000, {}, 300));
    ASSERT_TRUE(PumpUntil([&] { return ui().ListView3->topLevelItemCount() == 0; }));
    EXPECT_TRUE(c->Unanswered(0x8000, {}, 300));  // nothing left to remove
    EXPECT_TRUE(c->Heartbeat().ok);
}

// Queue mode delivers: the oldest queued frame follows the reply to its own controller's heartbeat on
// that controller's connection, sealed with that device's key, until the controller acknowledges it;
// the acknowledgement removes its row. Another controller's heartbeat does not carry it.
TEST_F(PlatformServerTest, AQueuedCommandGoesToItsControllerAfterItsHeartbeat) {
    const fleet::DeviceNumber own = fleet::FleetDeviceNumber(1);
    SetControlText(ui().Edit12, QString::fromStdString(fleet::ToHex(own)));
    ui().CheckBox25->click();
    w_->g_CommSndTishi = "door";
    ASSERT_EQ(w_->Tel_Tcp_Send("0406", "0102"), 0);
    ASSERT_EQ(ui().ListView3->topLevelItemCount(), 1);
    const std::string queued = w_->g_CommSndStr;

    auto other = Connect(2);
    ASSERT_TRUE(other->Heartbeat().ok);
    EXPECT_FALSE(other->ReceiveFrame(300).has_value());
    auto c = Connect(1);
    for (int round = 0; round < 2; ++round) {  // sent again until acknowledged
        ASSERT_TRUE(c->Heartbeat().ok);
        const auto frame = c->ReceiveFrame(2000);
        ASSERT_TRUE(frame.has_value()) << round;
        EXPECT_EQ(fleet::ToHex(*frame), queued);
        std::string why;
        const auto decoded = fleet::DecodeFrame(*frame, fleet::ParseKey(fleet::kDefaultCommKey), &why);
        ASSERT_TRUE(decoded.has_value()) << why;
        EXPECT_EQ(decoded->command, 0x0406);
        EXPECT_EQ(decoded->device, own);
    }
    EXPECT_EQ(w_->Platform().Locked([](const PlatformFields& f) { return f.g_GdZhudongCmd; }), 0x0406);
    EXPECT_TRUE(c->Unanswered(0x8406, {}, 300));
    ASSERT_TRUE(PumpUntil([&] { return ui().ListView3->topLevelItemCount() == 0; }));
    EXPECT_EQ(w_->Platform().Locked([](const PlatformFields& f) { return f.g_GdZhudongCmd; }), 0);
    ASSERT_TRUE(c->Heartbeat().ok);
    EXPECT_FALSE(c->ReceiveFrame(300).has_value());
}

TEST_F(PlatformServerTest, EveryFaultModeIsLoggedAndHarmsNothingElse) {
    auto bystander = Connect(2);
    ASSERT_TRUE(bystander->Heartbeat().ok);
    struct Expect {
        fleet::Fault fault;
        const char* logged;  // in the main log; nothing: the frames were whole and answered
    } expects[] = {
        {fleet::Fault::ShortFrame, "平台帧不完整(10字节)"},
        {fleet::Fault::TwoFramesInOneWrite, nullptr},
        {fleet::Fault::SplitFrame, nullptr},
        {fleet::Fault::BadMac, "平台帧错误: MAC错误"},
        {fleet::Fault::OversizedRecordCount, "记录数255超出帧长"},
        {fleet::Fault::ResetMidSession, nullptr},
    };
    std::unique_ptr<fleet::Controller> c;
    for (const Expect& e : expects) {
        SCOPED_TRACE(fleet::FaultName(e.fault));
        ui().Memo5->clear();
        c = Connect();  // bad input is logged in full once per connection
        const fleet::Outcome o = fleet::RunFault(*c, e.fault, kHost, port_, 700);
        EXPECT_TRUE(o.ok) << o.error;
        if (e.logged) {
            EXPECT_TRUE(PumpUntil([&] { return MainLogHas(QString::fromUtf8(e.logged)); }))
                << Lines(ui().Memo5).join(u'\n').toStdString();
        }
        EXPECT_TRUE(bystander->Heartbeat().ok);
    }
    // The connections of earlier faults have been closed; the bystander and the last serve on.
    ASSERT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 2; }));
    c = Connect();
    // Bytes that cannot begin a frame are logged and dropped; the connection goes on.
    const std::uint8_t junk[] = {0x41, 0x42, 0x43};
    c->SendRaw(junk);
    EXPECT_FALSE(c->ReceiveFrame(300).has_value());
    EXPECT_TRUE(PumpUntil([&] { return MainLogHas(QStringLiteral("帧起始字节错误")); }));
    EXPECT_TRUE(c->Heartbeat().ok);
}

TEST_F(PlatformServerTest, ASettingThatDoesNotConvertEndsThatConnectionOnly) {
    auto other = Connect(2);
    auto c = Connect();
    SetControlText(ui().Edit5, QStringLiteral("abc"));
    const fleet::Outcome o = c->Register();
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(c->PeerClosed());
    EXPECT_TRUE(PumpUntil(
        [&] { return MainLogHas(QStringLiteral("平台应答失败, 连接关闭: 'abc' is not a valid integer value")); }));
    EXPECT_TRUE(other->Heartbeat().ok);
    EXPECT_TRUE(Connect(3)->Heartbeat().ok);
    // An address part that is no number, likewise.
    SetChecked(ui().CheckBox3, true);
    SetControlText(ui().Edit7, QStringLiteral("192.168.x.1"));
    EXPECT_FALSE(other->Activate(true, fleet::ParseKey(fleet::kDefaultCommKey)).ok);
    EXPECT_TRUE(other->PeerClosed());
    EXPECT_TRUE(Connect(4)->Heartbeat().ok);
}

TEST_F(PlatformServerTest, ListeningFailuresAreLoggedAndListeningAgainOnTheSamePortChangesNothing) {
    auto c = Connect();
    SetControlText(ui().Edit108, QString::number(port_));
    ui().Button72->click();  // the same port
    EXPECT_EQ(w_->Server().Port(), port_);
    EXPECT_TRUE(c->Heartbeat().ok);

    // A port that another socket listens on.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t size = sizeof addr;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &size);
    SetControlText(ui().Edit108, QString::number(ntohs(addr.sin_port)));
    ui().Button72->click();
    EXPECT_FALSE(ui().Button73->isEnabled());
    EXPECT_FALSE(w_->Server().Listening());
    EXPECT_TRUE(MainLogHas(QStringLiteral("监听失败: bind %1: ").arg(ntohs(addr.sin_port))));
    ::close(busy);
    // The connection made before goes on.
    EXPECT_TRUE(c->Heartbeat().ok);

    SetControlText(ui().Edit108, QStringLiteral("70000"));
    ui().Button72->click();
    EXPECT_TRUE(MainLogHas(QStringLiteral("监听失败: 端口70000不在0到65535之间")));
    SetControlText(ui().Edit108, QStringLiteral("0"));
    ui().Button72->click();
    EXPECT_TRUE(ui().Button73->isEnabled());
    const std::uint16_t last = w_->Server().Port();
    ui().Button73->click();
    EXPECT_FALSE(ui().Button73->isEnabled());
    EXPECT_FALSE(w_->Server().Listening());
    fleet::Controller late(fleet::FleetDeviceNumber(9), fleet::ParseKey(fleet::kDefaultCommKey));
    EXPECT_THROW(late.Connect(kHost, last), std::runtime_error);
}

TEST_F(PlatformServerTest, ClosingTheWindowEndsEveryConnection) {
    auto a = Connect();
    auto b = Connect(2);
    ASSERT_TRUE(a->Heartbeat().ok);
    ASSERT_TRUE(b->Heartbeat().ok);
    const fleet::Bytes begun = a->BuildRequest(0x0006, {});
    a->SendRaw(std::span(begun).first(5));  // a frame begun
    w_->close();
    for (auto* c : {a.get(), b.get()}) {
        EXPECT_FALSE(c->ReceiveFrame(2000).has_value());
        EXPECT_TRUE(c->PeerClosed());
    }
    w_.reset();  // every thread joined; nothing left to touch the window
}

TEST_F(PlatformServerTest, SmallWindowHandlers) {
    ui().CheckBox4->click();
    EXPECT_EQ(ControlText(ui().Edit5), u"0");
    ui().CheckBox4->click();
    EXPECT_EQ(ControlText(ui().Edit5), u"1");

    w_->Button75Click();
    ASSERT_EQ(boxes_->Texts().size(), 1u);
    const std::string help = boxes_->Texts()[0];
    EXPECT_EQ(help.rfind("事件类型解释 \r#define IDREC_CARD        0x01//1-刷卡正常事件    \r", 0), 0u);
    EXPECT_NE(help.find("\r#define IDREC_DOOR_DET    0X02//2-门磁事件\t\t\r"), std::string::npos);
    EXPECT_TRUE(help.ends_with("\r#define IDREC_TOU         0X09//9匪警 \t"));
}

// The client side's routines: the request is built and logged whatever becomes of it; queue mode
// adds one row per request; only a "Tcp" target sends, and with no platform client connection open
// the send says 1 and the wait runs out.
TEST_F(PlatformServerTest, RequestRoutinesOfTheClientSide) {
    w_->g_CommRecvLen = 5;
    EXPECT_EQ(w_->Tel_Tcp_Send("0006", ""), 1);
    EXPECT_EQ(w_->g_CommRecvLen, 0);
    const std::string frame = "0100001700010006" + std::string(22, '0') + "FAEE7095";
    EXPECT_EQ(w_->g_CommSndStr, frame);
    EXPECT_EQ(w_->g_CommSndLen, 23);
    EXPECT_EQ(Lines(ui().Memo5).mid(Lines(ui().Memo5).size() - 2),
              (QStringList{QStringLiteral("--------------------"), QString::fromStdString(frame)}));
    // A request built twice carries the same sequence; the command is remembered.
    EXPECT_EQ(w_->Tel_Tcp_Send("0006", ""), 1);
    EXPECT_EQ(w_->g_CommSndStr, frame);
    EXPECT_EQ(w_->Platform().Locked([](const PlatformFields& f) { return f.g_GdCommSndCmd; }), 6);
    // Data that are no hexadecimal text build and log nothing.
    const int lines = static_cast<int>(Lines(ui().Memo5).size());
    EXPECT_THROW(w_->Tel_Tcp_Send("0405", "0G"), ConvertError);
    EXPECT_THROW(w_->Tel_Tcp_Send("0405", std::string(2 * 477, '0')), std::invalid_argument);
    EXPECT_EQ(static_cast<int>(Lines(ui().Memo5).size()), lines);

    ui().CheckBox25->click();
    w_->g_CommSndTishi = ToSystemText(QStringLiteral("开门"));
    w_->g_CommRecvLen = 3;
    EXPECT_EQ(w_->Tel_Tcp_Send("0406", "ABC"), 0);
    EXPECT_EQ(w_->g_CommRecvLen, 0);
    ASSERT_EQ(ui().ListView3->topLevelItemCount(), 1);
    const QTreeWidgetItem* row = ui().ListView3->topLevelItem(0);
    EXPECT_EQ(RowCaption(row), u"cmd");
    EXPECT_EQ(RowSubItem(row, 0), QStringLiteral("开门"));
    EXPECT_TRUE(
        RowSubItem(row, 1).startsWith(QStringLiteral("0100001800010406") + QString(22, u'0') + QStringLiteral("AB")));
    ui().CheckBox25->click();
    EXPECT_FALSE(w_->g_GdZhudongMode);

    // Only the transport name "Tcp", exactly, sends and waits.
    for (const char* mode : {"tcp", "Udp", "Usart", ""}) {
        w_->DeviceSelect.Dev_mode = QString::fromLatin1(mode);
        const int rows = ui().ListView3->topLevelItemCount();
        EXPECT_EQ(w_->Tel_Send("0006", ""), 1) << mode;
        EXPECT_EQ(w_->Tel_Recv(), 1) << mode;
        EXPECT_EQ(ui().ListView3->topLevelItemCount(), rows);
    }
    w_->DeviceSelect.Dev_mode = QStringLiteral("Tcp");
    w_->SetTelWaitMs(200);
    EXPECT_EQ(w_->Tel_Send("0006", ""), 1);
    EXPECT_EQ(w_->Tel_Recv(), 1);
    // A reply that arrives during the wait ends it.
    QTimer::singleShot(50, [this] {
        w_->g_CommRecvbuf[0] = 0x01;
        w_->g_CommRecvbuf[1] = 0xAB;
        w_->g_CommRecvLen = 2;
    });
    w_->SetTelWaitMs(3000);
    EXPECT_EQ(w_->Tel_Recv(), 0);
    EXPECT_EQ(w_->g_CommRecvStr, "01AB");
    EXPECT_EQ(Lines(ui().Memo5).last(), u"01AB");
}

TEST_F(PlatformServerTest, TheErrorListWindowShows) {
    TForm4 form4(paths_);
    w_->Control<QAbstractButton>("Button77")->click();
    EXPECT_TRUE(form4.isVisible());
}

// The communication key is a setting: frames under another key are refused, under it answered.
TEST_F(PlatformServerTest, TheCommunicationKeyIsASetting) {
    const std::string key = "0123456789ABCDEFFEDCBA9876543210";
    ::setenv("DOORBENCH_PLATFORM_KEY", key.c_str(), 1);
    w_ = std::make_unique<TfrmMain>(paths_);
    ::unsetenv("DOORBENCH_PLATFORM_KEY");
    SetControlText(ui().Edit108, QStringLiteral("0"));
    ui().Button72->click();
    port_ = w_->Server().Port();
    EXPECT_EQ(w_->Platform().Locked([](const PlatformFields& f) { return f.g_GdCommPwd; }), key);

    EXPECT_FALSE(Connect()->Heartbeat().ok);  // the built-in key
    fleet::Controller c(fleet::FleetDeviceNumber(1), fleet::ParseKey(key));
    c.Connect(kHost, port_);
    EXPECT_TRUE(c.Heartbeat().ok);
    // The new key of an activation travels under the key of the setting.
    EXPECT_TRUE(c.Activate(true, fleet::ParseKey(fleet::kDefaultCommKey)).ok);

    ::setenv("DOORBENCH_PLATFORM_KEY", "not a key", 1);
    w_ = std::make_unique<TfrmMain>(paths_);
    ::unsetenv("DOORBENCH_PLATFORM_KEY");
    EXPECT_EQ(w_->Platform().Locked([](const PlatformFields& f) { return f.g_GdCommPwd; }),
              "9C4E7A15D2B86F03E1A9574C2D8B6E19");
    EXPECT_TRUE(MainLogHas(QStringLiteral("DOORBENCH_PLATFORM_KEY 不是32位十六进制数, 使用默认通信密钥")));
}

// The sequence and device number of every reply are its own request's, while eight controllers
// send at once and the window thread keeps changing the device-number edit.
TEST_F(PlatformServerTest, EightControllersTimesTwoHundredHeartbeatsInParallel) {
    fleet::FleetOptions options;
    options.controllers = 8;
    options.heartbeats = 200;
    options.first_index = 100;
    int n = 0;
    const fleet::FleetReport report = RunFleetBeside(
        options, [&] { SetControlText(ui().Edit12, QStringLiteral("%1").arg(n++ % 100, 22, 10, QLatin1Char('0'))); });
    EXPECT_EQ(report.connected, 8);
    EXPECT_EQ(report.requests, 1600);
    EXPECT_EQ(report.good, 1600);
    EXPECT_EQ(report.wrong + report.missing, 0);
    for (const auto& e : report.errors) ADD_FAILURE() << e;
}

// A controller that sends heartbeats and never reads its replies holds up nobody but itself: the
// other controllers get every reply at once, and once its replies no longer go out within the send
// limit its connection is ended.
TEST_F(PlatformServerTest, AControllerThatDoesNotReadHoldsUpNobody) {
    SetLimits([](PlatformServer::Limits& l) {
        l.send_ms = 1500;
        l.send_buffer = 4096;
        l.frames_per_second = 100000;
    });
    auto healthy = Connect(2);
    const int stalled = RawConnect(4096);
    fleet::Controller encoder(fleet::FleetDeviceNumber(7), fleet::ParseKey(fleet::kDefaultCommKey));
    fleet::Bytes heartbeats;
    for (int i = 0; i < 2000; ++i) {
        const fleet::Bytes one = encoder.BuildRequest(0x0006, {});
        heartbeats.insert(heartbeats.end(), one.begin(), one.end());
    }
    std::thread writer([&] {
        // Until the server stops reading or ends the connection.
        for (int round = 0; round < 20; ++round)
            if (::send(stalled, heartbeats.data(), heartbeats.size(), MSG_NOSIGNAL) < 0) break;
    });
    // The healthy controller's heartbeats go on until the stalled connection has been ended, and
    // for a while after: none waits while the stalled reply waits for its send limit.
    QElapsedTimer t;
    t.start();
    double slowest = 0;
    qint64 ended_at = -1;
    while (t.elapsed() < 8000 && (ended_at < 0 || t.elapsed() < ended_at + 300)) {
        const fleet::Outcome o = healthy->Heartbeat();
        ASSERT_TRUE(o.ok) << o.error;
        slowest = std::max(slowest, o.reply_ms);
        Pump(20);
        if (ended_at < 0 && MainLogHas(QStringLiteral("平台应答发送失败, 连接关闭"))) ended_at = t.elapsed();
    }
    EXPECT_GE(ended_at, 0);
    EXPECT_LT(slowest, 1000.0);  // never a send limit's wait
    ::shutdown(stalled, SHUT_WR);
    writer.join();
    EXPECT_TRUE(ClosedBy(stalled, 3000));
    ::close(stalled);
    EXPECT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 1; }));
    EXPECT_TRUE(healthy->Heartbeat().ok);
}

// A connection that sends no good frame for the idle limit is closed, the silent one as the one
// whose bytes never complete a frame: the limit runs from the last good frame, not the last byte.
// A controller that keeps sending stays. The limits are settings.
TEST_F(PlatformServerTest, TheIdleLimitRunsFromTheLastGoodFrame) {
    SetLimits([](PlatformServer::Limits& l) {
        l.idle_ms = 800;
        l.bad_input_ms = 60000;  // so that only the idle limit can close
    });
    auto a = Connect(1);
    const int silent = RawConnect();
    const int trickling = RawConnect();
    fleet::Controller encoder(fleet::FleetDeviceNumber(2), fleet::ParseKey(fleet::kDefaultCommKey));
    const fleet::Bytes heartbeat = encoder.BuildRequest(0x0006, {});
    ASSERT_EQ(::send(trickling, heartbeat.data(), heartbeat.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(heartbeat.size()));
    // Meanwhile a controller sends a heartbeat every 200 ms and stays.
    std::atomic<bool> stop = false;
    std::atomic<int> answered = 0, failed = 0;
    std::thread keeps_sending([&] {
        while (!stop) {
            (a->Heartbeat().ok ? answered : failed) += 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // A byte every 100 ms after the heartbeat keeps nothing open.
    const auto closed_after = TrickleUntilClosed(trickling, 100, 4000);
    EXPECT_TRUE(ClosedBy(silent, 1000));
    Pump(400);
    stop = true;
    keeps_sending.join();
    ASSERT_TRUE(closed_after.has_value());
    EXPECT_GE(*closed_after, 600);
    EXPECT_TRUE(PumpUntil([&] { return MainLogHas(QStringLiteral("平台连接空闲超过")); }));
    EXPECT_GE(answered, 5);
    EXPECT_EQ(failed, 0);
    for (int fd : {silent, trickling}) ::close(fd);

    // The settings: a value out of range gives the default and a line for the main log.
    ::setenv("DOORBENCH_SERVER_IDLE_S", "0", 1);
    ::setenv("DOORBENCH_SERVER_MAX_CONNECTIONS", "300", 1);
    std::vector<std::string> problems;
    const PlatformServer::Limits limits = PlatformServer::LimitsFromEnvironment(problems);
    ::unsetenv("DOORBENCH_SERVER_IDLE_S");
    ::unsetenv("DOORBENCH_SERVER_MAX_CONNECTIONS");
    EXPECT_EQ(limits.idle_ms, 60000);
    EXPECT_EQ(limits.max_connections, 300);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "DOORBENCH_SERVER_IDLE_S 不是1到86400之间的整数, 使用默认值60");
}

// A frame must arrive whole within the partial-frame wait from its first byte: one trickled in a
// byte at a time is dropped although bytes keep coming, and a connection whose bytes make no good
// frame is closed once the bad-input limit has passed since the first of them.
TEST_F(PlatformServerTest, ATrickledFrameIsDroppedAndItsConnectionClosedAtTheBadInputLimit) {
    SetLimits([](PlatformServer::Limits& l) { l.bad_input_ms = 1000; });
    const int fd = RawConnect();
    const auto closed_after = TrickleUntilClosed(fd, 100, 5000);
    ::close(fd);
    ASSERT_TRUE(closed_after.has_value());
    EXPECT_GE(*closed_after, 1000);
    ASSERT_TRUE(PumpUntil([&] { return MainLogHas(QStringLiteral("平台连接只发来错误数据1秒, 已关闭")); }));
    EXPECT_TRUE(MainLogHas(QStringLiteral("平台帧不完整(")));
    EXPECT_TRUE(MainLogHas(QStringLiteral("段错误数据未逐条记录")));
}

// What controllers do is never taken for bad input under small limits: a registration right after
// connecting and heartbeats at their interval (the simulated fleet), a controller silent for longer
// than the bad-input limit before its first frame, and a frame still arriving when the bad-input
// limit has passed since an earlier frame that failed its check.
TEST_F(PlatformServerTest, ControllersAreNotTakenForBadInput) {
    SetLimits([](PlatformServer::Limits& l) {
        l.bad_input_ms = 400;
        l.idle_ms = 1000;
    });
    fleet::FleetOptions options;
    options.controllers = 4;
    options.session = true;
    options.heartbeats = 6;
    options.interval_ms = 300;
    options.first_index = 40;
    const fleet::FleetReport report = RunFleetBeside(options);
    EXPECT_EQ(report.connected, 4);
    EXPECT_EQ(report.good, 4 * (6 + 2));
    for (const auto& e : report.errors) ADD_FAILURE() << e;

    auto silent = Connect(2);
    Pump(600);
    EXPECT_TRUE(silent->Heartbeat().ok);

    auto slow = Connect(3);
    fleet::Bytes bad_mac = slow->BuildRequest(0x0006, {});
    bad_mac.back() ^= 0xFF;
    slow->SendRaw(bad_mac);
    Pump(600);
    const std::uint16_t sequence = slow->Sequence();
    const fleet::Bytes heartbeat = slow->BuildRequest(0x0006, {});
    slow->SendRaw(std::span(heartbeat).first(10));
    Pump(100);
    slow->SendRaw(std::span(heartbeat).subspan(10));
    const auto reply = slow->ReceiveFrame(3000);
    ASSERT_TRUE(reply.has_value());
    const fleet::Outcome o = slow->CheckReply(*reply, sequence, 0x8006);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_FALSE(MainLogHas(QStringLiteral("平台连接只发来错误数据")));
}

// At the cap a new connection takes the place of a connection that has not sent a good frame yet:
// the oldest of the address that holds the most such connections (of those that hold as many, the
// oldest). Once every place is held by a controller that has sent a good frame, the new connection
// is closed at once. The cap is the setting, or fewer where the open-files limit leaves room for fewer.
TEST_F(PlatformServerTest, AtTheCapAConnectionWithoutAGoodFrameMakesRoom) {
    struct Case {
        const char* what;
        bool by_descriptors;
        const char* cap_text;
    } cases[] = {
        {"the cap of the setting", false, "5"},
        {"the cap of the open-files limit", true, "5(受进程可打开的文件数限制)"},
    };
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::uint32_t index = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui().Memo5->clear();
        if (c.by_descriptors) {
            // 128 descriptors are kept for the rest of the program: 133 leave room for 5 connections.
            rlimit low = saved;
            low.rlim_cur = 133;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        } else {
            SetLimits([](PlatformServer::Limits& l) { l.max_connections = 5; });
        }
        std::vector<std::unique_ptr<fleet::Controller>> served;
        const auto serve = [&] {
            served.push_back(Connect(++index));
            return served.back()->Heartbeat().ok;
        };
        ASSERT_TRUE(serve());
        ASSERT_TRUE(serve());
        // Without a good frame: one from this host, then two from another.
        const int here = RawConnect();
        ASSERT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 3; }));
        const int there_older = RawConnect(0, "127.0.0.2");
        ASSERT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 4; }));
        const int there_younger = RawConnect(0, "127.0.0.2");
        ASSERT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 5; }));

        EXPECT_TRUE(serve());  // the other host holds the most: its oldest goes
        EXPECT_TRUE(ClosedBy(there_older, 1000));
        EXPECT_FALSE(ClosedBy(here, 100));
        EXPECT_TRUE(serve());  // one each: the oldest goes
        EXPECT_TRUE(ClosedBy(here, 1000));
        EXPECT_FALSE(ClosedBy(there_younger, 100));
        EXPECT_TRUE(serve());
        EXPECT_TRUE(ClosedBy(there_younger, 1000));
        // Every place held by a controller that sent a good frame: the next is closed at once.
        ASSERT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 5; }));
        const int refused = RawConnect();
        EXPECT_TRUE(ClosedBy(refused, 1000));
        for (const auto& held : served) EXPECT_TRUE(held->Heartbeat().ok);
        const QString cap = QString::fromUtf8(c.cap_text);
        EXPECT_TRUE(PumpUntil([&] {
            return MainLogHas(
                       QStringLiteral("平台服务连接数已达上限%1, 关闭最早的未发来正确帧的连接以接受新连接").arg(cap)) &&
                   MainLogHas(QStringLiteral("平台服务连接数已达上限%1, 新连接被关闭").arg(cap));
        })) << Lines(ui().Memo5).join(u'\n').toStdString();
        EXPECT_EQ(Lines(ui().Memo5).filter(QStringLiteral("连接数已达上限")).size(), 2);

        // Room again: a new controller is served, and the main log counts what the cap closed.
        served.erase(served.begin());
        ASSERT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 4; }));
        EXPECT_TRUE(serve());
        EXPECT_TRUE(PumpUntil([&] {
            return MainLogHas(QStringLiteral("平台服务连接数上限: 1个连接被关闭")) &&
                   MainLogHas(QStringLiteral("平台服务连接数上限: 3个未发来正确帧的连接为新连接让出位置"));
        }));
        for (int fd : {here, there_older, there_younger, refused}) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        SetLimits([](PlatformServer::Limits& l) { l.max_connections = 12000; });
        served.clear();
        ASSERT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 0; }));
    }
}

// A peer without a key (another host) fills every place with connections that trickle an endless
// frame and opens each one the server closes again at once; fresh controllers are all served
// meanwhile, the trickling connections do not outlive the limits, and the server never holds more
// connections than the cap. (The bench runs the same with 12,000 connections.)
TEST_F(PlatformServerTest, TricklingConnectionsAtTheCapLockNoControllerOut) {
    platform::RaiseOpenFilesLimit();
    constexpr int kCap = 120;
    SetLimits([](PlatformServer::Limits& l) {
        l.max_connections = kCap;
        l.bad_input_ms = 1000;
    });
    fleet::TrickleOptions trickle;
    trickle.port = port_;
    trickle.source = "127.0.0.2";
    trickle.connections = kCap;
    trickle.byte_interval_ms = 100;
    std::atomic<bool> stop = false;
    fleet::TrickleReport trickled;
    std::thread peer([&] { trickled = fleet::RunTrickle(trickle, stop); });
    ASSERT_TRUE(PumpUntil([&] { return w_->Server().Connections() == kCap; }, 20000));

    fleet::FleetOptions options;
    options.controllers = 50;
    options.heartbeats = 4;
    options.interval_ms = 500;
    options.first_index = 1000;
    std::size_t most = 0;
    const fleet::FleetReport report =
        RunFleetBeside(options, [&] { most = std::max(most, w_->Server().Connections()); });
    stop = true;
    peer.join();
    EXPECT_EQ(report.connected, 50);
    EXPECT_EQ(report.good, 50 * 4);
    EXPECT_EQ(report.wrong + report.missing, 0);
    for (const auto& e : report.errors) ADD_FAILURE() << e;
    EXPECT_TRUE(trickled.error.empty()) << trickled.error;
    EXPECT_GT(trickled.closed, 0);
    EXPECT_LT(trickled.longest_s, 5.0);  // about the bad-input limit, not minutes
    EXPECT_LE(most, static_cast<std::size_t>(kCap));
    EXPECT_TRUE(PumpUntil([&] { return w_->Server().Connections() == 0; }));
}

// Bad input is logged in full once per connection and then counted; a connection that sends only
// bad input for the bad-input limit is closed, one that sends good frames between goes on.
TEST_F(PlatformServerTest, BadInputIsLoggedOncePerConnectionAndAConnectionOfOnlyBadInputIsClosed) {
    SetLimits([](PlatformServer::Limits& l) { l.bad_input_ms = 500; });
    auto mixed = Connect(1);
    auto bad = Connect(2);
    fleet::Bytes bad_mac = bad->BuildRequest(0x0006, {});
    bad_mac.back() ^= 0xFF;
    const std::uint8_t junk[] = {0x41, 0x42, 0x43};
    for (int i = 0; i < 5; ++i) {
        bad->SendRaw(junk);
        Pump(40);
        bad->SendRaw(bad_mac);
        Pump(40);
    }
    // The first piece in full; its reason once.
    ASSERT_TRUE(PumpUntil([&] { return MainLogHas(QStringLiteral("帧起始字节错误")); }));
    Pump(100);
    EXPECT_EQ(Lines(ui().Memo5).filter(QStringLiteral("平台帧错误")).size(), 1);
    EXPECT_FALSE(MainLogHas(QStringLiteral("MAC错误")));
    // Still only bad input after the limit: closed, and the count is logged.
    Pump(450);
    bad->SendRaw(junk);
    EXPECT_FALSE(bad->ReceiveFrame(1000).has_value());
    EXPECT_TRUE(bad->PeerClosed());
    EXPECT_TRUE(PumpUntil([&] { return MainLogHas(QStringLiteral("平台连接另有10段错误数据未逐条记录")); }));
    EXPECT_TRUE(MainLogHas(QStringLiteral("平台连接只发来错误数据")));

    // Good frames between bad pieces keep a connection open.
    for (int i = 0; i < 8; ++i) {
        mixed->SendRaw(junk);
        Pump(100);  // apart from the frame: bytes that cannot begin a frame take all that is held
        ASSERT_TRUE(mixed->Heartbeat().ok) << i;
    }
}

// Rows that came while the window did not look: the list shows what it would have shown had the
// window applied each row as it came (the 51st row empties it).
TEST_F(PlatformServerTest, RecordRowsStayRightWhenTheWindowFallsBehind) {
    auto c = Connect();
    std::vector<fleet::SwipeRecord> records(16);
    std::uint32_t flow = 0;
    for (int upload = 0; upload < 4; ++upload) {
        for (auto& r : records) r.flow = ++flow;
        c->SendRaw(c->BuildRequest(0x0405, fleet::UploadData(records, 100 - flow)));
        ASSERT_TRUE(c->ReceiveFrame(3000).has_value());
    }
    QTreeWidget* list = ui().ListView7;
    ASSERT_TRUE(PumpUntil([&] { return ControlText(ui().Label31) == u"36"; }));
    // 64 rows into an empty list: 50, then empty and 14 more.
    ASSERT_EQ(list->topLevelItemCount(), 14);
    EXPECT_EQ(RowSubItem(list->topLevelItem(0), 5), u"64");
    EXPECT_EQ(RowSubItem(list->topLevelItem(13), 5), u"51");
}

// The client side frames its requests with its own target's number (Edit12), its own sequence and
// that device's key, whichever controller the server heard from last.
TEST_F(PlatformServerTest, ClientRequestsKeepTheirTargetsNumberAndKeyUnderABusyServer) {
    const std::string target = "2026000000000000000042";
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    SetControlText(ui().Edit12, QString::fromStdString(target));
    DeviceNumber device{};
    for (std::size_t i = 0; i < device.size(); ++i)
        device[i] = static_cast<std::uint8_t>(std::stoi(target.substr(2 * i, 2), nullptr, 16));
    w_->Platform().Locked([&](PlatformFields& f) { f.device_keys[device] = key; });
    auto other = Connect(5);
    other->SetSequence(0x0777);
    ASSERT_TRUE(other->Heartbeat().ok);  // the server now holds controller 5's number and sequence
    EXPECT_EQ(w_->Tel_Tcp_Send("0406", "01"), 1);
    const fleet::Bytes sent = fleet::FromHex(w_->g_CommSndStr);
    std::string why;
    const auto frame = fleet::DecodeFrame(sent, fleet::ParseKey(key), &why);
    ASSERT_TRUE(frame.has_value()) << why;
    EXPECT_EQ(fleet::ToHex(frame->device), target);
    EXPECT_EQ(frame->sequence, 1);
    // The server answers controller 5 under the communication key still.
    EXPECT_TRUE(other->Heartbeat().ok);
}

// A controller that replays one heartbeat as fast as it can. While the window is busy the backlog
// stays bounded (the lines beyond it are counted in one line) and the window then applies it in
// slices, staying responsive; the flooder is served at the frame rate, another controller as usual.
TEST_F(PlatformServerTest, AFlooderIsSlowedAndTheWindowStaysResponsive) {
    SetLimits([](PlatformServer::Limits& l) { l.frames_per_second = 100000; });
    auto flooder = Connect(1);
    auto healthy = Connect(2);
    const fleet::Bytes heartbeat = flooder->BuildRequest(0x0006, {});
    const auto replay = [&](int times) {
        fleet::Bytes burst;
        for (int i = 0; i < times; ++i) burst.insert(burst.end(), heartbeat.begin(), heartbeat.end());
        flooder->SendRaw(burst);
        int replies = 0;
        while (replies < times && flooder->ReceiveFrame(3000)) ++replies;
        return replies;
    };
    // The window does not look meanwhile: 1000 frames, five lines each.
    ASSERT_EQ(replay(1000), 1000);
    EXPECT_TRUE(healthy->Heartbeat().ok);
    QElapsedTimer t;
    t.start();
    qint64 last = 0, longest = 0;
    QTimer probe;  // on the window thread: the longest gap between two of its ticks
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, t.elapsed() - last);
        last = t.elapsed();
    });
    probe.start(5);
    ASSERT_TRUE(PumpUntil([&] { return MainLogHas(QStringLiteral(" lines not shown")); }));
    const QStringList gap = Lines(ui().Memo5).filter(QStringLiteral(" lines not shown"));
    ASSERT_EQ(gap.size(), 1);
    // Every line of the flood kept or counted (the other controller's may come before or after).
    const int not_shown = gap[0].split(u' ')[0].toInt();
    EXPECT_GE(not_shown + 2000, 5 * 1000);
    EXPECT_LE(not_shown + 2000, 5 * 1000 + 5);
    Pump(300);
    EXPECT_LT(longest, 1000);  // a slice at a time: never the whole backlog at once

    // At 100 frames a second (a second's worth at once), 150 frames take half a second at least.
    SetLimits([](PlatformServer::Limits& l) { l.frames_per_second = 100; });
    auto slowed = Connect(3);
    t.restart();
    std::thread([&] {
        fleet::Bytes burst;
        const fleet::Bytes one = slowed->BuildRequest(0x0006, {});
        for (int i = 0; i < 150; ++i) burst.insert(burst.end(), one.begin(), one.end());
        slowed->SendRaw(burst);
        int replies = 0;
        while (replies < 150 && slowed->ReceiveFrame(3000)) ++replies;
        EXPECT_EQ(replies, 150);
    }).join();
    EXPECT_GE(t.elapsed(), 450);
}

}  // namespace
}  // namespace doorbench
