// Door-access records: the number conversions, every record's bytes both ways, the text forms and
// the reply decoders with whole, short and foreign replies.
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/records/door_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace doorbench {
namespace {

// Each pair is checked both ways: the hex text to decimal, and the decimal back to a number equal
// to std::stoll of the same text. That equality holds because every value in the table fits in 32
// bits.
TEST(NumberConversions, VectorsBothWays) {
    struct Case {
        const char* hex;
        const char* decimal;
    };
    // clang-format off
    const Case cases[] = {
        {"FFFFFFFF", "4294967295"}, {"0001D4C0", "120000"}, {"00000000", "0"},
        {"0000FFFF", "65535"},      {"00010000", "65536"},  {"12345678", "305419896"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(Hexstr4toInstr(c.hex), c.decimal) << c.hex;
        EXPECT_EQ(Str4toIn64(c.decimal), std::stoll(c.decimal)) << c.decimal;
    }
    // Lower-case hexadecimal digits are accepted as well as upper-case ones.
    EXPECT_EQ(Hexstr4toInstr("0001d4c0"), "120000");
}

TEST(NumberConversions, ValuesBeyond32BitsKeepTheirFirstEightDigits) {
    EXPECT_EQ(Str4toIn64("4294967296"), 268435456);             // 100000000 -> 10000000
    EXPECT_EQ(Str4toIn64("-1"), 4294967295);                    // ffffffffffffffff -> ffffffff
    EXPECT_EQ(Str4toIn64("-4294967296"), 4294967295);           // ffffffff00000000 -> ffffffff
    EXPECT_EQ(Str4toIn64("-4294967297"), 4294967294);           // fffffffeffffffff -> fffffffe
    EXPECT_EQ(Str4toIn64("-9223372036854775808"), 2147483648);  // 8000000000000000 -> 80000000
    EXPECT_EQ(Str4toIn64("1000000000000"), 3906250000);         // e8d4a51000 -> e8d4a510
    // Spaces around the decimal text are accepted.
    EXPECT_EQ(Str4toIn64(" 42 "), 42);
}

TEST(NumberConversions, TextsThatAreNotNumbersRaiseTheConversionError) {
    // Seven digits, nine digits, non-hex letters, empty text and an inner space each break the
    // rule of exactly eight hexadecimal digits.
    for (const char* bad : {"0001D4C", "0001D4C0F", "GGGGGGGG", "", "12 45678"})
        EXPECT_THROW(Hexstr4toInstr(bad), ConvertError) << bad;
    // A trailing letter, empty text, a 0x prefix and a fraction are each refused as not being
    // decimal numbers.
    for (const char* bad : {"12a", "", "0x10", "1.5"}) EXPECT_THROW(Str4toIn64(bad), ConvertError) << bad;
}

// One record: its value, its bytes, and the text the tool shows for it where it has one.
struct RecordCase {
    const char* what;
    // Both lambdas capture the record by value, so each case keeps its own copy after Case
    // returns.
    std::function<RecordBytes()> encode;
    // Decodes the given bytes and compares them with the defaulted ==, so every field, the raw
    // arrays included, must survive.
    std::function<bool(const RecordBytes&)> decodes_back;
    const char* hex;
};

// R is deduced from the record argument and must offer Encode and a static Decode that takes
// bytes.
template <typename R>
RecordCase Case(const char* what, R record, const char* hex) {
    return {what, [record] { return record.Encode(); },
            [record](const RecordBytes& bytes) { return R::Decode(bytes) == record; }, hex};
}

// Segments 3 and 4 stay all zero, shown as 00:00~00:00 with single card. Segment 2 uses mode 5,
// which has no text, and segment 5 starts at 23:59 and ends at 00:01.
TDayPlan SampleDay() {
    TDayPlan d;
    d.segments[0] = {8, 0, 10, 0, kOpenSingleCard};
    d.segments[1] = {20, 0, 8, 0, 5};
    d.segments[4] = {23, 59, 0, 1, kCardAndPin};
    return d;
}

TEST(DoorRecords, EveryRecordBothWays) {
    TCardRecord card;
    card.door = 2;
    card.physical = 120000;
    // Week plan 3 and holiday plan 12 give the plan byte 3C seen in the expected hex.
    card.plan = PlanByte(3, 12);
    card.pin = EncodePin("1234");
    // Six digits fill three bytes and leave the last one as FF: 98 76 54 FF.
    card.duress_pin = EncodePin("987654");
    card.first_date = 20131210;
    card.last_date = 20991231;

    TDoorPara para;
    para.door = 1;
    // This goes on the wire as 82 01, with bits 0, 9 and 15 set.
    para.options = 0x8201;
    para.version = 7;
    para.lock_seconds = 5;
    para.antipassback_days = 1;
    para.multicard_timeout = 30;
    para.reader_format = 2;
    para.manager_cards[0] = 120000;

    TWeekPlan week;
    week.days[0] = SampleDay();
    week.days[6].segments[0] = {7, 30, 18, 0, kNormallyOpen};

    // The dates 13-12-10 and 14-01-02 appear as the first twelve digits, 131210140102.
    THolidayEntry holiday{{13, 12, 10}, {14, 1, 2}, SampleDay()};
    THolidayPlan holidays;
    // Only the last entry is set; the other nine keep the default dates 00 01 01 and an all-zero
    // day.
    holidays.entries[9] = holiday;

    TSwipeRecord swipe;
    swipe.event = IDREC_BUTTON;
    swipe.issued = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // An all-ones physical number and a flow of 65536 exercise both halves of the 32-bit fields.
    swipe.physical = 0xFFFFFFFF;
    swipe.time = {0x20, 0x15, 0x06, 0x10, 0x09, 0x05, 0x07};
    swipe.door = 3;
    swipe.direction = 1;
    swipe.flow = 65536;

    TMultiCardGroup group;
    group.cards[0] = 1;
    group.cards[1] = 0xA0B0C0D0;

    // Sunday is SampleDay's 50 digits and Monday to Friday are 250 zeros. Saturday is one segment,
    // 07:30~18:00 with mode 3, plus 40 zeros, for 350 digits or 175 bytes.
    const std::string week_hex = "08001000002000080005" + std::string(20, '0') + "2359000104" + std::string(250, '0') +
                                 "0730180003" + std::string(40, '0');
    const std::string day_hex = "08001000002000080005000000000000000000002359000104";
    // Two cards and then eight empty places: 16 + 64 = 80 digits, or 40 bytes.
    const std::string group_hex = "00000001A0B0C0D0" + std::string(64, '0');
    const std::string holiday_hex = "131210140102" + day_hex;
    // clang-format off
    const RecordCase cases[] = {
        Case("segment", TTimeSegment{8, 0, 10, 0, kOpenSingleCard}, "0800100000"),
        Case("segment, mode 5", TTimeSegment{20, 0, 8, 0, 5}, "2000080005"),
        Case("day plan", SampleDay(), day_hex.c_str()),
        Case("week plan", week, week_hex.c_str()),
        Case("holiday entry", holiday, holiday_hex.c_str()),
        Case("card record", card,
             "02" "00000000000000000000" "0001D4C0" "3C" "1234FFFF" "987654FF" "20131210" "20991231"),
        Case("door parameters", para,
             "01" "8201" "00000007" "05" "00000001" "0000001E" "02"
             "0001D4C0" "FFFFFFFF" "FFFFFFFF" "FFFFFFFF" "FFFFFFFF" "FFFFFFFF"),
        Case("door status", TDoorStatus{0, 1, 0, kReaderWg26, kReaderWg34, {0, 0}}, "00010001020000"),
        Case("multi-card group", group, group_hex.c_str()),
        Case("password user", TPwdUser{1, 1, 120000}, "01010001D4C0"),
        Case("swipe record", swipe, "04" "0102030405060708090A" "FFFFFFFF" "20150610090507" "03" "01" "00010000"),
    };
    // clang-format on
    for (const RecordCase& c : cases) {
        // Decoding starts from the expected bytes, not from the encoder's output, so the decoder
        // is checked on its own. The encoder check compares hexadecimal text.
        const Bytes expected = HexToBytes(c.hex);
        EXPECT_EQ(BytesToHex(c.encode()), BytesToHex(expected)) << c.what;
        EXPECT_TRUE(c.decodes_back(expected)) << c.what;
    }
    // Entry 10 starts at hexadecimal character 9*62 = 558 and runs to the end.
    EXPECT_EQ(BytesToHex(holidays.Encode()).substr(9 * 62), "131210140102" + day_hex);
    // Round trip of the whole 310-byte plan, the nine default entries included.
    EXPECT_EQ(THolidayPlan::Decode(holidays.Encode()), holidays);
}

TEST(DoorRecords, RecordOfTheWrongLengthIsRefused) {
    // One byte short and one byte over both trip the Reader's exact-length check.
    EXPECT_THROW(TCardRecord::Decode(RecordBytes(31)), std::invalid_argument);
    EXPECT_THROW(TDoorStatus::Decode(RecordBytes(8)), std::invalid_argument);
    EXPECT_THROW(ToBcd(100), std::invalid_argument);
    EXPECT_THROW(EncodePin("12a4"), std::invalid_argument);
    EXPECT_THROW(EncodePin("123456789"), std::invalid_argument);
    EXPECT_THROW(PlanByte(16, 1), std::invalid_argument);
}

TEST(DoorRecords, PlanByteCarriesTheWeekPlanHigh) {
    EXPECT_EQ(PlanByte(3, 12), 0x3C);
    EXPECT_EQ(WeekPlanOf(0x3C), 3);
    EXPECT_EQ(HolidayPlanOf(0x3C), 12);
    // Empty, odd-length and full-length PINs: every unused half byte is F.
    for (auto [digits, expected] : {std::pair{"", "FFFFFFFF"}, {"12345", "12345FFF"}, {"12345678", "12345678"}}) {
        const auto pin = EncodePin(digits);
        EXPECT_EQ(BytesToHex(pin.data(), pin.size()), expected) << digits;
    }
}

// Mode 5 leaves nothing after the colon, and nine digits give empty text. In the door statuses,
// state 0 shows close and only a forced value of 1 shows 是. Reader code 9 shows nothing, the extra
// bytes FFFF are ignored, and twelve digits are too few.
TEST(DoorRecordTexts, SegmentsDaysAndDoorStatus) {
    struct Case {
        std::string text;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {MyFieldToStr("0800100000"), "08:00~10:00:单卡开门"},
        {MyFieldToStr("2000080005"), "20:00~08:00:"},
        {MyFieldToStr("0730180001"), "07:30~18:00:多卡开门"},
        {MyFieldToStr("0000000002"), "00:00~00:00:刷卡常闭"},
        {MyFieldToStr("0000000003"), "00:00~00:00:刷卡常开"},
        {MyFieldToStr("0000000004"), "00:00~00:00:卡+密码"},
        {MyFieldToStr("080010000"), ""},
        {MyDayToStr("0800100000" "2000080005" + std::string(30, '0')),
         "[FD1:08:00~10:00:单卡开门][FD2:20:00~08:00:][FD3:00:00~00:00:单卡开门]"
         "[FD4:00:00~00:00:单卡开门][FD5:00:00~00:00:单卡开门]"},
        {GetAttribDoorStatus("00010001020000"), "门号:0,状态: open,pc强制:否,rd1:WG26,rd2:WG34"},
        {GetAttribDoorStatus("03000100090000"), "门号:3,状态:close,pc强制:是,rd1:WGXX,rd2:"},
        {GetAttribDoorStatus("0A05020000FFFF"), "门号:10,状态: open,pc强制:否,rd1:WGXX,rd2:WGXX"},
        {GetAttribDoorStatus("000100010200"), ""},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// A maintenance reply frame around record data: head, length, machine numbers, command, status.
std::string Reply(const std::string& data_hex) {
    // There are 24 characters before the data, so it starts exactly at the decoders' offset. The
    // trailing A5 lies past the record and is never read.
    return "A1A2A3"
           "0000"
           "0001"
           "0001"
           "0504"
           "00" +
           data_hex + "A5";
}

TEST(DoorRecordTexts, CardRecordAndDoorParameterReplies) {
    // The physical number shows in decimal (0001D4C0 is 120000), while the PINs and dates stay as
    // their raw digits.
    EXPECT_EQ(MyListToStrind(Reply("02"
                                   "00000000000000000000"
                                   "0001D4C0"
                                   "3C"
                                   "1234FFFF"
                                   "987654FF"
                                   "20131210"
                                   "20991231")),
              "\r\n门号:2\r\n卡应用序列号:00000000000000000000\r\n物理卡号:120000\r\n周计划编号:3\r\n假日划编号:12\r\n"
              "一般密码:1234FFFF\r\n胁迫密码:987654FF\r\n开始日期:20131210\r\n结束日期:20991231\r\n");

    // 82 digits of door data, ending with the manager cards: 0001D4C0 followed by forty F
    // characters.
    const std::string text =
        MyDoorParaToStrind(Reply("01"
                                 "8201"
                                 "00000007"
                                 "05"
                                 "00000001"
                                 "0000001E"
                                 "02"
                                 "0001D4C0" +
                                 std::string(40, 'F')));
    std::string expected = "\r\n门号:1\r\n";
    // Character i of this string is bit i, so it reads from bit 0 upward.
    const char* bits = "1000000001000001";  // 8201: bits 0, 9 and 15
    for (int bit = 0; bit < 16; ++bit)
        expected += std::string(DoorOptionLabels()[static_cast<std::size_t>(bit)]) + bits[bit] + "\r\n";
    expected +=
        "参数版本:7\r\n锁驱动时长:5\r\n反潜回查找天数(天):1\r\n多卡开门等待超时（S）:30\r\n读头编码格式化参数:2\r\n"
        "管理卡4字节:0001D4C0" +
        std::string(40, 'F') + "\r\n";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(DoorOptionLabels()[12], "bit12 读头1对应动作:(0进,1出)");
}

TEST(DoorRecordTexts, WeekAndHolidayPlanReplies) {
    // One segment and four zero segments make a day, and the same day repeats for all seven.
    const std::string day = "0800100000" + std::string(40, '0');
    const std::string day_text = "[FD1:08:00~10:00:单卡开门]" + std::string("[FD2:00:00~00:00:单卡开门]") +
                                 "[FD3:00:00~00:00:单卡开门][FD4:00:00~00:00:单卡开门][FD5:00:00~00:00:单卡开门]";
    std::string week;
    for (int i = 0; i < 7; ++i) week += day;
    EXPECT_EQ(MyZhouToStrind(Reply(week)), "\r\n星期日:" + day_text + "\r\n星期1 :" + day_text + "\r\n星期2 :" +
                                               day_text + "\r\n星期3 :" + day_text + "\r\n星期4 :" + day_text +
                                               "\r\n星期5 :" + day_text + "\r\n星期6 :" + day_text + "\r\n");
    std::string holidays;
    for (int i = 0; i < 10; ++i) holidays += "131210140102" + day;
    const std::string text = MyJiaToStrind(Reply(holidays));
    // The first line runs to the first CR LF after the leading one, found by searching from index
    // 2; the label pads entry 1 to width two.
    EXPECT_EQ(text.substr(0, text.find("\r\n", 2) + 2), "\r\n序号 1:启止时间:(131210~140102)" + day_text + "\r\n");
    // Entry 10 fills the width of two with no padding.
    EXPECT_NE(text.find("\r\n序号10:启止时间:(131210~140102)" + day_text + "\r\n"), std::string::npos);
}

TEST(DoorRecordTexts, ShortOrForeignRepliesGiveTheEmptyText) {
    // The full frame is 24 head characters, 350 data digits and A5: 376 characters.
    const std::string week = Reply(std::string(350, '0'));
    // Each case falls just short of what its decoder needs. 59 characters are under the 60 floor,
    // and 60 pass the floor but hold no week plan. 373 is 24 + 349. The card reply keeps 63 of its
    // 64 digits, and the door reply has 42 characters after the head where 82 are needed. The last
    // two carry a wrong or lower-case head in front of complete data.
    struct Case {
        const char* what;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {"59 characters", MyZhouToStrind(week.substr(0, 59))},
        {"60 characters, week plan cut short", MyZhouToStrind(week.substr(0, 60))},
        {"one digit short of the week plan", MyZhouToStrind(week.substr(0, 24 + 349))},
        {"card record cut short", MyListToStrind(Reply(std::string(62, '0')).substr(0, 24 + 63))},
        {"holiday plan of 70 characters", MyJiaToStrind(week.substr(0, 70))},
        {"door parameters cut short", MyDoorParaToStrind(Reply(std::string(40, '0')))},
        {"not a maintenance reply", MyZhouToStrind("B1" + week.substr(2))},
        {"lower-case head", MyListToStrind("a1a2a3" + Reply(std::string(64, '0')).substr(6))},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(c.text, "") << c.what;
    // Exactly 24 + 350 = 374 characters decode, so the trailing A5 is not required.
    EXPECT_NE(MyZhouToStrind(week.substr(0, 24 + 350)), "");
}

}  // namespace
}  // namespace doorbench
