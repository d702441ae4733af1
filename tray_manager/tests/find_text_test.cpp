// Searching the system's 8-bit text without regard to the case of letters.
#include "tray_manager/find_text.h"

#include <gtest/gtest.h>

namespace {

struct FindCase {
    int codePage;
    const char* text;
    const char* pattern;
    int expected;  // -1: not found
};

// clang-format off
const FindCase kCases[] = {
    {936, "nginx", "nginx", 0},
    {936, "NGINX", "nginx", 0},  // either case
    {936, "nginx", "NgInX", 0},
    {936, "php-cgi8.2", "php-cgi", 0},  // a longer name that contains the pattern
    {936, "my-nginx-build", "nginx", 3},
    {936, "nginnginx", "nginx", 4},  // a false start does not hide a later match
    {936, "ngin", "nginx", -1},      // the text ends first
    {936, "", "nginx", -1},
    {936, "mysqld", "", 0},
    // The system's own literals are GBK: 数据库 is B5 FD BE DD BF E2.
    {936, "数据库NGINX", "nginx", 6},
    {936, "数据库", "据", 2},
    {936, "数据库", "数据库服务器", -1},
    // 0x81 0x41 is one double-byte character whose second byte is the code of 'A': searching for
    // "a" must not find it, nor match from inside the character.
    {936, "\x81\x41", "a", -1},
    {936, "\x81\x41", "A", -1},
    {936, "\x81\x41" "A", "a", 2},
    {950, "\x81\x41", "A", -1},
    // A double-byte character matches only exactly (0x81 0x61 differs from 0x81 0x41).
    {936, "\x81\x61", "\x81\x41", -1},
    {936, "x\x81\x41", "\x81\x41", 1},
    // In a single-byte code page the same bytes are two characters.
    {1252, "\x81\x41", "a", 1},
    // UTF-8: 中 is E4 B8 AD.
    {65001, "\xE4\xB8\xAD" "nginx", "NGINX", 3},
    {936, "\xE4\xB8\xAD" "nginx", "NGINX", -1},  // read as GBK, the first n is part of a character
};
// clang-format on

TEST(FindTextNoCase, FindsTheFirstOccurrenceInTheCodePage) {
    for (const FindCase& c : kCases) {
        const auto found = orv::FindTextNoCase(c.text, c.pattern, c.codePage);
        const int position = found ? static_cast<int>(*found) : -1;
        EXPECT_EQ(position, c.expected) << "case #" << (&c - kCases);
    }
}

TEST(FindTextNoCase, MissingArgumentsGiveNone) {
    EXPECT_FALSE(orv::FindTextNoCase(nullptr, "nginx").has_value());
    EXPECT_FALSE(orv::FindTextNoCase("nginx", nullptr).has_value());
}

TEST(FindTextNoCase, ACharacterCutShortByTheEndIsOneByte) {
    const char text[] = "ab\x81";
    EXPECT_EQ(orv::NextChar(text + 2, 936), text + 3);
    EXPECT_EQ(*orv::FindTextNoCase(text, "\x81", 936), 2u);
    const char utf8[] = "a\xE4\xB8";
    EXPECT_EQ(orv::NextChar(utf8 + 1, 65001), utf8 + 2);
}

TEST(FindTextNoCase, UsesTheAnsiCodePageSettingByDefault) {
    // The default setting is 936.
    EXPECT_FALSE(orv::FindTextNoCase("\x81\x41", "a").has_value());
}

}  // namespace
