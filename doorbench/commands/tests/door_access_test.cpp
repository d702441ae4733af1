// Door-access data and platform client commands of the main window against the simulated door
// controller over TCP, UDP and a serial line: the exact data each builder makes from the window's
// fields, the range errors that send nothing, writes read back through the maintenance reads, and
// the failures of a platform reply (silence, a failing check, a refusal, a late reply) logged as
// failures.
#include "doorbench/commands/tests/controller_window.h"
#include "sim/doorfleet/doorfleet_sim.h"
#include "doorbench/form/form_builder.h"
#include "sim/crypto/des.h"
#include "sim/doorctl/door_access.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QTimer>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <functional>

namespace doorbench {
namespace {

class DoorAccessTest : public ControllerWindowTest {
protected:
    // A fresh controller and window over `mode`, with the page texts of the form (the settings
    // file's defaults differ for the card number, the last date and the holiday days).
    void Begin(const char* mode) {
        Start(mode);
        SetControlText(D().Edit58, QStringLiteral("123"));
        SetControlText(D().Edit63, QStringLiteral("2015-12-10"));
        SetControlText(D().Edit89, QStringLiteral("13-12-17"));
        SetControlText(D().Edit90, QStringLiteral("13-12-20"));
    }
    const DoorControls& D() { return W().DoorUi(); }
    // The data of the last platform frame the controller received, as hexadecimal text.
    std::string LastData() const {
        const auto log = controller_->Log();
        if (log.empty() || log.back().bytes.size() < 23 || log.back().bytes[0] != 0x01) return "<none>";
        const auto& b = log.back().bytes;
        return BytesToHex(b.data() + 19, b.size() - 23);
    }
    std::string Memo4() const { return W().DoorUi().Memo4->toPlainText().toStdString(); }
    const DoorControls& D() const { return window_->DoorUi(); }
    TfrmMain& W() const { return *window_; }
};

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct BuilderCase {
    const char* name;
    const char* control;
    std::function<void(const DoorControls&)> set_up;
    std::string data;  // expected data; empty: checked by `check`
    std::function<void(const std::string&)> check = nullptr;
};

TEST_F(DoorAccessTest, EachBuilderGivesItsExactData) {
    Begin("Tcp");
    const std::string card_line =
        "00" + std::string(20, '0') + "0000007B" + "11" + "1234ffff" + "8888ffff" + "20131210" + "20151210";
    // clang-format off
    const BuilderCase cases[] = {
        {"door parameters with the stored values", "BitBtn9", [](const DoorControls&) {},
         "00" "1723" "00000001" "05" "00000000" "0000000A" "00" "0000007B" "00000457" "000056CE" "0000014D" "000001BC" "000015B3"},
        {"door parameters, door 3, two cards", "BitBtn9",
         [](const DoorControls& d) {
             d.para_doors[3]->setChecked(true);
             for (auto* b : d.options) b->setChecked(false);
             d.options[15]->setChecked(true);
             SetControlText(d.Edit74, QStringLiteral("4294967295"));
             SetControlLines(d.Memo13, {QStringLiteral("1"), QStringLiteral("4294967295")});
         },
         "03" "8000" "FFFFFFFF" "05" "00000000" "0000000A" "00" "00000001" "FFFFFFFF" + Repeat("FFFFFFFF", 4)},
        {"remote control door 2, action 7, delay 0", "Button68",
         [](const DoorControls& d) {
             d.remote_doors[2]->setChecked(true);
             d.actions[6]->setChecked(true);
             SetControlText(d.Edit73, QStringLiteral("0"));
         },
         "02070000"},
        {"remote control, delay 65535", "Button68", [](const DoorControls& d) { SetControlText(d.Edit73, QStringLiteral("65535")); },
         "0001FFFF"},
        {"multi-card line 1,,2", "Button67",
         [](const DoorControls& d) { SetControlLines(d.ListBox3, {QStringLiteral("1,,2")}); },
         "00" "00000001" "00000000" "00000002" + Repeat("00000000", 7)},
        {"password users as stored", "Button78", [](const DoorControls&) {},
         "0101" "00898632" "0201" "001D1A35" "0301" "0023C26E" "0400" "002C267F" "7900" "00788AFC"},
        {"password users, empty memo", "Button78", [](const DoorControls& d) { SetControlLines(d.Memo14, {}); }, ""},
        {"door status", "Button76", [](const DoorControls&) {}, ""},
        {"card list of one stored line", "Button59",
         [&card_line](const DoorControls& d) { SetControlLines(d.Memo16, {QString::fromStdString(card_line)}); },
         "01" "0001" "00000000" "00000001" + QString::fromStdString(card_line).toUpper().toStdString()},
        {"week plan of five lines", "BitBtn14",
         [](const DoorControls& d) {
             QStringList lines;
             for (int i = 0; i < 5; ++i) lines << QString::fromStdString(Repeat("0800100000", 5));
             SetControlLines(d.Memo17, lines);
         },
         "", [](const std::string& data) {
             EXPECT_EQ(data.size(), 2u * (2 + 125 + 4));
             EXPECT_EQ(data.substr(0, 4), "0001");
             EXPECT_EQ(data.substr(data.size() - 8), "00000001");
         }},
        {"holiday plan of ten lines", "Button60",
         [](const DoorControls& d) {
             QStringList lines;
             for (int i = 0; i < 10; ++i) lines << QString::fromStdString("131217131220" + Repeat("0800100000", 5));
             SetControlLines(d.Memo1, lines);
         },
         "", [](const std::string& data) { EXPECT_EQ(data.size(), 2u * (2 + 310 + 4)); }},
        {"communication parameters as stored", "Button58", [](const DoorControls&) {},
         "00" "0800120018002300" "0001" "01" "000A" "0005" "03"},
        {"communication parameters by the rule, cache 65537", "Button58",
         [](const DoorControls& d) {
             d.RadioButton17->setChecked(true);
             SetControlText(d.Edit49, QStringLiteral("65537"));
         },
         "01" "0800120018002300" "0001" "01" "000A" "0005" "03"},
        // The new key goes enciphered with 3DES under the current communication key.
        {"communication key", "Button19",
         [](const DoorControls& d) { SetControlText(d.Edit50, QStringLiteral("0011 2233445566778899AABBCCDDEEFF")); },
         "20150305090407" + BytesToHex(sim::crypto::TripleDesEncrypt(sim::DefaultCommKey(),
                                                                   HexToBytes("00112233445566778899AABBCCDDEEFF")))},
        // A count typed after the last change of the card lines is sent as typed.
        {"card list with a typed count", "Button59",
         [&card_line](const DoorControls& d) {
             SetControlLines(d.Memo16, {QString::fromStdString(card_line)});
             SetControlText(d.Edit79, QStringLiteral("3"));
         },
         "01" "0003" "00000000" "00000001" + QString::fromStdString(card_line).toUpper().toStdString()},
        {"server address", "Button79",
         [](const DoorControls& d) {
             SetControlText(d.Edit51, QStringLiteral("172.16.254.3"));
             SetControlText(d.Edit52, QStringLiteral("10001"));
         },
         "20150305090407" "AC10FE03" "2711"},
    };
    // clang-format on
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Begin("Tcp");
        c.set_up(D());
        const std::size_t before = Frames();
        Click(c.control);
        ASSERT_TRUE(controller_->WaitForLog(before + 1, 2000));
        if (c.check) c.check(LastData());
        else EXPECT_EQ(LastData(), c.data);
        EXPECT_TRUE(LastCheckOk());
    }
}

TEST_F(DoorAccessTest, ListBuildersMakeTheirLines) {
    Begin("Tcp");
    Click("Button65");
    ASSERT_EQ(ControlLines(D().Memo16).size(), 1);
    EXPECT_EQ(ControlLines(D().Memo16)[0].toStdString(), "00" + std::string(20, '0') +
                                                             "0000007B"
                                                             "11"
                                                             "1234ffff"
                                                             "8888ffff"
                                                             "20131210"
                                                             "20151210");
    EXPECT_EQ(D().Edit79->text(), u"1");
    // The week plan in the high half of the plan byte, the holiday plan in the low half.
    SetControlText(D().Edit82, QStringLiteral("3"));
    SetControlText(D().Edit59, QStringLiteral("12"));
    D().card_doors[2]->setChecked(true);
    Click("Button65");
    EXPECT_EQ(ControlLines(D().Memo16)[1].mid(0, 2), u"02");
    EXPECT_EQ(ControlLines(D().Memo16)[1].mid(30, 2), u"3C");

    Click("Button62");
    EXPECT_EQ(ControlLines(D().Memo17)[0].toStdString(),
              "0800100000"
              "1000140000"
              "1400180000"
              "1800200000"
              "2000080000");
    for (int i = 0; i < 8; ++i) Click("Button62");
    EXPECT_EQ(ControlLines(D().Memo17).size(), 7);

    Click("Button61");
    EXPECT_EQ(ControlLines(D().Memo1)[0].toStdString(),
              "131217"
              "131220"
              "0800100000"
              "1000140000"
              "1400180000"
              "1800200000"
              "2000080000");
    for (int i = 0; i < 12; ++i) Click("Button61");
    EXPECT_EQ(ControlLines(D().Memo1).size(), 10);

    for (int i = 0; i < 12; ++i) Click("Button66");
    EXPECT_EQ(ControlLines(D().ListBox3).size(), 10);
    EXPECT_EQ(Frames(), 0u);
}

// A field that is no number, or that does not fit its field, ends the command with the conversion
// error before anything is sent; so does a list line that is not its record.
TEST_F(DoorAccessTest, RangeErrorsSendNothing) {
    Begin("Tcp");
    struct Bad {
        const char* control;
        std::function<void(const DoorControls&)> set_up;
    };
    // clang-format off
    const Bad cases[] = {
        {"BitBtn9", [](const DoorControls& d) { SetControlText(d.Edit75, QStringLiteral("256")); }},
        {"BitBtn9", [](const DoorControls& d) { SetControlText(d.Edit74, QStringLiteral("4294967296")); }},
        {"BitBtn9", [](const DoorControls& d) { SetControlText(d.Edit76, QStringLiteral("-1")); }},
        {"BitBtn9", [](const DoorControls& d) { SetControlLines(d.Memo13, {QStringLiteral("12a")}); }},
        {"Button68", [](const DoorControls& d) { SetControlText(d.Edit73, QStringLiteral("65536")); }},
        {"Button68", [](const DoorControls& d) { SetControlText(d.Edit73, QStringLiteral("x")); }},
        {"Button78", [](const DoorControls& d) { SetControlLines(d.Memo14, {QStringLiteral("256:1-5")}); }},
        {"Button78", [](const DoorControls& d) { SetControlLines(d.Memo14, {QStringLiteral("1-5")}); }},
        {"Button67", [](const DoorControls& d) { SetControlLines(d.ListBox3, {QStringLiteral("1,4294967296")}); }},
        {"Button59", [](const DoorControls& d) { SetControlLines(d.Memo16, {QString(64, u'G')}); }},
        {"Button59", [](const DoorControls& d) { SetControlLines(d.Memo16, {QString(62, u'0')}); }},
        {"BitBtn14", [](const DoorControls& d) { SetControlText(d.Edit87, QStringLiteral("16")); }},
        {"BitBtn14", [](const DoorControls& d) { SetControlText(d.Edit87, QStringLiteral("0")); }},
        {"Button79", [](const DoorControls& d) { SetControlText(d.Edit52, QStringLiteral("65536")); }},
        {"Button79", [](const DoorControls& d) { SetControlText(d.Edit51, QStringLiteral("10.0.0.256")); }},
        {"Button58", [](const DoorControls& d) { SetControlText(d.Edit54, QStringLiteral("08001200180023")); }},
        {"Button19", [](const DoorControls& d) { SetControlText(d.Edit50, QStringLiteral("9C4E7A15")); }},
        {"Button65", [](const DoorControls& d) { SetControlText(d.Edit62, QStringLiteral("2013-1-5")); }},
        {"Button65", [](const DoorControls& d) { SetControlText(d.Edit60, QStringLiteral("12a4")); }},
        {"Button65", [](const DoorControls& d) { SetControlText(d.Edit82, QStringLiteral("16")); }},
        {"Button62", [](const DoorControls& d) { SetControlText(d.day_modes[2], QStringLiteral("300")); }},
        {"Button61", [](const DoorControls& d) { SetControlText(d.Edit89, QStringLiteral("13-12")); }},
    };
    // clang-format on
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.control);
        Begin("Tcp");
        c.set_up(D());
        const std::size_t boxes = boxes_->Texts().size();
        Click(c.control);
        EXPECT_EQ(boxes_->Texts().size(), boxes + 1);
        EXPECT_EQ(Frames(), 0u);
        EXPECT_EQ(ControlLines(D().Memo16).size(), c.control == std::string("Button59") ? 1 : 0);
        EXPECT_TRUE(ControlLines(D().Memo17).isEmpty());
        EXPECT_TRUE(ControlLines(D().Memo1).isEmpty());
    }
}

// The three empty-list checks and the card list too long for one frame: a message, nothing sent.
TEST_F(DoorAccessTest, ListChecksShowAMessageAndSendNothing) {
    Begin("Tcp");
    const std::size_t boxes = boxes_->Texts().size();
    Click("Button59");  // no card lines
    SetControlLines(D().Memo1, QStringList(9, QString::fromStdString("131217131220" + Repeat("0800100000", 5))));
    Click("Button60");  // nine holiday lines
    Click("Button67");  // no groups
    for (int i = 0; i < 15; ++i) Click("Button65");
    Click("Button59");  // fifteen card lines
    // Lists loaded from files can hold more than a frame carries: twelve groups are 481 bytes.
    SetControlLines(D().ListBox3, QStringList(12, QStringLiteral("1,2")));
    Click("Button67");
    EXPECT_EQ(boxes_->Texts().size(), boxes + 5);
    EXPECT_EQ(Frames(), 0u);
    SetControlLines(D().Memo16, ControlLines(D().Memo16).mid(0, 14));
    Click("Button59");
    ASSERT_TRUE(controller_->WaitForLog(1, 2000));
    EXPECT_EQ(LastData().size(), 2u * (11 + 14 * 32));
}

// Written as platform frames, read back through the maintenance reads into Memo4, over each link.
TEST_F(DoorAccessTest, WriteThenReadBackOverEachLink) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        Begin(mode);
        SetControlText(D().Edit74, QStringLiteral("7"));
        Click("BitBtn9");
        EXPECT_EQ(LastLog(), "设置门参数成功!");
        Click("Button17");
        EXPECT_NE(Memo4().find("!读门控参数0:A1A2A3"), std::string::npos) << Memo4();
        EXPECT_NE(Memo4().find("\n参数版本:7\n"), std::string::npos) << Memo4();

        SetControlText(D().Edit58, QStringLiteral("9509065"));
        Click("Button65");
        Click("Button59");
        EXPECT_EQ(LastLog(), "设置名单成功!");
        SetControlText(Ui().Edit22, QStringLiteral("9509065"));
        Click("Button18");
        EXPECT_NE(Memo4().find("\n物理卡号:9509065\n"), std::string::npos) << Memo4();
        EXPECT_EQ(W().g_ReaderNo, 1);

        for (int i = 0; i < 7; ++i) Click("Button62");
        SetControlText(D().Edit87, QStringLiteral("1"));
        Click("BitBtn14");
        EXPECT_EQ(LastLog(), "设置周计划成功!");
        for (int i = 0; i < 10; ++i) Click("Button61");
        Click("Button60");
        EXPECT_EQ(LastLog(), "设置假日计划成功!");
        Click("Button21");
        EXPECT_NE(Memo4().find("!读周计划0\n编号1:A1A2A3"), std::string::npos) << Memo4();
        EXPECT_NE(Memo4().find("星期6 :[FD1:08:00~10:00:单卡开门]"), std::string::npos);
        EXPECT_NE(Memo4().find("编号2:失败"), std::string::npos);
        Click("Button22");
        EXPECT_NE(Memo4().find("序号10:启止时间:(131217~131220)"), std::string::npos) << Memo4();

        SetControlLines(D().ListBox3, {QStringLiteral("122,234")});
        Click("Button67");
        EXPECT_EQ(LastLog(), "设置多卡开门成功!");
        Click("Button23");
        EXPECT_NE(Memo4().find("!读多卡参数0:"), std::string::npos);
        EXPECT_NE(Memo4().find("01"
                               "0000007A"
                               "000000EA" +
                               Repeat("00000000", 8)),
                  std::string::npos)
            << Memo4();

        Click("Button78");
        EXPECT_EQ(LastLog(), "mima成功!");
        Click("Button24");
        EXPECT_NE(Memo4().find("05"
                               "010100898632"),
                  std::string::npos)
            << Memo4();

        // Door 1 forced closed: the status shows it closed and forced.
        D().remote_doors[1]->setChecked(true);
        D().actions[2]->setChecked(true);
        Click("Button68");
        EXPECT_EQ(LastLog(), "远程控门成功!");
        D().remote_doors[0]->setChecked(true);
        D().actions[0]->setChecked(true);
        Click("Button68");
        Click("Button76");
        EXPECT_EQ(LastLog(), "获取机器状态成功!");
        EXPECT_EQ(D().Edit109->text(), u"4");
        EXPECT_EQ(D().status_labels[0]->text(), u"门号:0,状态: open,pc强制:是,rd1:WG26,rd2:WG2600010101010000");
        EXPECT_EQ(D().status_labels[1]->text(),
                  u"门号:1,状态:close,pc强制:是,rd1:WG26,rd2:WG26"
                  "01000101010000");
        EXPECT_EQ(Ui().door_images[0]->pixmap().toImage(), DoorPicture(true).toImage());
        EXPECT_EQ(Ui().door_images[1]->pixmap().toImage(), DoorPicture(false).toImage());
        auto s = controller_->Lock();
        EXPECT_EQ(s->doors[1].status[1], 0);
        EXPECT_EQ(s->doors[1].status[2], 1);
    }
}

TEST_F(DoorAccessTest, PlanLoopStopsAtTheFirstPlanWithoutAReply) {
    Begin("Udp");
    {
        auto s = controller_->Lock();
        for (int plan = 1; plan <= 3; ++plan) s->doors[2].week_plans[plan] = sim::Bytes(175, 0x08);
    }
    D().read_doors[2]->setChecked(true);
    Click("Button21");
    const std::string memo = Memo4();
    EXPECT_NE(memo.find("!读周计划2\n编号1:"), std::string::npos) << memo;
    EXPECT_NE(memo.find("编号3:A1A2A3"), std::string::npos);
    EXPECT_NE(memo.find("编号4:失败"), std::string::npos);
    EXPECT_EQ(memo.find("编号5"), std::string::npos);
    EXPECT_EQ(Frames(), 4u);
    // Each request carries door 02 and its plan number.
    EXPECT_EQ(LastFrame().substr(24), "000204");
}

TEST_F(DoorAccessTest, LastSwipeAndShortReplies) {
    Begin("Tcp");
    controller_->Lock()->last_swipe = {0x00, 0x01, 0xD4, 0xC0, 0x05};
    Click("Button16");
    EXPECT_EQ(LastLog(), "读最后一次刷卡成功!0001D4C0");
    EXPECT_NE(Memo4().find("\n120000,05"), std::string::npos) << Memo4();
    // A door-parameter reply shorter than its record: the raw line and an empty decoded line.
    controller_->SetHandler(0x0502, [](sim::ControllerState&, const sim::Request&) {
        return sim::Answer{0, sim::Bytes(20, 1)};
    });
    D().Memo4->clear();
    Click("Button17");
    const QStringList lines = D().Memo4->toPlainText().split(u'\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("!读门控参数0:A1A2A3")));
    EXPECT_EQ(lines[2], QString());
    // A read that fails says so with its door.
    controller_->SetKnobs({sim::Fault::NoReply, 1});
    D().read_doors[3]->setChecked(true);
    Click("Button23");
    EXPECT_NE(Memo4().find("!读多卡参数3:失败"), std::string::npos) << Memo4();
}

// No reply, a reply whose MAC fails, a refusal and a late reply are failures on every link.
TEST_F(DoorAccessTest, PlatformFaultsAreFailures) {
    struct FaultCase {
        sim::Knobs knobs;
        const char* reason;
    };
    // clang-format off
    const FaultCase faults[] = {
        {{sim::Fault::NoReply, 1}, "无应答"},
        {{sim::Fault::WrongCheck, 1}, "MAC错误"},
        {{sim::Fault::WrongStatus, 1}, "设备拒绝"},
        {{sim::Fault::Late, 1, 1500}, "无应答"},
    };
    // clang-format on
    for (const char* mode : kModes) {
        for (const FaultCase& f : faults) {
            SCOPED_TRACE(std::string(mode) + " " + f.reason);
            Begin(mode);
            controller_->SetKnobs(f.knobs);
            Click("Button68");
            EXPECT_EQ(LastLog(), std::string("远程控门失败!(") + f.reason + ")");
            EXPECT_EQ(W().Ui().Memo5->toPlainText().count(QStringLiteral("成功")), 0);
        }
    }
    // A frame for another device gets no answer from the controller.
    Begin("Tcp");
    controller_->Lock()->serial[10] = 1;
    Click("Button76");
    EXPECT_EQ(LastLog(), "获取机器状态fail!(无应答)");
    EXPECT_FALSE(LastCheckOk());
}

// The controller takes the new communication key after its reply; the tool uses it for that
// controller from then on. A change without a reply leaves the key and says so.
TEST_F(DoorAccessTest, CommunicationKeyChangeIsAdopted) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        Begin(mode);
        controller_->SetKnobs({sim::Fault::NoReply, 1});
        SetControlText(D().Edit50, QStringLiteral("00112233445566778899AABBCCDDEEFF"));
        Click("Button19");
        EXPECT_EQ(LastLog(), "通讯密钥未更新,仍用原通讯密钥");
        Click("Button19");
        EXPECT_EQ(LastLog(), "更新通讯密码成功!(已采用新通讯密钥)");
        EXPECT_EQ(BytesToHex(controller_->Lock()->comm_key.data(), 16), "00112233445566778899AABBCCDDEEFF");
        Click("Button76");
        EXPECT_EQ(LastLog(), "获取机器状态成功!");
        EXPECT_TRUE(LastCheckOk());
    }
    // The tool's server checks and answers that controller's frames under its new key, also after
    // a restart of the tool; other controllers stay on the communication key.
    const auto heartbeat = [this](const sim::doorfleet::DeviceNumber& device, const char* key) {
        SetControlText(Ui().Edit108, QStringLiteral("0"));
        Ui().Button72->click();
        sim::doorfleet::Controller c(device, sim::doorfleet::ParseKey(key));
        c.Connect("127.0.0.1", W().Server().Port());
        return c.Heartbeat().ok;
    };
    const sim::doorfleet::DeviceNumber own{};  // the controller's, as Edit12 left it
    EXPECT_TRUE(heartbeat(own, "00112233445566778899AABBCCDDEEFF"));
    EXPECT_FALSE(heartbeat(own, kDefaultPlatformKey));
    EXPECT_TRUE(heartbeat(sim::doorfleet::FleetDeviceNumber(1), kDefaultPlatformKey));
    window_ = std::make_unique<TfrmMain>(paths_);
    EXPECT_TRUE(heartbeat(own, "00112233445566778899AABBCCDDEEFF"));
}

// With Edit12 empty a request goes out with device number zero; the controller on the target's link
// answers with its own number, which counts, and fills Edit12; the next request carries it.
TEST_F(DoorAccessTest, ARequestWithoutADeviceNumberTakesTheTargetsAnswerAndLearnsItsNumber) {
    Begin("Tcp");
    const std::array<std::uint8_t, 11> serial{0x20, 0x26, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    {
        auto state = controller_->Lock();
        state->serial = serial;
        state->answers_device_zero = true;
    }
    ASSERT_TRUE(Ui().Edit12->text().isEmpty());
    Click("Button76");
    EXPECT_EQ(LastLog(), "获取机器状态成功!");
    EXPECT_EQ(Ui().Edit12->text(), u"2026000000000000001234");
    Click("Button76");
    EXPECT_EQ(LastLog(), "获取机器状态成功!");
    EXPECT_EQ(LastFrame().substr(16, 22), "2026000000000000001234");
}

// The platform reply wait is Timer3's 4 s on TCP too, and the window goes on meanwhile: a reply
// after 3.5 s counts (the maintenance wait over TCP gives up after 3 s), and a timer of the window
// keeps ticking.
TEST_F(DoorAccessTest, ThePlatformWaitIsFourSecondsWithTheWindowGoingOn) {
    Begin("Tcp");
    W().Link().SetTcpWaitMs(3000);
    W().Timer("Timer3")->setInterval(4000);
    controller_->SetKnobs({sim::Fault::Late, 1, 3500});
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start(50);
    Click("Button76");
    EXPECT_EQ(LastLog(), "获取机器状态成功!");
    EXPECT_GE(ticks, 40);
}

// 0005 after a restart sends the session interval and heartbeat the user set, not the resend
// time-out and count that share their older settings keys.
TEST_F(DoorAccessTest, CommunicationParametersAfterARestartAreTheUsersOwn) {
    Begin("Tcp");
    SetControlText(D().Edit11, QStringLiteral("7"));
    SetControlText(D().Edit53, QStringLiteral("99"));
    ASSERT_TRUE(W().close());
    window_ = std::make_unique<TfrmMain>(paths_);
    window_->Timer("Timer3")->setInterval(1000);
    Aim("Tcp");
    const std::size_t before = Frames();
    Click("Button58");
    ASSERT_TRUE(controller_->WaitForLog(before + 1, 2000));
    EXPECT_EQ(LastData(), "00" "0800120018002300" "0001" "07" "0063" "0005" "03");
}

// A status reply that says four doors but holds one record shows that one only.
TEST_F(DoorAccessTest, ShortStatusReplyShowsOnlyTheRecordsItHolds) {
    Begin("Usart");
    controller_->SetPlatformHandler(0x4408, [](sim::ControllerState&, const sim::Request&) {
        return sim::Answer{0, {0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00}};
    });
    Click("Button76");
    EXPECT_EQ(LastLog(), "获取机器状态成功!");
    EXPECT_EQ(D().Edit109->text(), u"4");
    EXPECT_EQ(D().status_labels[0]->text(),
              u"门号:0,状态:close,pc强制:否,rd1:WG26,rd2:WG340000000102"
              "0000");
    EXPECT_EQ(D().status_labels[1]->text(), u"Label15");
}

// The small handlers of the pages: the door pictures of Button14, the help of Button2, the
// restored upload times of Button25, and the lists that a double click empties.
TEST_F(DoorAccessTest, SmallHandlers) {
    Begin("Tcp");
    Click("Button14");
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(Ui().door_images[k]->pixmap().toImage(), DoorPicture(k == 1 || k == 2).toImage()) << k;
    Click("Button2");
    ASSERT_FALSE(boxes_->Texts().empty());
    EXPECT_EQ(boxes_->Texts().back(), "0=刷卡开门 \r2=常闭（刷卡不开门）\r3=常开（效果同刷卡开门）\r4-卡+密码\r1-多卡");
    SetControlText(D().Edit54, QStringLiteral("1"));
    Click("Button25");
    EXPECT_EQ(D().Edit54->text(), u"0800120018002300");
    Click("Button65");
    SetControlLines(D().ListBox3, {QStringLiteral("1")});
    AddControlLine(D().Memo4, QStringLiteral("x"));
    for (QWidget* list : std::initializer_list<QWidget*>{D().Memo16, D().ListBox3, D().Memo4, D().Memo13}) {
        QWidget* target = qobject_cast<QAbstractScrollArea*>(list)->viewport();
        QMouseEvent click(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &click);
        EXPECT_TRUE(ControlLines(list).isEmpty()) << list->objectName().toStdString();
    }
    EXPECT_EQ(D().Edit79->text(), u"0");
}

TEST_F(DoorAccessTest, NoTargetAndQueueMode) {
    Begin("Tcp");
    W().DeviceSelect = {};
    Click("Button76");
    EXPECT_EQ(LastLog(), "打开失败(no device chosen in the device list)");
    Aim("Tcp");
    W().g_GdZhudongMode = true;
    Click("Button68");
    Click("Button58");
    EXPECT_EQ(W().Control<QTreeWidget>("ListView3")->topLevelItemCount(), 2);
    Aim("Udp");
    Click("Button68");
    EXPECT_EQ(W().Control<QTreeWidget>("ListView3")->topLevelItemCount(), 2);
    EXPECT_EQ(Frames(), 0u);
}

}  // namespace
}  // namespace doorbench
