/*
 * Builds and parses the controller's fixed-length records, and turns maintenance reply frames into
 * labelled text. Writer appends big-endian numbers and BCD bytes to a buffer reserved at the
 * record size, and each Encode chains its fields in wire order. Reader refuses any span whose
 * length is not the record size, then hands out fields in that same order, so each Decode mirrors
 * its Encode field for field. Nested records decode by slicing the parent with Span and passing
 * each slice to the child's Decode, which checks its own length again. The text decoders work on
 * hexadecimal text, not bytes: ReplyData checks the frame head and length, and fixed character
 * offsets then pick out each field for HexNumber and the label tables.
 */
#include "doorbench/records/door_records.h"

#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"

#include <cstdio>
#include <stdexcept>

namespace doorbench {

namespace {

// Every line of the text forms ends in this pair, and the reply decoders also start their output
// with it.
constexpr char kCrLf[] = "\r\n";
// The record's first hexadecimal digit is character 24, counting from 0, in every reply frame the
// decoders accept.
constexpr std::size_t kReplyDataOffset = 24;  // hexadecimal characters before a reply's data
// This floor is checked before the head is compared. Each decoder's record needs more than this
// anyway: 24 plus 64 digits for a card record is already 88, so the real limit is the offset plus
// the record's digits.
constexpr std::size_t kMinReplyText = 60;

// ---- Reading and writing big-endian fields ----

class Writer {
public:
    // reserve only sizes the buffer. The chain of calls in each Encode decides how many bytes
    // actually come out.
    explicit Writer(std::size_t size) { out_.reserve(size); }
    Writer& U8(std::uint8_t v) { return out_.push_back(v), *this; }
    // High byte first: 0x8201 appends 82 and then 01.
    Writer& U16(std::uint16_t v) { return U8(static_cast<std::uint8_t>(v >> 8)).U8(static_cast<std::uint8_t>(v)); }
    // High half first, so 120000 (0x0001D4C0) appends 00 01 D4 C0.
    Writer& U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v >> 16)).U16(static_cast<std::uint16_t>(v)); }
    Writer& Bcd(int v) { return U8(ToBcd(v)); }
    // A yyyymmdd number becomes four BCD bytes, century first: 20131210 gives 20 13 12 10. Each
    // part is taken modulo 100, so ToBcd never sees a value over 99 here, and 0 gives four zero
    // bytes.
    Writer& Date8(std::uint32_t yyyymmdd) {
        return Bcd(static_cast<int>(yyyymmdd / 1000000 % 100))
            .Bcd(static_cast<int>(yyyymmdd / 10000 % 100))
            .Bcd(static_cast<int>(yyyymmdd / 100 % 100))
            .Bcd(static_cast<int>(yyyymmdd % 100));
    }
    // Copies a fixed-size field, such as the ten-byte serial or a four-byte PIN, byte for byte.
    template <std::size_t N>
    Writer& Raw(const std::array<std::uint8_t, N>& bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Appends a child record that is already encoded; day, week and holiday plans nest this way.
    Writer& Raw(const RecordBytes& bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Moves the buffer out, so the Writer is spent after this call.
    RecordBytes Done() { return std::move(out_); }

private:
    RecordBytes out_;
};

class Reader {
public:
    // The exact-length check is the only bounds check, because the read methods index without
    // testing. Each Decode must therefore read no more than the size it passes here.
    Reader(std::span<const std::uint8_t> bytes, std::size_t size, const char* what) : bytes_(bytes) {
        if (bytes.size() != size) throw std::invalid_argument(std::string(what) + ": wrong record length");
    }
    std::uint8_t U8() { return bytes_[pos_++]; }
    std::uint16_t U16() { return static_cast<std::uint16_t>((U8() << 8) | U8()); }
    // The high half is read in a statement of its own, so it comes off the span before the low
    // half.
    std::uint32_t U32() {
        const std::uint32_t high = U16();
        return (high << 16) | U16();
    }
    int Bcd() { return FromBcd(U8()); }
    // This is the inverse of Writer::Date8: bytes 20 13 12 10 build 20, then 2013, then 201312,
    // then 20131210.
    std::uint32_t Date8() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v * 100 + static_cast<std::uint32_t>(Bcd());
        return v;
    }
    // Reads the next N bytes in order into a fixed array. It serves the serials, the PINs and the
    // raw swipe time.
    template <std::size_t N>
    std::array<std::uint8_t, N> Raw() {
        std::array<std::uint8_t, N> out{};
        for (auto& b : out) b = U8();
        return out;
    }
    // Returns a view of the next n bytes for a child Decode and moves past them. The child then
    // checks that n equals its own size.
    std::span<const std::uint8_t> Span(std::size_t n) {
        const auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// ---- Hexadecimal text pieces ----

// `count` characters from `pos`, or nothing when the text is shorter.
bool Piece(std::string_view text, std::size_t pos, std::size_t count, std::string_view& out) {
    // Used by ReplyData. With a 373-character reply and a 350-digit week plan starting at 24, 24 +
    // 350 = 374 > 373, so the result is false.
    if (pos + count > text.size()) return false;
    out = text.substr(pos, count);
    return true;
}

// A hexadecimal text as an unsigned number (at most 8 digits); ConvertError when it is not.
std::uint32_t HexNumber(std::string_view hex) {
    // More than eight digits would not fit in 32 bits, so they are refused just like a non-hex
    // character. The error text carries the digits behind a leading $.
    if (hex.empty() || hex.size() > 8) ThrowNotInteger("$" + std::string(hex));
    std::uint32_t v = 0;
    for (char digit : hex) {
        const bool hex_digit =
            (digit >= '0' && digit <= '9') || (digit >= 'A' && digit <= 'F') || (digit >= 'a' && digit <= 'f');
        if (!hex_digit) ThrowNotInteger("$" + std::string(hex));
        // Each digit shifts in four more bits: "D4C0" builds 0xD, then 0xD4, then 0xD4C, then
        // 0xD4C0 = 54464.
        v = v << 4 | HexPairToByte('0', digit);
    }
    return v;
}

std::string Decimal(std::uint32_t v) { return std::to_string(v); }

// Gives empty text for any code outside the five modes, so MyFieldToStr shows mode 5 as nothing
// after the colon.
std::string_view OpenModeText(std::uint32_t mode) {
    switch (mode) {
    case kOpenSingleCard: return "单卡开门";
    case kOpenSeveralCards: return "多卡开门";
    case kNormallyClosed: return "刷卡常闭";
    case kNormallyOpen: return "刷卡常开";
    case kCardAndPin: return "卡+密码";
    default: return "";
    }
}

// Codes above 2 give empty text, which leaves a bare "rd2:" in the door status.
std::string_view ReaderFormatText(std::uint32_t format) {
    switch (format) {
    case kReaderWgxx: return "WGXX";
    case kReaderWg26: return "WG26";
    case kReaderWg34: return "WG34";
    default: return "";
    }
}

// The record data of a reply that passes the decoders' check and holds `digits` characters of data.
bool ReplyData(std::string_view reply, std::size_t digits, std::string_view& data) {
    // The head comparison is case-sensitive, so a reply starting with "a1a2a3" is refused. The
    // length floor is tested first, so the substr never reaches past a short text.
    if (reply.size() < kMinReplyText || reply.substr(0, 6) != "A1A2A3") return false;
    return Piece(reply, kReplyDataOffset, digits, data);
}

}  // namespace

// ---- Number conversions ----

std::string Hexstr4toInstr(std::string_view hex8) {
    // The length is checked here because HexNumber alone accepts shorter texts. "0001D4C", with
    // seven digits, is refused before any split.
    if (hex8.size() != 8) ThrowNotInteger("$" + std::string(hex8));
    const std::uint32_t high = HexNumber(hex8.substr(0, 4));
    const std::uint32_t low = HexNumber(hex8.substr(4, 4));
    // Each half is at most 0xFFFF, so the sum fits in 32 bits: FFFF and FFFF give 65535 * 65536 +
    // 65535 = 4294967295.
    return Decimal(high * 65536u + low);
}

std::int64_t Str4toIn64(std::string_view decimal) {
    const std::int64_t value = StrToInt64(decimal);
    // %08llx can produce at most sixteen digits plus the terminator, so 32 bytes always suffice.
    char hex[32];
    std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(value));
    const std::string_view digits(hex);
    return static_cast<std::int64_t>(HexNumber(digits.substr(0, 4))) * 65536 + HexNumber(digits.substr(4, 4));
}

// ---- Records ----

std::uint8_t ToBcd(int value) {
    // The value is range-checked rather than masked. A minute of 60 or an hour of 24 still
    // encodes, since both are at most 99, while 100 throws.
    if (value < 0 || value > 99) throw std::invalid_argument("BCD value out of range: " + std::to_string(value));
    // Tens go in the high half and units in the low half: 59 gives 0x59.
    return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10));
}

int FromBcd(std::uint8_t bcd) { return (bcd >> 4) * 10 + (bcd & 0x0F); }

RecordBytes TTimeSegment::Encode() const {
    // Writes four BCD time parts and then the open mode as a plain byte. A mode of 5 therefore
    // round-trips even though it has no text.
    return Writer(kSize).Bcd(start_hour).Bcd(start_minute).Bcd(end_hour).Bcd(end_minute).U8(open_mode).Done();
}

TTimeSegment TTimeSegment::Decode(std::span<const std::uint8_t> bytes) {
    // Each Decode reads its fields in exactly the order its Encode wrote them. Changing one
    // without the other breaks the round trip.
    Reader r(bytes, kSize, "TTimeSegment");
    TTimeSegment s;
    s.start_hour = r.Bcd();
    s.start_minute = r.Bcd();
    s.end_hour = r.Bcd();
    s.end_minute = r.Bcd();
    s.open_mode = r.U8();
    return s;
}

RecordBytes TDayPlan::Encode() const {
    Writer w(kSize);
    // Segments 1 to 5 are written in array order, 5 bytes each, 25 in all.
    for (const auto& s : segments) w.Raw(s.Encode());
    return w.Done();
}

TDayPlan TDayPlan::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "TDayPlan");
    TDayPlan d;
    // Each 5-byte slice is checked again by TTimeSegment::Decode.
    for (auto& s : d.segments) s = TTimeSegment::Decode(r.Span(TTimeSegment::kSize));
    return d;
}

RecordBytes TWeekPlan::Encode() const {
    Writer w(kSize);
    // Days are written in array order with index 0 as Sunday: 7 x 25 = 175 bytes.
    for (const auto& d : days) w.Raw(d.Encode());
    return w.Done();
}

TWeekPlan TWeekPlan::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "TWeekPlan");
    TWeekPlan p;
    for (auto& d : p.days) d = TDayPlan::Decode(r.Span(TDayPlan::kSize));
    return p;
}

RecordBytes THolidayEntry::Encode() const {
    // Six BCD bytes, the first and last dates as year, month and day, then the 25-byte day plan,
    // for 31 bytes. A default entry writes 00 01 01 for each date.
    return Writer(kSize)
        .Bcd(first.year)
        .Bcd(first.month)
        .Bcd(first.day)
        .Bcd(last.year)
        .Bcd(last.month)
        .Bcd(last.day)
        .Raw(plan.Encode())
        .Done();
}

THolidayEntry THolidayEntry::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "THolidayEntry");
    THolidayEntry e;
    // The elements of a braced list are evaluated left to right, so year, month and day come off
    // the span in wire order.
    e.first = {r.Bcd(), r.Bcd(), r.Bcd()};
    e.last = {r.Bcd(), r.Bcd(), r.Bcd()};
    e.plan = TDayPlan::Decode(r.Span(TDayPlan::kSize));
    return e;
}

RecordBytes THolidayPlan::Encode() const {
    Writer w(kSize);
    // Ten entries of 31 bytes each; entry i starts at byte 31*i, which is hexadecimal character
    // 62*i.
    for (const auto& e : entries) w.Raw(e.Encode());
    return w.Done();
}

THolidayPlan THolidayPlan::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "THolidayPlan");
    THolidayPlan p;
    for (auto& e : p.entries) e = THolidayEntry::Decode(r.Span(THolidayEntry::kSize));
    return p;
}

std::uint8_t PlanByte(int week_plan, int holiday_plan) {
    if (week_plan < 0 || week_plan > 15 || holiday_plan < 0 || holiday_plan > 15)
        throw std::invalid_argument("plan number out of range");
    // Week plan 3 and holiday plan 12 give 0x3C.
    return static_cast<std::uint8_t>(week_plan << 4 | holiday_plan);
}
int WeekPlanOf(std::uint8_t plan_byte) { return plan_byte >> 4; }
int HolidayPlanOf(std::uint8_t plan_byte) { return plan_byte & 0x0F; }

std::array<std::uint8_t, 4> EncodePin(std::string_view digits) {
    if (digits.size() > 8) throw std::invalid_argument("PIN longer than eight digits");
    // Places without a digit stay FF, so the empty PIN gives FF FF FF FF.
    std::array<std::uint8_t, 4> pin{0xFF, 0xFF, 0xFF, 0xFF};
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') throw std::invalid_argument("PIN with a character that is not a digit");
        const auto nibble = static_cast<std::uint8_t>(digits[i] - '0');
        std::uint8_t& b = pin[i / 2];
        // An even index starts a byte as the digit followed by F, and the next odd index replaces
        // that F with its digit. For "12345" this gives 12, then 34, then 5 alone as 5F, and the
        // last byte stays FF.
        b = i % 2 == 0 ? static_cast<std::uint8_t>(nibble << 4 | 0x0F) : static_cast<std::uint8_t>((b & 0xF0) | nibble);
    }
    return pin;
}

RecordBytes TCardRecord::Encode() const {
    // The wire order is door, serial, physical number, plan, PIN, duress PIN and the two dates:
    // 1+10+4+1+4+4+4+4 = 32 bytes.
    return Writer(kSize)
        .U8(door)
        .Raw(app_serial)
        .U32(physical)
        .U8(plan)
        .Raw(pin)
        .Raw(duress_pin)
        .Date8(first_date)
        .Date8(last_date)
        .Done();
}

TCardRecord TCardRecord::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "TCardRecord");
    TCardRecord c;
    c.door = r.U8();
    c.app_serial = r.Raw<10>();
    c.physical = r.U32();
    c.plan = r.U8();
    c.pin = r.Raw<4>();
    c.duress_pin = r.Raw<4>();
    c.first_date = r.Date8();
    c.last_date = r.Date8();
    return c;
}

RecordBytes TDoorPara::Encode() const {
    Writer w(kSize);
    // The single fields take 1+2+4+1+4+4+1 = 17 bytes, and the six manager cards of 4 bytes each
    // follow, for 41 bytes.
    w.U8(door)
        .U16(options)
        .U32(version)
        .U8(lock_seconds)
        .U32(antipassback_days)
        .U32(multicard_timeout)
        .U8(reader_format);
    for (std::uint32_t card : manager_cards) w.U32(card);
    return w.Done();
}

TDoorPara TDoorPara::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "TDoorPara");
    TDoorPara p;
    p.door = r.U8();
    p.options = r.U16();
    p.version = r.U32();
    p.lock_seconds = r.U8();
    p.antipassback_days = r.U32();
    p.multicard_timeout = r.U32();
    p.reader_format = r.U8();
    for (auto& card : p.manager_cards) card = r.U32();
    return p;
}

RecordBytes TDoorStatus::Encode() const {
    // The two extra bytes are carried through unchanged, so a decoded status re-encodes to the
    // same seven bytes.
    return Writer(kSize).U8(door).U8(state).U8(forced).U8(reader1).U8(reader2).Raw(extra).Done();
}

TDoorStatus TDoorStatus::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "TDoorStatus");
    TDoorStatus s;
    s.door = r.U8();
    s.state = r.U8();
    s.forced = r.U8();
    s.reader1 = r.U8();
    s.reader2 = r.U8();
    s.extra = r.Raw<2>();
    return s;
}

RecordBytes TMultiCardGroup::Encode() const {
    Writer w(kSize);
    // Ten cards of four bytes each make 40 bytes; empty places are written as 0.
    for (std::uint32_t card : cards) w.U32(card);
    return w.Done();
}

TMultiCardGroup TMultiCardGroup::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "TMultiCardGroup");
    TMultiCardGroup g;
    for (auto& card : g.cards) card = r.U32();
    return g;
}

// 1 + 1 + 4 = 6 bytes, with issued_card big-endian like every other number.
RecordBytes TPwdUser::Encode() const { return Writer(kSize).U8(sequence).U8(enable_strategy).U32(issued_card).Done(); }

TPwdUser TPwdUser::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "TPwdUser");
    TPwdUser u;
    u.sequence = r.U8();
    u.enable_strategy = r.U8();
    u.issued_card = r.U32();
    return u;
}

std::string_view EventTypeText(std::uint8_t type) {
    switch (type) {
    case IDREC_CARD: return "刷卡正常事件";
    case IDREC_DOOR_DET: return "门磁事件";
    case IDREC_READER_ERR: return "读头连接断开事件";
    case IDREC_BUTTON: return "按钮开门事件";
    case IDREC_REMOTE: return "远程事件";
    case IDREC_DIAG_MAN: return "手动诊断事件";
    case IDREC_OFFLINE: return "网络断开事件";
    case IDREC_FIRE: return "火警";
    case IDREC_TOU: return "匪警";
    default: return "";
    }
}

RecordBytes TSwipeRecord::Encode() const {
    // 1+10+4+7+1+1+4 = 28 bytes. The seven time bytes are copied, not checked as BCD.
    return Writer(kSize).U8(event).Raw(issued).U32(physical).Raw(time).U8(door).U8(direction).U32(flow).Done();
}

TSwipeRecord TSwipeRecord::Decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes, kSize, "TSwipeRecord");
    TSwipeRecord s;
    s.event = r.U8();
    s.issued = r.Raw<10>();
    s.physical = r.U32();
    s.time = r.Raw<7>();
    s.door = r.U8();
    s.direction = r.U8();
    s.flow = r.U32();
    return s;
}

// ---- Text forms ----

const std::array<std::string_view, 16>& DoorOptionLabels() {
    // clang-format off
    static const std::array<std::string_view, 16> labels = {
        "b0是否允许密码开门:",        "b1是否写记录覆盖:",          "b2是数据加密:",
        "bit3 是否联机联机验证:",     "bit4 首卡开门模式:",         "bit5 非法卡报警允许:",
        "bit6 是否用于通道控制:",     "bit7 是否双门互锁:",         "bit8 是否短连接:",
        "bit9 读头1是否有效:",        "bit10 读头2是否有效:",       "bit11门磁检测是否有效:",
        "bit12 读头1对应动作:(0进,1出)", "bit13 读头2对应动作:(0进,1出)", "bit14:",
        "bit15:",
    };
    // clang-format on
    return labels;
}

// Only the first ten characters are read. The four time pairs are copied as text without any
// check, while the mode pair goes through HexNumber, which throws ConvertError for non-hex digits.
std::string MyFieldToStr(std::string_view hex) {
    if (hex.size() < 10) return {};
    std::string out;
    out.append(hex.substr(0, 2)).append(":").append(hex.substr(2, 2)).append("~");
    out.append(hex.substr(4, 2)).append(":").append(hex.substr(6, 2)).append(":");
    out.append(OpenModeText(HexNumber(hex.substr(8, 2))));
    return out;
}

std::string MyDayToStr(std::string_view hex) {
    // Needs 50 digits; segment i is read from character 10*i.
    if (hex.size() < 2 * TDayPlan::kSize) return {};
    std::string out;
    for (int i = 0; i < 5; ++i)
        out.append("[FD")
            .append(std::to_string(i + 1))
            .append(":")
            .append(MyFieldToStr(hex.substr(10 * i, 10)))
            .append("]");
    return out;
}

std::string GetAttribDoorStatus(std::string_view hex) {
    // The fields sit two digits apart: door, state, forced, reader 1, reader 2. The extra bytes in
    // characters 10 to 13 are not shown.
    if (hex.size() < 2 * TDoorStatus::kSize) return {};
    std::string out = "门号:" + Decimal(HexNumber(hex.substr(0, 2)));
    // " open" and "close" are both five characters, and any nonzero state counts as open.
    out.append(",状态:").append(HexNumber(hex.substr(2, 2)) != 0 ? " open" : "close");
    // Only the value 1 reads as forced, so a 2, as in "0A05020000FFFF", shows 否.
    out.append(",pc强制:").append(HexNumber(hex.substr(4, 2)) == 1 ? "是" : "否");
    out.append(",rd1:").append(ReaderFormatText(HexNumber(hex.substr(6, 2))));
    out.append(",rd2:").append(ReaderFormatText(HexNumber(hex.substr(8, 2))));
    return out;
}

std::string MyListToStrind(std::string_view reply) {
    std::string_view d;
    // The card record is 64 digits from character 24.
    if (!ReplyData(reply, 2 * TCardRecord::kSize, d)) return {};
    // The plan byte sits at digits 30-31, after the door (0-1), the serial (2-21) and the physical
    // number (22-29).
    const std::uint32_t plan = HexNumber(d.substr(30, 2));
    std::string out = kCrLf;
    auto line = [&out](std::string_view label, std::string_view value) {
        out.append(label).append(value).append(kCrLf);
    };
    line("门号:", Decimal(HexNumber(d.substr(0, 2))));
    line("卡应用序列号:", d.substr(2, 20));
    // Only the physical number is converted to decimal. The PINs and the BCD dates below are shown
    // as their raw digits, which for dates already reads as yyyymmdd.
    line("物理卡号:", Hexstr4toInstr(d.substr(22, 8)));
    line("周计划编号:", Decimal(static_cast<std::uint32_t>(WeekPlanOf(static_cast<std::uint8_t>(plan)))));
    line("假日划编号:", Decimal(static_cast<std::uint32_t>(HolidayPlanOf(static_cast<std::uint8_t>(plan)))));
    line("一般密码:", d.substr(32, 8));
    line("胁迫密码:", d.substr(40, 8));
    line("开始日期:", d.substr(48, 8));
    line("结束日期:", d.substr(56, 8));
    return out;
}

std::string MyZhouToStrind(std::string_view reply) {
    static constexpr std::string_view kDays[] = {
        "星期日:", "星期1 :", "星期2 :", "星期3 :", "星期4 :", "星期5 :", "星期6 :"};
    std::string_view d;
    // 350 digits: seven days of 50 each, Sunday first, matching kDays.
    if (!ReplyData(reply, 2 * TWeekPlan::kSize, d)) return {};
    std::string out = kCrLf;
    for (std::size_t i = 0; i < 7; ++i) out.append(kDays[i]).append(MyDayToStr(d.substr(50 * i, 50))).append(kCrLf);
    return out;
}

std::string MyJiaToStrind(std::string_view reply) {
    std::string_view d;
    // 620 digits: ten entries of 62 each, every entry being twelve date digits followed by a
    // 50-digit day plan.
    if (!ReplyData(reply, 2 * THolidayPlan::kSize, d)) return {};
    std::string out = kCrLf;
    for (std::size_t i = 0; i < 10; ++i) {
        const std::string_view e = d.substr(62 * i, 62);
        char label[16];
        // Width 2 right-aligns the number, giving "序号 1:" and "序号10:". The label needs 10 bytes in
        // UTF-8 including the terminator, within the 16 available.
        std::snprintf(label, sizeof label, "序号%2zu:", i + 1);
        // The dates are shown as their raw yymmdd digits, for example (131210~140102).
        out.append(label).append("启止时间:(").append(e.substr(0, 6)).append("~").append(e.substr(6, 6)).append(")");
        out.append(MyDayToStr(e.substr(12, 50))).append(kCrLf);
    }
    return out;
}

std::string MyDoorParaToStrind(std::string_view reply) {
    std::string_view d;
    // The door parameters take 82 digits from character 24.
    if (!ReplyData(reply, 2 * TDoorPara::kSize, d)) return {};
    std::string out = kCrLf;
    auto line = [&out](std::string_view label, std::string_view value) {
        out.append(label).append(value).append(kCrLf);
    };
    line("门号:", Decimal(HexNumber(d.substr(0, 2))));
    // The options occupy digits 2-5 as one 16-bit number with bit 0 as its lowest bit, so 8201
    // sets bits 0, 9 and 15.
    const std::uint32_t options = HexNumber(d.substr(2, 4));
    for (int bit = 0; bit < 16; ++bit)
        line(DoorOptionLabels()[static_cast<std::size_t>(bit)], (options >> bit) & 1 ? "1" : "0");
    line("参数版本:", Decimal(HexNumber(d.substr(6, 8))));
    line("锁驱动时长:", Decimal(HexNumber(d.substr(14, 2))));
    line("反潜回查找天数(天):", Decimal(HexNumber(d.substr(16, 8))));
    line("多卡开门等待超时（S）:", Decimal(HexNumber(d.substr(24, 8))));
    line("读头编码格式化参数:", Decimal(HexNumber(d.substr(32, 2))));
    // The six manager cards, 48 digits, are shown raw rather than as decimal numbers.
    line("管理卡4字节:", d.substr(34, 48));
    return out;
}

}  // namespace doorbench
