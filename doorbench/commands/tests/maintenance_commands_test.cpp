// The maintenance commands of the main window against the simulated door controller, over TCP, UDP
// and a serial line: the exact request of each, what the controller keeps afterwards, the log line;
// the failures (silence, a wrong check, a refusal) logged as failures; the password change round
// trip; the popup initialisation as the very first command; the two handlers that send nothing.
#include "doorbench/commands/tests/controller_window.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "platform/clock/clock.h"
#include "sim/crypto/des.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>

#include <functional>

namespace doorbench {
namespace {

class MaintenanceTest : public ControllerWindowTest {};

std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }

struct Case {
    const char* control;
    std::uint16_t command;
    std::function<void(const MainControls&)> set_up;                        // the controls the command is built from
    std::string data;                                                       // the request data expected
    std::string log;                                                        // the log line expected
    std::function<void(sim::ControllerState&, const MainControls&)> check;  // what the controller keeps
};

TEST_F(MaintenanceTest, EachCommandOverEachTransport) {
    const std::array<std::uint8_t, 11> serial{0x20, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C};
    const auto nothing = [](const MainControls&) {};
    // clang-format off
    const Case cases[] = {
        {"Button9", 0x0101, nothing, "00", "读时间成功!2015061009050703", nullptr},
        // The window's clock is fixed at Thursday 2015-03-05 09:04:07.
        {"Button10", 0x0101, nothing, "01201503050904070" "4", "校准时间成功!",
         [](sim::ControllerState& s, const MainControls&) {
             EXPECT_EQ(BytesToHex(s.clock.Bcd().data(), 6), "201503050904");
         }},
        {"Button1", 0x010A, [](const MainControls& ui) { SetControlText(ui.Edit13, QStringLiteral("305419896")); },
         "0112345678", "设置客户代码成功!",
         [](sim::ControllerState& s, const MainControls&) { EXPECT_EQ(s.customer_code, 0x12345678u); }},
        {"Button6", 0x010A, [](const MainControls& ui) { SetControlText(ui.Edit13, QStringLiteral("0")); }, "00",
         "读客户代码成功!12345678",
         [](sim::ControllerState&, const MainControls& ui) { EXPECT_EQ(Text(ui.Edit13), "305419896"); }},
        {"Button5", 0x010B, [](const MainControls& ui) { SetControlText(ui.Edit17, QStringLiteral("2015000000000000000A2b")); },
         "012015000000000000000A2B", "设置序列号成功!",
         [](sim::ControllerState& s, const MainControls&) {
             EXPECT_EQ(BytesToHex(s.serial.data(), 11), "2015000000000000000A2B");
             s.serial = {0x20, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C};
         }},
        {"Button4", 0x010B, [](const MainControls& ui) { SetControlText(ui.Edit17, QString()); }, "00",
         "读序列号成功!201500000000000000012C",
         [](sim::ControllerState&, const MainControls& ui) {
             EXPECT_EQ(Text(ui.Edit17), "201500000000000000012C");
             EXPECT_EQ(Text(ui.Edit12), "201500000000000000012C");
         }},
        {"Button15", 0x01F1,
         [](const MainControls& ui) {
             ui.ComboBox1->setEditText(QStringLiteral("0206"));
             SetChecked(ui.CheckBox42, false);
         },
         "01020600", "设置机型成功!",
         [](sim::ControllerState& s, const MainControls&) {
             EXPECT_EQ(s.model, 0x0206);
             EXPECT_FALSE(s.model_locked);
         }},
        {"Button69", 0x0201,
         [](const MainControls& ui) {
             for (QCheckBox* box : ui.init_flags) SetChecked(box, false);
             SetChecked(ui.init_flags[0], true);  // CheckBox5: the card lists
             SetChecked(ui.init_flags[4], true);  // CheckBox14: back to unregistered
         },
         "0088", "初始化成功!",
         [](sim::ControllerState& s, const MainControls&) {
             EXPECT_EQ(s.last_initialisation, 0x88);
             EXPECT_FALSE(s.registered);
             EXPECT_TRUE(s.doors[2].cards.empty());
         }},
        {"Button74", 0x0402, nothing, "00", "请空记录成功!",
         [](sim::ControllerState& s, const MainControls&) { EXPECT_TRUE(s.records.empty()); }},
    };
    // clang-format on
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        Start(mode);
        {
            auto s = controller_->Lock();
            s->clock.Freeze({2015, 6, 10, 9, 5, 7});
            s->serial = serial;
            s->customer_code = 0x12345678;
            s->registered = true;
            s->records.resize(3);
            s->doors[2].cards.resize(2);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.control);
            c.set_up(Ui());
            const std::size_t before = Frames();
            Click(c.control);
            ASSERT_EQ(Frames(), before + 1);
            EXPECT_EQ(LastFrame(), Head(258, c.command, c.data));
            EXPECT_TRUE(LastCheckOk());
            EXPECT_EQ(LastLog(), c.log);
            // The serial number read is also the platform device number.
            if (std::string(c.control) == "Button4") {
                const auto device = W().Platform().Locked([](const PlatformFields& f) { return f.g_GdCommSnr; });
                EXPECT_EQ(BytesToHex(device.data(), 11), "201500000000000000012C");
            }
            if (c.check) {
                auto s = controller_->Lock();
                c.check(*s, Ui());
            }
        }

        // The description: the data bytes to the end of the frame, check bytes included, in the log;
        // the text up to its zero byte in Edit18.
        controller_->Lock()->description = {'G', 'a', 't', 'e', ' ', 'A'};
        Click("Button7");
        EXPECT_EQ(LastFrame(), Head(258, 0x010C, "00"));
        EXPECT_EQ(LastLog(), "机器描述信息!:" + W().g_CommRecvStr.substr(24));
        EXPECT_EQ(W().g_CommRecvStr.substr(24, 14), "47617465204100");
        EXPECT_EQ(Text(Ui().Edit18), "Gate A");
    }
}

TEST_F(MaintenanceTest, ClockSetOnASundayEndsInWeekdayZero) {
    Start("Udp");
    platform::SetFixedTime({2015, 6, 14, 9, 5, 7, 0});
    Click("Button10");
    EXPECT_EQ(LastFrame(), Head(258, 0x0101, "012015061409050700"));
    platform::SetFixedTime({2015, 6, 13, 23, 59, 59, 999});
    Click("Button10");
    EXPECT_EQ(LastFrame(), Head(258, 0x0101, "012015061323595906"));
}

// Silence, a reply whose check fails and a refusal are failures, each logged with the row's failure
// text; a refusal says so with its status. The command after them works.
TEST_F(MaintenanceTest, FailuresAreLoggedAsFailures) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        Start(mode);
        controller_->SetKnobs({sim::Fault::NoReply, 1});
        Click("Button74");
        EXPECT_EQ(LastLog(), "请空记录失败!(no reply within 1 s)");
        controller_->SetKnobs({sim::Fault::WrongCheck, 1});
        Click("Button74");
        EXPECT_EQ(LastLog(), "请空记录失败!(no reply within 1 s)");
        controller_->SetKnobs({sim::Fault::WrongStatus, 1, 0, 0, 0x05});
        Click("Button74");
        EXPECT_EQ(LastLog(), "请空记录失败!(设备拒绝,状态05)");
        Click("Button74");
        EXPECT_EQ(LastLog(), "请空记录成功!");
        EXPECT_EQ(Frames(), 4u);

        // A locked model takes no further change: the refusal is logged as a failure.
        SetChecked(Ui().CheckBox42, true);
        Click("Button15");
        EXPECT_EQ(LastLog(), "设置机型成功!");
        Ui().ComboBox1->setEditText(QStringLiteral("0106"));
        SetChecked(Ui().CheckBox42, false);
        Click("Button15");
        EXPECT_EQ(LastLog(), "设置机型失败!(设备拒绝,状态01)");
        EXPECT_EQ(controller_->Lock()->model, 0x0406);
        EXPECT_TRUE(controller_->Lock()->model_locked);
    }
}

TEST_F(MaintenanceTest, BadEditTextsSendNothing) {
    Start("Udp");
    const std::size_t boxes = boxes_->Texts().size();
    // A serial number of 21 or 23 characters: nothing sent, nothing logged.
    for (const char* text : {"2015000000000000000A2", "2015000000000000000A2B3"}) {
        SetControlText(Ui().Edit17, QString::fromLatin1(text));
        const int lines = LogLines();
        Click("Button5");
        EXPECT_EQ(Frames(), 0u);
        EXPECT_EQ(LogLines(), lines);
    }
    // Conversion errors end the command with the error box before anything is sent.
    SetControlText(Ui().Edit13, QStringLiteral("12x"));
    Click("Button6");
    Click("Button1");
    Click("Button15");
    SetControlText(Ui().Edit13, QStringLiteral("1"));
    Ui().ComboBox1->setEditText(QStringLiteral("04G6"));
    Click("Button15");
    SetControlText(Ui().Edit17, QStringLiteral("2015000000000000000AZZ"));
    Click("Button5");
    EXPECT_EQ(Frames(), 0u);
    EXPECT_EQ(boxes_->Texts().size(), boxes + 5);
}

// The new key goes enciphered under the current one; the controller takes it, so the old password
// gets no answer over TCP (the MAC fails) and the new one does. A refused change is never logged as
// a change.
TEST_F(MaintenanceTest, PasswordChangeRoundTrip) {
    Start("Tcp");
    const std::string old_key = formatpwd(kControllerPassword);
    SetControlText(Ui().Edit16, QString::fromLatin1(kControllerPassword));
    SetControlText(Ui().Edit21, QStringLiteral("NewPass1"));
    Click("Button8");
    EXPECT_EQ(LastLog(), "修改密码成功!");
    // The data: the new key under 3DES-ECB with the old key, as the controller's own cipher sees it.
    const auto expected =
        sim::crypto::TripleDesEncrypt(sim::KeyOfPassword(kControllerPassword), HexToBytes(formatpwd("NewPass1")));
    EXPECT_EQ(LastFrame(), Head(258, 0x0207, BytesToHex(expected)));
    EXPECT_EQ(controller_->Lock()->maintenance_key, sim::KeyOfPassword("NewPass1"));

    Click("Button9");
    EXPECT_EQ(LastLog(), "读时间失败!(no reply within 1 s)");
    EXPECT_FALSE(LastCheckOk());
    SetControlText(Ui().Edit16, QStringLiteral(" NewPass1 "));
    Click("Button9");
    EXPECT_TRUE(LastCheckOk());
    EXPECT_EQ(LastLog().substr(0, std::string("读时间成功!").size()), "读时间成功!");
    EXPECT_NE(W().g_commPwd, old_key);

    // A controller that refuses the change.
    controller_->SetHandler(0x0207, [](sim::ControllerState&, const sim::Request&) {
        return sim::Answer{sim::kStatusRefused, {}};
    });
    SetControlText(Ui().Edit21, QStringLiteral("Other"));
    Click("Button8");
    EXPECT_EQ(LastLog(), "修改密码失败!(设备拒绝,状态01)");
    EXPECT_EQ(controller_->Lock()->maintenance_key, sim::KeyOfPassword("NewPass1"));
}

// The popup initialisation as the very first command: no key was set yet, so Edit16's is used; it
// goes to machine 1, its texts go into the log without counter and time, and the commands after it
// go to machine 1 too. Its open failure is a message box.
TEST_F(MaintenanceTest, PopupInitialisationGoesToMachineOne) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        Start(mode);
        W().g_commPwd.clear();
        controller_->Lock()->registered = true;
        Click("N5");
        EXPECT_EQ(LastFrame(), Head(1, 0x0201, "0008"));
        EXPECT_TRUE(LastCheckOk());
        EXPECT_EQ(Ui().Memo5->toPlainText().split(u'\n').back().toStdString(), "初始化成功!");
        EXPECT_FALSE(controller_->Lock()->registered);
        EXPECT_EQ(W().g_ReaderNo, 1);
        Click("Button74");
        EXPECT_EQ(LastFrame(), Head(1, 0x0402, "00"));
    }
    W().DeviceSelect = {};
    Click("N5");
    ASSERT_FALSE(boxes_->Texts().empty());
    EXPECT_EQ(boxes_->Texts().back(), "打开失败(no device chosen in the device list)");
}

TEST_F(MaintenanceTest, SelectAllAndTheHiddenMemoryGroup) {
    window_ = std::make_unique<TfrmMain>(paths_);
    SetChecked(Ui().CheckBox11, true);
    W().CheckBox11Click();
    for (QCheckBox* box : Ui().init_flags) EXPECT_TRUE(box->isChecked());
    SetChecked(Ui().CheckBox11, false);
    W().CheckBox11Click();
    for (QCheckBox* box : Ui().init_flags) EXPECT_FALSE(box->isChecked());

    // Clicks on the picture: the 11th shows the memory group.
    for (int click = 1; click <= 11; ++click) {
        EXPECT_TRUE(Ui().GroupBox16->isHidden()) << click;
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(Ui().Image3, &press);
        QApplication::sendEvent(Ui().Image3, &release);
    }
    EXPECT_FALSE(Ui().GroupBox16->isHidden());
    EXPECT_EQ(W().Image3Tag, 11);
}

}  // namespace
}  // namespace doorbench
