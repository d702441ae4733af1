// Searching the system's 8-bit (GBK) text without regard to the case of letters.
#include "tray_manager/find_text.h"

#include <gtest/gtest.h>

namespace {

struct FindCase {
    const char* text;
    const char* pattern;
    int expected;  // -1: not found
};

const FindCase kCases[] = {
    FindCase{"nginx", "nginx", 0},
    FindCase{"NGINX", "nginx", 0},          // either case
    FindCase{"nginx", "NgInX", 0},
    FindCase{"php-cgi8.2", "php-cgi", 0},   // a longer name that contains the pattern
    FindCase{"my-nginx-build", "nginx", 3},
    FindCase{"nginnginx", "nginx", 4},      // a false start does not hide a later match
    FindCase{"ngin", "nginx", -1},          // the text ends first
    FindCase{"", "nginx", -1},
    FindCase{"mysqld", "", 0},
    // GBK: 数据库 is B5 FD BE DD BF E2; letters after it are still found case-insensitively.
    FindCase{"数据库NGINX", "nginx", 6},
    FindCase{"数据库", "据", 2},
    FindCase{"数据库", "数据库服务器", -1},
    // 0x81 0x41 is one double-byte character whose second byte is the code of 'A': searching
    // for "a" must not find it, nor match from inside the character.
    FindCase{"\x81\x41", "a", -1},
    FindCase{"\x81\x41", "A", -1},
    FindCase{"\x81\x41" "A", "a", 2},
    // A double-byte character matches only exactly (0x81 0x61 differs from 0x81 0x41).
    FindCase{"\x81\x61", "\x81\x41", -1},
    FindCase{"x\x81\x41", "\x81\x41", 1}};

TEST(FindTextNoCase, FindsTheFirstOccurrence) {
    for (const FindCase& c : kCases) {
        const auto found = orv::FindTextNoCase(c.text, c.pattern);
        const int position = found ? static_cast<int>(*found) : -1;
        EXPECT_EQ(position, c.expected) << "pattern #" << (&c - kCases);
    }
}

TEST(FindTextNoCase, MissingArgumentsGiveNone) {
    EXPECT_FALSE(orv::FindTextNoCase(nullptr, "nginx").has_value());
    EXPECT_FALSE(orv::FindTextNoCase("nginx", nullptr).has_value());
}

TEST(FindTextNoCase, ALeadByteAtTheEndIsOneCharacter) {
    const char text[] = "ab\x81";
    EXPECT_EQ(orv::NextGbkChar(text + 2), text + 3);
    EXPECT_EQ(*orv::FindTextNoCase(text, "\x81"), 2u);
}

}  // namespace
