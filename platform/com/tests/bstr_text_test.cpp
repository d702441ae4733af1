// Texts across the automation boundary: BSTR to GBK cut to a buffer, and back.
#include "platform/com/bstr_text.h"

#include "platform/text/text.h"

#include <gtest/gtest.h>

using namespace com;

TEST(BstrText, ToAnsiCutsWithoutSplittingADoubleByteCharacter) {
    // "a发卡b" in GBK: 61 B7A2 BFA8 62.
    BstrPtr text(SysAllocString(u"a发卡b"));
    struct Case {
        std::size_t buffer;
        const char* bytes;
    };
    // clang-format off
    const Case cases[] = {
        {0, ""},
        {1, ""},
        {2, "a"},
        {3, "a"},  // room for 2 bytes: half of 发 is left out
        {4, "a\xB7\xA2"},
        {5, "a\xB7\xA2"},
        {6, "a\xB7\xA2\xBF\xA8"},
        {7, "a\xB7\xA2\xBF\xA8" "b"},
        {64, "a\xB7\xA2\xBF\xA8" "b"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(BstrToAnsi(text.get(), c.buffer), c.bytes) << "buffer " << c.buffer;
}

TEST(BstrText, NullEmptyUnmappableAndEmbeddedNul) {
    EXPECT_EQ(BstrToAnsi(nullptr, 64), "");
    BstrPtr empty(SysAllocString(u""));
    EXPECT_EQ(BstrToAnsi(empty.get(), 64), "");
    BstrPtr unmappable(SysAllocString(u"x\u0E01y"));  // a Thai letter has no GBK form
    EXPECT_EQ(BstrToAnsi(unmappable.get(), 64), "x?y");
    const char16_t withNul[] = u"ab\0cd";
    BstrPtr nul(SysAllocStringLen(withNul, 5));
    EXPECT_EQ(BstrToAnsi(nul.get(), 64), "ab");
}

TEST(BstrText, LongTextIsCutToBufferLessOne) {
    std::u16string longText(300, u'D');
    BstrPtr text(BstrFrom(longText));
    EXPECT_EQ(BstrToAnsi(text.get(), 64), std::string(63, 'D'));
    std::u16string chinese(300, u'卡');
    BstrPtr wide(BstrFrom(chinese));
    EXPECT_EQ(BstrToAnsi(wide.get(), 64).size(), 62u);  // 31 whole characters
}

TEST(BstrText, AnsiToBstrRoundTrips) {
    BstrPtr b(AnsiToBstr("\xC7\xEB\xB2\xE5\xC8\xEB NORIX"));  // "请插入 NORIX" in GBK
    EXPECT_EQ(BstrView(b.get()), std::u16string_view(u"请插入 NORIX"));
    BstrPtr empty(AnsiToBstr(""));
    ASSERT_NE(empty, nullptr);  // an empty result is an empty BSTR, not a null one
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
    EXPECT_EQ(platform::AnsiCodePage(), platform::kCodePageGbk);
}
