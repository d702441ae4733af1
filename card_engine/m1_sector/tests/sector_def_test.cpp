// The M1 sector definition over tables of good and malformed texts: the result code, the sector
// plan, and the one message each refusal shows.
#include "card_engine/m1_sector/sector_def.h"

#include "platform/msgbox/scripted_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Copies the UTF-8 bytes one for one into a std::string, so the expected texts compare byte for
// byte with the texts that the scripted driver records.
std::string U8(std::u8string_view s) { return std::string(s.begin(), s.end()); }

// These expected texts repeat the parser's message constants word for word. A message changed in
// the parser must be changed here too, or every refusal case fails on its text.
const std::string kDigitMsg =
    U8(u8"M1扇区定义错误，扇区参数必须为0123456789ABCDEF字符，且NORIX平台工作扇区不能为0扇区!");
const std::string kRepeatMsg = U8(u8"M1扇区定义错误，扇区号重复!");
const std::string kLengthMsg =
    U8(u8"M1扇区定义错误!\n正确格式为:XXXXX或XXXXX,XX..XX,XX..XX,请通知运营支撑人员修改该客户的M1卡规划参数!");
const std::string kFieldsMsg =
    U8(u8"基于保护、保留M1扇区定义错误!\n正确格式为:XXXXX,XX..XX,XX..XX,请通知运营支撑人员修改该客户的M1卡规划参数!");
const std::string kWorkRepeatMsg = U8(u8"M1扇区定义错误，工作扇区号重复!");
const std::string kOrderMsg = U8(u8"M1明细扇区定义错误(必须由小到大)!");
const std::string kTwoMsg = U8(u8"M1扇区定义错误,只支持2个扇区!");
const std::string kTwoSameMsg = U8(u8"M1扇区定义错误!");

using List = std::vector<int>;

// Widens each byte to int, so gtest prints sectors as numbers and not as characters. A count of 0
// gives an empty list.
List ListOf(const std::uint8_t* values, int count) { return List(values, values + count); }

// Each test gets its own scripted driver, which use_ installs for the fixture's lifetime; the
// tests read shown messages from script_. script_ is declared first because members are built in
// declaration order and use_ needs it.
class SectorDefTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ScriptedMessageDriver> script_ = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver use_{script_};
};

struct GoodDef {
    const char* text;
    List work, protectedSectors, reserved;
};

// The short form makes every non-work sector reserved, in ascending order. The long form keeps
// both lists in text order: "DEF0" gives {13, 14, 15, 0}, not {0, 13, 14, 15}.
TEST_F(SectorDefTest, GoodDefinitionsGiveTheirPlan) {
    // clang-format off
    const GoodDef cases[] = {
        {"12345", {1, 2, 3, 4, 5}, {}, {0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        // Either letter case; the reserved sectors ascend whatever the work order.
        {"F1abC", {15, 1, 10, 11, 12}, {}, {0, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14}},
        {"12345,6789ABC,DEF0", {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11, 12}, {13, 14, 15, 0}},
        {"12345,,6789ABCDEF0", {1, 2, 3, 4, 5}, {}, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}},
        {"12345,0,6789ABCDEF", {1, 2, 3, 4, 5}, {0}, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        // A trailing comma opens no empty third field.
        {"12345,6789abcdef0,", {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}, {}},
        // The lists are not checked against the work sectors by value ("a" and "A" differ).
        {"1a234,A,BCDEF06789", {1, 10, 2, 3, 4}, {10}, {11, 12, 13, 14, 15, 0, 6, 7, 8, 9}},
    };
    // clang-format on
    for (const GoodDef& c : cases) {
        SCOPED_TRACE(c.text);
        // Value-initialised so that counts and sectors the parser leaves alone compare as zero.
        M1SectorLayout layout{};
        ASSERT_EQ(ParseM1SectorDef(c.text, &layout), 0);
        EXPECT_EQ(ListOf(layout.work, 5), c.work);
        // The stored count is the list's length: sectors beyond it are not part of the plan.
        EXPECT_EQ(ListOf(layout.protectedSectors, layout.protectedCount), c.protectedSectors);
        EXPECT_EQ(ListOf(layout.reservedSectors, layout.reservedCount), c.reserved);
    }
    // Checked once after the loop, so no good text may show any message.
    EXPECT_TRUE(script_->Shown().empty());
}

struct BadDef {
    std::string text;
    int code;
    std::string message;
};

// Traces: "12345,6789ABC,DEF0," is 19 long, so its length is wrong. "1a2bA" has no repeated
// character, but a and A both name sector 10. "12345,6,7,8,9,A,BC" splits into 7 fields, so code
// 2. ",12345,6789ABCDEF0" has an empty first field, so code 3. "12Fa9" has detail sectors 15, 10,
// 9, which do not ascend. The comma run passes the repeat check and fails on length.
TEST_F(SectorDefTest, MalformedDefinitionsAreRefusedWithOneMessage) {
    // clang-format off
    const BadDef cases[] = {
        {"", 1, kLengthMsg},
        {"1234", 1, kLengthMsg},
        {"123456", 1, kLengthMsg},
        {"12345,6789ABC,DEF", 1, kLengthMsg},
        {"12345,6789ABC,DEF0,", 1, kLengthMsg},
        // A work sector may not be 0; anything but a sector digit is refused.
        {"0ABCD", 2, kDigitMsg},
        {"12034", 2, kDigitMsg},
        {"12G45", 2, kDigitMsg},
        {"12 45", 2, kDigitMsg},
        {"12\xB0\xA1" "5", 2, kDigitMsg},  // a GBK character
        {"02345,6789ABC,DEF1", 2, kDigitMsg},
        {"12345,6789XBC,DEF0", 2, kDigitMsg},
        {"12345,6789ABC,DEFg", 2, kDigitMsg},
        // Repeated characters are caught before anything else; repeated work sectors after.
        {"12344", 3, kRepeatMsg},
        {"12345,6789ABC,DEF1", 3, kRepeatMsg},
        {"1a2bA", 3, kWorkRepeatMsg},
        {"1a23A,,6789BCDEF0b", 3, kWorkRepeatMsg},
        // Long form that does not split into its three fields, or whose first field is not 5.
        {"12345,6,7,8,9,A,BC", 2, kFieldsMsg},
        {"1234,56789ABC,DEF0", 3, kFieldsMsg},
        {"123456789ABCDEFabc", 3, kFieldsMsg},
        {",12345,6789ABCDEF0", 3, kFieldsMsg},
        // The detail sectors must ascend strictly.
        {"12354", 4, kOrderMsg},
        {"15432,6789ABC,DEF0", 4, kOrderMsg},
        {"12Fa9", 4, kOrderMsg},
        // Far too long: refused by its length (commas may repeat) or by a repeat, never copied.
        {"1" + std::string(100000, ','), 1, kLengthMsg},
        {std::string(100000, '7'), 3, kRepeatMsg},
    };
    // clang-format on
    for (const BadDef& c : cases) {
        // Cut to 40 characters so the 100000-character texts do not flood the failure output.
        SCOPED_TRACE(c.text.substr(0, 40));
        // Cleared per case, so comparing with a one-element vector proves that exactly one message
        // was shown.
        script_->Clear();
        M1SectorLayout layout{};
        EXPECT_EQ(ParseM1SectorDef(c.text.c_str(), &layout), c.code);
        EXPECT_EQ(script_->Texts(), std::vector<std::string>{c.message});
    }
}

TEST_F(SectorDefTest, NullDefinitionIsAWrongLength) {
    M1SectorLayout layout{};
    // Null is read as the empty text, length 0, so neither form matches.
    EXPECT_EQ(ParseM1SectorDef(nullptr, &layout), 1);
    EXPECT_EQ(script_->Texts(), std::vector<std::string>{kLengthMsg});
}

// "aA" is refused as the same sector (both are 10). ",5" has the right length but a non-digit, so
// code 2. Null counts as empty, so code 1.
TEST_F(SectorDefTest, TwoSectorTexts) {
    struct Case {
        const char* text;
        int code;
        List sectors;
        std::string message;
    } cases[] = {
        {"0F", 0, {0, 15}, ""}, {"a5", 0, {10, 5}, ""}, {"AA", 3, {}, kTwoSameMsg}, {"aA", 3, {}, kTwoSameMsg},
        {"5", 1, {}, kTwoMsg},  {"", 1, {}, kTwoMsg},   {"123", 1, {}, kTwoMsg},    {nullptr, 1, {}, kTwoMsg},
        {"5G", 2, {}, kTwoMsg}, {",5", 2, {}, kTwoMsg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        script_->Clear();
        // Marked with 0xEE so that a success case shows both bytes were written.
        std::uint8_t sectors[2] = {0xEE, 0xEE};
        EXPECT_EQ(ParseM1TwoSectorDef(c.text, sectors), c.code);
        if (c.code == 0) {
            EXPECT_EQ(ListOf(sectors, 2), c.sectors);
            EXPECT_TRUE(script_->Shown().empty());
        } else {
            EXPECT_EQ(script_->Texts(), std::vector<std::string>{c.message});
        }
    }
}

// A trailing comma adds no field: "," is one empty field and ",,,," makes four, which is refused.
// Slots hold 31 characters and a NUL, so 31 x fit and 32 do not.
TEST_F(SectorDefTest, CommaFieldsAreCountedAndBoundedByTheirSlots) {
    const std::string longest(31, 'x');
    struct Case {
        std::string text;
        int count;
        std::vector<std::string> fields;
    } cases[] = {
        {"a", 1, {"a"}},
        {"a,", 1, {"a"}},
        {",", 1, {""}},
        {"a,,b", 3, {"a", "", "b"}},
        {"a,b,c,", 3, {"a", "b", "c"}},
        {"", 0, {}},
        {"a,b,c,d", 0, {}},
        {",,,", 3, {"", "", ""}},
        {",,,,", 0, {}},
        {longest + ",b", 2, {longest, "b"}},
        {longest + "y,b", 0, {}},
        {"a," + std::string(5000, 'z'), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        char slots[3][kSectorFieldSlot];
        // Filled with '#' so a refused text can be shown to have stored nothing, including a good
        // first field before an oversized second one.
        std::memset(slots, '#', sizeof slots);
        ASSERT_EQ(SplitCommaFields(c.text.c_str(), slots), c.count);
        // Only the expected fields are compared; slots past the count keep their fill.
        for (std::size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(std::string(slots[i]), c.fields[i]);
        if (c.count == 0) {
            // A refused text stores nothing.
            for (auto& slot : slots) EXPECT_EQ(slot[0], '#');
        }
    }
    EXPECT_TRUE(script_->Shown().empty());
}

// The AID slot takes 35 characters: 35 A pass and 36 are refused. "aid," is still one field.
// Sector texts of four fields or of a 32-character field are refused.
TEST_F(SectorDefTest, IssueArgumentCheckSplitsTheAidAndSectorTexts) {
    const std::string aid = "D15600000145444300000000000000001";  // 33 characters
    struct Case {
        std::string aidText, sectorText;
        int result;
    } cases[] = {
        {aid, "12345", 1},
        {aid, "12345,6789ABC,DEF0", 1},
        {std::string(35, 'A'), "12345", 1},
        {"", "12345", 0},
        {aid, "", 0},
        {aid + ",D156", "12345", 0},
        {aid + ",", "12345", 1},
        {std::string(36, 'A'), "12345", 0},
        {std::string(100000, 'A'), "12345", 0},
        {aid, "1,2,3,4", 0},
        {aid, std::string(32, '1'), 0},
        {aid, "12345," + std::string(100000, '6'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aidText.substr(0, 40) + " | " + c.sectorText.substr(0, 40));
        char aidField[kAidFieldSlot] = "unchanged";
        char sectorFields[3][kSectorFieldSlot] = {};
        EXPECT_EQ(SplitSectorLists(c.aidText.c_str(), c.sectorText.c_str(), aidField, sectorFields), c.result);
        if (c.result == 1) {
            // find returns npos when there is no comma, and substr then keeps the whole text.
            EXPECT_EQ(std::string(aidField), c.aidText.substr(0, c.aidText.find(',')));
            EXPECT_EQ(std::string(sectorFields[0]), c.sectorText.substr(0, c.sectorText.find(',')));
        } else {
            // The AID field is copied only after both splits succeed, so every refusal leaves
            // "unchanged".
            EXPECT_STREQ(aidField, "unchanged");
        }
    }
    char aidField[kAidFieldSlot];
    char sectorFields[3][kSectorFieldSlot];
    // Null texts are refused before either buffer is touched, so the uninitialised buffers are
    // never read.
    EXPECT_EQ(SplitSectorLists(nullptr, "12345", aidField, sectorFields), 0);
    EXPECT_EQ(SplitSectorLists(aid.c_str(), nullptr, aidField, sectorFields), 0);
    // Splitting never shows a message, unlike the definition parser.
    EXPECT_TRUE(script_->Shown().empty());
}

TEST_F(SectorDefTest, SectorDigitsHonourTheZeroFlagAndTheRoomOfTheOutput) {
    std::uint8_t out[5] = {};
    // With zero allowed: 0, a=10, F=15, 1, 9.
    EXPECT_EQ(ParseSectorDigits(5, "0aF19", true, out, sizeof out), 5);
    EXPECT_EQ(ListOf(out, 5), (List{0, 10, 15, 1, 9}));
    EXPECT_TRUE(script_->Shown().empty());

    // Without zero, the leading '0' is refused at once, with the digit message.
    EXPECT_EQ(ParseSectorDigits(5, "0aF19", false, out, sizeof out), 0);
    EXPECT_EQ(script_->Texts(), std::vector<std::string>{kDigitMsg});

    // More digits than the output holds: refused before anything is converted.
    script_->Clear();
    std::uint8_t guard[6] = {1, 2, 3, 4, 5, 0xEE};
    // A count of 6 exceeds outSize 5, so the call returns 0 before converting anything: guard[5]
    // and the first five bytes keep their values.
    EXPECT_EQ(ParseSectorDigits(6, "123456", true, guard, 5), 0);
    EXPECT_EQ(guard[5], 0xEE);
    EXPECT_EQ(ListOf(guard, 5), (List{1, 2, 3, 4, 5}));
}

}  // namespace
