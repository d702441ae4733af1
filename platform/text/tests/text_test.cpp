// Conversions between GBK, the ANSI code page, UTF-16 and UTF-8; cutting to a buffer; the
// traditional-character mapping. Narrow literals are GBK here (as in the system's code), u8""
// literals UTF-8, u"" literals UTF-16.
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <memory>
#include <string>

namespace {

using namespace platform;

std::string U8(std::u8string_view s) { return std::string(s.begin(), s.end()); }

// Restores the code page settings after a test.
class TextTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetAnsiCodePage(936);
        SetOemCodePage(936);
    }
};

TEST_F(TextTest, DefaultsAreGbk) {
    EXPECT_EQ(AnsiCodePage(), 936);
    EXPECT_EQ(OemCodePage(), 936);
}

TEST_F(TextTest, GbkUtf16Utf8RoundTrips) {
    struct Case {
        std::string gbk;
        std::u16string utf16;
        std::string utf8;
    };
    // clang-format off
    const Case cases[] = {
        {"", u"", ""},
        {"ABC 123", u"ABC 123", "ABC 123"},
        {"[%s]处理出错,错误码:%02x %02x", u"[%s]处理出错,错误码:%02x %02x", U8(u8"[%s]处理出错,错误码:%02x %02x")},
        {"重要错误,请联系开发人员！", u"重要错误,请联系开发人员！", U8(u8"重要错误,请联系开发人员！")},
        {"\x80", u"€", U8(u8"€")},  // code page 936's single-byte euro sign
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(GbkToUtf16(c.gbk), c.utf16);
        EXPECT_EQ(Utf16ToGbk(c.utf16), c.gbk);
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
        EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk);
    }
}

TEST_F(TextTest, BadInputIsReplacedAndNothingElseIsLost) {
    EXPECT_EQ(GbkToUtf16("A\xFF"
                         "B"),
              u"A\uFFFDB");                           // no such byte in GBK
    EXPECT_EQ(GbkToUtf16("AB\xB4"), u"AB\uFFFD");     // a lead byte cut off at the end
    EXPECT_EQ(Utf16ToGbk(u"A\u0E01B"), "A?B");        // a character GBK lacks
    EXPECT_EQ(Utf8ToUtf16("x\xC3(y"), u"x\uFFFD(y");  // broken UTF-8
    EXPECT_EQ(ToUtf16(12345, "abc"), u"");            // no such code page
}

TEST_F(TextTest, AnsiFollowsTheSetting) {
    EXPECT_EQ(AnsiToUtf8("卡号"), U8(u8"卡号"));
    ASSERT_TRUE(SetAnsiCodePage(950));
    EXPECT_EQ(Utf8ToAnsi(U8(u8"卡號")), "\xA5\x64\xB8\xB9");  // Big5
    ASSERT_TRUE(SetAnsiCodePage(65001));
    EXPECT_EQ(AnsiToUtf16(U8(u8"卡号")), u"卡号");
    EXPECT_FALSE(SetAnsiCodePage(12345));
    EXPECT_FALSE(SetOemCodePage(0));
    EXPECT_EQ(AnsiCodePage(), 65001) << "a refused value leaves the setting as it was";
}

TEST_F(TextTest, FitToBufferNeverSplitsACharacter) {
    struct Case {
        std::string text;
        size_t bufferSize;
        int codePage;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"ab处理", 0, 936, ""},
        {"ab处理", 1, 936, ""},
        {"ab处理", 3, 936, "ab"},
        {"ab处理", 4, 936, "ab"},    // 处 would need bytes 3 and 4, leaving no room for the NUL
        {"ab处理", 5, 936, "ab处"},
        {"ab处理", 6, 936, "ab处"},
        {"ab处理", 7, 936, "ab处理"},
        {"ab处理", 100, 936, "ab处理"},
        {std::string("ab\0cd", 5), 10, 936, "ab"},  // stops at an embedded NUL
        {U8(u8"ab处"), 5, 65001, "ab"},
        {U8(u8"ab处"), 6, 65001, U8(u8"ab处")},
        {"\xA5\x64\xA5", 4, 950, "\xA5\x64"},       // Big5, a lead byte cut off at the end
        {"\xB4\xA6", 2, 1252, "\xB4"},              // single-byte code page
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.bufferSize) + ", code page " + std::to_string(c.codePage));
        EXPECT_EQ(std::string(FitToBuffer(c.text, c.bufferSize, c.codePage)), c.expected);
    }
}

TEST_F(TextTest, CopyToBufferTerminatesWithinTheBuffer) {
    const std::unique_ptr<char[]> buffer(new char[5]);  // exactly 5 bytes: a write past them is caught
    EXPECT_EQ(CopyToBuffer(buffer.get(), 5, "ab处理"), 4u);
    EXPECT_EQ(std::string(buffer.get()), "ab处");
    EXPECT_EQ(CopyToBuffer(buffer.get(), 1, "ab"), 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(CopyToBuffer(buffer.get(), 0, "ab"), 0u);
}

TEST_F(TextTest, TraditionalMapping) {
    struct Case {
        std::u16string simplified, traditional;
    };
    // clang-format off
    const Case cases[] = {
        {u"余额冲正失败!", u"餘額沖正失敗!"},
        {u"Mifare卡复位失败！", u"Mifare卡復位失敗！"},
        {u"重要错误,请联系开发人员！", u"重要錯誤,請聯系開發人員！"},
        {u"[%s]处理出错,错误码:%02x %02x", u"[%s]處理出錯,錯誤碼:%02x %02x"},
        {u"[导出企业密钥]处理出错", u"[導出企業密鑰]處理出錯"},  // a step name inside that message
        {u"[读PSAM卡终端机编号]处理出错", u"[讀PSAM卡終端機編號]處理出錯"},
        {u"请将同一张卡放回", u"請將同一張卡放回"},
        {u"NORIX平台企业用户母卡校验失败（密钥卡类型错误）！", u"NORIX平台企業用戶母卡校驗失敗（密鑰卡類型錯誤）！"},
        {u"ASCII only", u"ASCII only"},
        {u"", u""},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(ToTraditional(c.simplified), c.traditional);
}

TEST_F(TextTest, DisplayTextIsTraditionalOnlyUnderOemCodePage950) {
    EXPECT_EQ(GbkToDisplayUtf16("读卡错误"), u"读卡错误");
    ASSERT_TRUE(SetOemCodePage(950));
    EXPECT_EQ(GbkToDisplayUtf16("读卡错误"), u"讀卡錯誤");
    ASSERT_TRUE(SetOemCodePage(437));
    EXPECT_EQ(GbkToDisplayUtf16("读卡错误"), u"读卡错误");
}

}  // namespace

// The settings are read once per process: the check runs in a process of its own.
TEST(TextSettingsDeathTest, ACodePageSettingThatIsNotKnownIsReportedByName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("NORIX_ANSI_CODEPAGE", "utf8", 1);
            std::exit(platform::AnsiCodePage() == 936 ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "NORIX_ANSI_CODEPAGE: \"utf8\" is not a code page this system knows; the default 936 is kept");
}
