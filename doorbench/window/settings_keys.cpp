/*
 * Holds the settings table in the order start-up reads it. SettingKeys exposes the table, so a
 * reader walks the span in order while closing sorts it by save_rank. The two orders differ: the
 * two "liwai" keys come last in the table but carry ranks 17 and 18. Some keys are shared by two
 * controls, such as commpara "6" for Edit11 and Edit56. Edit107 also appears under both "server"
 * and "client".
 */
#include "doorbench/window/settings_keys.h"

namespace doorbench {

namespace {

// LAN addresses and PINs of the defaults are examples for a fresh installation.
// clang-format off
const SettingKey kKeys[] = {
    {"server", "1", "Edit107", u"192.168.1.100", 0},
    {"server", "2", "Edit108", u"6000", 1},
    {"client", "1", "Edit107", u"192.168.1.100", 2},
    {"client", "2", "Edit108", u"4001", 3},
    {"client", "3", "Edit107", u"0", 4},
    {"Man", "1", "Edit41", u"1", 5},
    {"Man", "2", "Edit44", u"192.168.1.200", 6},
    {"Man", "3", "Edit45", u"4001", 7},
    {"Man", "4", "Edit46", u"192.168.1.200", 8},
    {"Man", "5", "Edit47", u"4001", 9},
    {"ZhuCe", "1", "Edit4", u"9C4E7A15D2B86F03E1A9574C2D8B6E19", 10},
    {"ZhuCe", "2", "Edit5", u"1", 11},
    {"KaiTong", "1", "Edit6", u"9C4E7A15D2B86F03E1A9574C2D8B6E19", 12},
    {"KaiTong", "2", "Edit7", u"192.168.1.100", 13},
    {"KaiTong", "3", "Edit8", u"6000", 14},
    {"KaiTong", "4", "Edit9", u"622546570280071412DEEDBDFBFADD", 15},
    {"KaiTong", "5", "Edit10", u"A7E25C09B4D1F86E", 16},
    {"KaiTong", "6", "CheckBox3", u"1", 19},
    {"PWDPWD", "1", "Edit21", u"7D2B9E04C6A1F853", 29},
    {"PWDPWD", "2", "Edit16", u"7D2B9E04C6A1F853", 30},
    {"commpara", "1", "Edit50", u"9C4E7A15D2B86F03E1A9574C2D8B6E19", 20},
    {"commpara", "2", "Edit51", u"192.168.1.100", 21},
    {"commpara", "3", "Edit52", u"6000", 22},
    {"commpara", "4", "Edit54", u"0800120018002300", 23},
    {"commpara", "5", "Edit49", u"1", 24},
    {"commpara", "6", "Edit11", u"1", 25, "8"},
    {"commpara", "7", "Edit53", u"10", 26, "9"},
    {"commpara", "6", "Edit56", u"5", 27},
    {"commpara", "7", "Edit55", u"3", 28},
    {"menkong", "1", "Edit74", u"1", 31},
    {"menkong", "2", "Edit75", u"5", 32},
    {"menkong", "3", "Edit76", u"0", 33},
    {"menkong", "4", "Edit77", u"10", 34},
    {"menkong", "5", "Edit78", u"0", 35},
    {"list", "1", "Edit57", u"0", 36},
    {"list", "2", "Edit58", u"AB123456", 37},
    {"list", "3", "Edit59", u"1", 38},
    {"list", "4", "Edit82", u"1", 39},
    {"list", "5", "Edit60", u"1234", 40},
    {"list", "6", "Edit61", u"8888", 41},
    {"list", "7", "Edit62", u"2013-12-10", 42},
    {"list", "8", "Edit63", u"2016-12-10", 43},
    {"week", "1", "Edit87", u"1", 44},
    {"week", "2", "Edit101", u"1", 45},
    {"week", "3", "Edit83", u"0", 46},
    {"week", "4", "Edit69", u"08:00-10:00", 47},
    {"week", "5", "Edit70", u"10:00-14:00", 48},
    {"week", "6", "Edit84", u"14:00-18:00", 49},
    {"week", "7", "Edit85", u"18:00-20:00", 50},
    {"week", "8", "Edit86", u"20:00-08:00", 51},
    {"week", "9", "Edit64", u"0", 52},
    {"week", "10", "Edit65", u"0", 53},
    {"week", "11", "Edit66", u"0", 54},
    {"week", "12", "Edit67", u"0", 55},
    {"week", "13", "Edit68", u"0", 56},
    {"Holiday", "1", "Edit71", u"1", 57},
    {"Holiday", "2", "Edit88", u"1", 58},
    {"Holiday", "3", "Edit89", u"12-12-10", 59},
    {"Holiday", "3", "Edit90", u"13-12-12", 60},
    {"Holiday", "4", "Edit91", u"08:00-10:00", 61},
    {"Holiday", "5", "Edit93", u"10:00-14:00", 62},
    {"Holiday", "6", "Edit94", u"14:00-18:00", 63},
    {"Holiday", "7", "Edit95", u"18:00-20:00", 64},
    {"Holiday", "8", "Edit96", u"20:00-08:00", 65},
    {"Holiday", "9", "Edit92", u"0", 66},
    {"Holiday", "10", "Edit97", u"0", 67},
    {"Holiday", "11", "Edit98", u"0", 68},
    {"Holiday", "12", "Edit99", u"0", 69},
    {"Holiday", "13", "Edit100", u"0", 70},
    {"liwai", "1", "Edit14", u"9509065", 17},
    {"liwai", "2", "Edit15", u"10", 18},
};
// clang-format on

}  // namespace

// Returns a span over the static table, so it stays valid for the whole run and holds no copies.
// Take commpara "6" as a worked case. On reading, Edit11 prefers its own key "8" when the file
// holds it and falls back to "6". On closing, Edit11 writes "6" at rank 25 and then "8", and
// Edit56 writes "6" again at rank 27, so Edit56 is the last to write the shared key.
std::span<const SettingKey> SettingKeys() { return kKeys; }

}  // namespace doorbench
