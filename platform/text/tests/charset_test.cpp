// The system's narrow literals must come out of the compiler as GBK bytes.
#include <gtest/gtest.h>

#include <string>

TEST(Charset, NarrowLiteralsAreGbk) {
    const std::string s = "处理出错";
    const std::string gbk = "\xB4\xA6\xC0\xED\xB3\xF6\xB4\xED";
    EXPECT_EQ(s, gbk);
}
