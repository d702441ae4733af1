// The code page settings come from the environment (this test runs with
// NORIX_ANSI_CODEPAGE=65001 and NORIX_OEM_CODEPAGE=950).
#include "platform/text/text.h"

#include <gtest/gtest.h>

TEST(TextSettings, ReadFromTheEnvironment) {
    EXPECT_EQ(platform::AnsiCodePage(), 65001);
    EXPECT_EQ(platform::OemCodePage(), 950);
    EXPECT_EQ(platform::AnsiToUtf16("\xE5\xA4\x84"), u"处");
    EXPECT_EQ(platform::GbkToDisplayUtf16("\xB4\xED\xCE\xF3"), u"錯誤");  // GBK 错误, shown traditional
}
