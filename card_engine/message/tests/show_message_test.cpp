// A GBK text reaches the message layer as UTF-8 with the control's title, in traditional
// characters when the OEM code page setting is 950; window texts likewise.
#include "card_engine/message/show_message.h"

#include "platform/msgbox/scripted_driver.h"
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Copies the UTF-8 code units byte by byte into a std::string, so u8 literals can be compared with
// the UTF-8 texts the scripted driver records.
std::string U8(std::u8string_view s) { return std::string(s.begin(), s.end()); }

class ShowMessageTest : public ::testing::Test {
protected:
    // Puts the OEM code page back to 936 after each test, so a test that switches to 950 does not
    // leave traditional conversion on for the tests after it.
    void TearDown() override { platform::SetOemCodePage(936); }
    std::shared_ptr<platform::ScriptedMessageDriver> script_ = std::make_shared<platform::ScriptedMessageDriver>();
    // Declared after script_ because members are built in declaration order, so script_ already
    // exists here; while the fixture lives, message boxes reach the script.
    platform::ScopedMessageDriver use_{script_};
};

TEST_F(ShowMessageTest, GbkTextArrivesAsUtf8WithTheControlTitle) {
    ShowMessage("Mifare卡复位失败！");
    ShowMessage("");
    ShowMessage(nullptr);
    const auto shown = script_->Shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, U8(u8"Mifare卡复位失败！"));
    EXPECT_EQ(shown[0].caption, "norixctl");
    EXPECT_EQ(shown[0].style, unsigned(platform::MB_OK));
    EXPECT_EQ(shown[1].text, "");
    EXPECT_EQ(shown[2].text, "");
}

TEST_F(ShowMessageTest, TraditionalCharactersUnderOemCodePage950) {
    ASSERT_TRUE(platform::SetOemCodePage(950));
    ShowMessage("[%s]处理出错,错误码:%02x %02x");
    ShowMessage("无法检测到NORIX平台企业用户母卡，请确定卡已插好！");
    EXPECT_EQ(script_->Texts(), (std::vector<std::string>{U8(u8"[%s]處理出錯,錯誤碼:%02x %02x"),
                                                          U8(u8"無法檢測到NORIX平台企業用戶母卡，請確定卡已插好！")}));
}

// Starts as "unset" so that a call setting an empty text can be told apart from no call at all.
struct RecordingWindow : TextWindow {
    std::u16string text = u"unset";
    void SetText(const std::u16string& t) override { text = t; }
};

TEST_F(ShowMessageTest, WindowTextFollowsTheSameRules) {
    RecordingWindow window;
    SetWindowTextGbk("正在处理：", window);
    EXPECT_EQ(window.text, u"正在处理：");
    ASSERT_TRUE(platform::SetOemCodePage(950));
    SetWindowTextGbk("总体进度：", window);
    EXPECT_EQ(window.text, u"總體進度：");
    SetWindowTextGbk(nullptr, window);
    EXPECT_EQ(window.text, u"");
    // Window texts never pass through the message layer, so no box is recorded.
    EXPECT_TRUE(script_->Shown().empty());
}

}  // namespace
