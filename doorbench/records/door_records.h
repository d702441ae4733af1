// Door-access records of a door controller: their byte layouts, their text forms and the two number
// conversions that the tool uses throughout.
//
// On the wire every multi-byte number is unsigned big-endian and every time or date is BCD (08:30 is
// 08 30, 2013-12-10 is 20 13 12 10). The tool hands records around as upper-case hexadecimal text,
// two digits a byte, records simply joined. The text forms are UTF-8, lines end in CR LF.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace doorbench {

using RecordBytes = std::vector<std::uint8_t>;

// ---- Number conversions ----

// Eight hexadecimal digits as the decimal text of their unsigned 32-bit value: (first four digits)
// x 65536 + (last four digits). "0001D4C0" gives "120000". ConvertError for a text that is not
// eight hexadecimal digits.
std::string Hexstr4toInstr(std::string_view hex8);

// A decimal text as a number the way the card fields take it: the value as lower-case hexadecimal of
// at least eight digits (a negative value as its sixteen digits of 64-bit two's complement), and of
// that text (digits 1 to 4) x 65536 + (digits 5 to 8): the number of its first eight digits. For 0
// to 4294967295 this is the value itself; 4294967296 (hex 100000000) gives 268435456 (hex
// 10000000); -1 to -4294967296 (hex ffffffff00000000) give 4294967295, and lower values what their
// first eight digits say (-4294967297, hex fffffffeffffffff, gives 4294967294). ConvertError for a
// text that is not a decimal number.
std::int64_t Str4toIn64(std::string_view decimal);

// ---- Records ----

// BCD of 0 to 99 and back (a byte that is not BCD reads digit by digit, e.g. 1A as 20).
std::uint8_t ToBcd(int value);
int FromBcd(std::uint8_t bcd);

// Open modes of a time segment.
enum : std::uint8_t {
    kOpenSingleCard = 0,
    kOpenSeveralCards = 1,
    kNormallyClosed = 2,
    kNormallyOpen = 3,
    kCardAndPin = 4
};

struct TTimeSegment {  // 5 bytes
    static constexpr std::size_t kSize = 5;
    int start_hour = 0, start_minute = 0, end_hour = 0, end_minute = 0;  // BCD on the wire
    std::uint8_t open_mode = kOpenSingleCard;                            // a plain number
    RecordBytes Encode() const;
    static TTimeSegment Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TTimeSegment&) const = default;
};

struct TDayPlan {  // 25 bytes: five segments, segment 1 first
    static constexpr std::size_t kSize = 25;
    std::array<TTimeSegment, 5> segments{};
    RecordBytes Encode() const;
    static TDayPlan Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TDayPlan&) const = default;
};

struct TWeekPlan {  // 175 bytes: Sunday first, then Monday to Saturday
    static constexpr std::size_t kSize = 175;
    std::array<TDayPlan, 7> days{};
    RecordBytes Encode() const;
    static TWeekPlan Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TWeekPlan&) const = default;
};

struct ShortDate {  // year (two digits), month, day; BCD on the wire
    int year = 0, month = 1, day = 1;
    bool operator==(const ShortDate&) const = default;
};

struct THolidayEntry {  // 31 bytes
    static constexpr std::size_t kSize = 31;
    ShortDate first, last;
    TDayPlan plan;
    RecordBytes Encode() const;
    static THolidayEntry Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const THolidayEntry&) const = default;
};

struct THolidayPlan {  // 310 bytes: ten entries
    static constexpr std::size_t kSize = 310;
    std::array<THolidayEntry, 10> entries{};
    RecordBytes Encode() const;
    static THolidayPlan Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const THolidayPlan&) const = default;
};

// The plan byte of a card record: the week plan in the high half, the holiday plan in the low half.
// The card-list writer, the card-list reader and the simulated controller all go through these.
std::uint8_t PlanByte(int week_plan, int holiday_plan);
int WeekPlanOf(std::uint8_t plan_byte);
int HolidayPlanOf(std::uint8_t plan_byte);

// A PIN as four bytes: its digits as half bytes from the left, the rest F ("1234" gives 12 34 FF FF).
// std::invalid_argument for more than eight characters or a character that is not a digit.
std::array<std::uint8_t, 4> EncodePin(std::string_view digits);

struct TCardRecord {  // 32 bytes: one entry of a door's card list
    static constexpr std::size_t kSize = 32;
    std::uint8_t door = 0;                      // 0 to 3
    std::array<std::uint8_t, 10> app_serial{};  // issued card number; the list writer sends zeros
    std::uint32_t physical = 0;                 // physical card number
    std::uint8_t plan = 0x11;                   // see PlanByte
    std::array<std::uint8_t, 4> pin{0xFF, 0xFF, 0xFF, 0xFF};
    std::array<std::uint8_t, 4> duress_pin{0xFF, 0xFF, 0xFF, 0xFF};
    std::uint32_t first_date = 0;  // yyyymmdd, BCD on the wire
    std::uint32_t last_date = 0;
    RecordBytes Encode() const;
    static TCardRecord Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TCardRecord&) const = default;
};

struct TDoorPara {  // 41 bytes: the parameters of one door
    static constexpr std::size_t kSize = 41;
    std::uint8_t door = 0;
    std::uint16_t options = 0;  // bit 0 is the lowest bit of byte 2
    std::uint32_t version = 0;
    std::uint8_t lock_seconds = 0;
    std::uint32_t antipassback_days = 0;
    std::uint32_t multicard_timeout = 0;
    std::uint8_t reader_format = 0;
    std::array<std::uint32_t, 6> manager_cards{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                               0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};  // empty places FFFFFFFF
    RecordBytes Encode() const;
    static TDoorPara Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TDoorPara&) const = default;
};

// Reader formats of a door status.
enum : std::uint8_t { kReaderWgxx = 0, kReaderWg26 = 1, kReaderWg34 = 2 };

struct TDoorStatus {  // 7 bytes
    static constexpr std::size_t kSize = 7;
    std::uint8_t door = 0;
    std::uint8_t state = 0;   // 0 closed, other values open
    std::uint8_t forced = 0;  // 1 forced by the PC
    std::uint8_t reader1 = kReaderWgxx, reader2 = kReaderWgxx;
    std::array<std::uint8_t, 2> extra{};  // carried, not shown
    RecordBytes Encode() const;
    static TDoorStatus Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TDoorStatus&) const = default;
};

struct TMultiCardGroup {  // 40 bytes: up to ten cards presented together, empty places 0
    static constexpr std::size_t kSize = 40;
    std::array<std::uint32_t, 10> cards{};
    RecordBytes Encode() const;
    static TMultiCardGroup Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TMultiCardGroup&) const = default;
};

struct TPwdUser {  // 6 bytes
    static constexpr std::size_t kSize = 6;
    std::uint8_t sequence = 0;
    std::uint8_t enable_strategy = 0;
    std::uint32_t issued_card = 0;
    RecordBytes Encode() const;
    static TPwdUser Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TPwdUser&) const = default;
};

// Event types of an access record.
enum : std::uint8_t {
    IDREC_CARD = 0x01,
    IDREC_DOOR_DET = 0x02,
    IDREC_READER_ERR = 0x03,
    IDREC_BUTTON = 0x04,
    IDREC_REMOTE = 0x05,
    IDREC_DIAG_MAN = 0x06,
    IDREC_OFFLINE = 0x07,
    IDREC_FIRE = 0x08,
    IDREC_TOU = 0x09,
};

// The help text of an event type ("刷卡正常事件", ...); empty for other codes.
std::string_view EventTypeText(std::uint8_t type);

struct TSwipeRecord {  // 28 bytes: one access record uploaded by a controller
    static constexpr std::size_t kSize = 28;
    std::uint8_t event = IDREC_CARD;
    std::array<std::uint8_t, 10> issued{};
    std::uint32_t physical = 0;
    std::array<std::uint8_t, 7> time{};  // shown raw
    std::uint8_t door = 0;
    std::uint8_t direction = 0;  // 0 in, 1 out
    std::uint32_t flow = 0;      // record sequence number
    RecordBytes Encode() const;
    static TSwipeRecord Decode(std::span<const std::uint8_t> bytes);
    bool operator==(const TSwipeRecord&) const = default;
};

// ---- Text forms (hexadecimal text in, UTF-8 text out) ----

// Decoder labels of the sixteen option bits of a door, bit 0 first.
const std::array<std::string_view, 16>& DoorOptionLabels();

// One segment from its 10 digits: "08:00~10:00:单卡开门". The times are the digit pairs as they
// stand; an unknown open mode adds nothing. Empty text for fewer than 10 digits.
std::string MyFieldToStr(std::string_view hex);

// One day from its 50 digits: "[FD1:...][FD2:...]..." for segments 1 to 5. Empty text for fewer digits.
std::string MyDayToStr(std::string_view hex);

// One door status from its 14 digits: "门号:0,状态: open,pc强制:否,rd1:WG26,rd2:WG34".
// Empty text for fewer digits.
std::string GetAttribDoorStatus(std::string_view hex);

// Decoders of whole maintenance reply frames (record data from hexadecimal character 25 on). Each
// gives the empty text unless the reply begins with "A1A2A3", has at least 60 characters and holds
// the whole record it shows: a short reply is never read past its end.
std::string MyListToStrind(std::string_view reply);      // one card record
std::string MyZhouToStrind(std::string_view reply);      // one week plan
std::string MyJiaToStrind(std::string_view reply);       // one holiday plan
std::string MyDoorParaToStrind(std::string_view reply);  // one door's parameters

}  // namespace doorbench
