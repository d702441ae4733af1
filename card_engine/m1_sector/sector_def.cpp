#include "card_engine/m1_sector/sector_def.h"

#include "card_engine/message/show_message.h"

#include <cstring>
#include <string_view>

namespace {

constexpr const char* kSectorDigitMessage =
    "M1扇区定义错误，扇区参数必须为0123456789ABCDEF字符，且NORIX平台工作扇区不能为0扇区!";
constexpr const char* kRepeatedMessage = "M1扇区定义错误，扇区号重复!";
constexpr const char* kLengthMessage =
    "M1扇区定义错误!\n正确格式为:XXXXX或XXXXX,XX..XX,XX..XX,请通知运营支撑人员修改该客户的M1卡规划参数!";
constexpr const char* kFieldsMessage =
    "基于保护、保留M1扇区定义错误!\n正确格式为:XXXXX,XX..XX,XX..XX,请通知运营支撑人员修改该客户的M1卡规划参数!";
constexpr const char* kWorkRepeatedMessage = "M1扇区定义错误，工作扇区号重复!";
constexpr const char* kDetailOrderMessage = "M1明细扇区定义错误(必须由小到大)!";
constexpr const char* kTwoSectorMessage = "M1扇区定义错误,只支持2个扇区!";
constexpr const char* kTwoSectorSameMessage = "M1扇区定义错误!";

constexpr std::size_t kShortLength = 5;
constexpr std::size_t kLongLength = 18;
constexpr int kSectorCount = 16;

// The sector a digit names, or -1.
int SectorOf(char c, bool allowZero) {
    if (c >= '1' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c == '0' && allowZero) return 0;
    return -1;
}

// True when a character other than the comma occurs twice. Characters are compared as they stand,
// so "a" and "A" differ here. One pass over the text, whatever its length.
bool HasRepeatedCharacter(std::string_view text) {
    bool seen[256] = {};
    for (char c : text) {
        if (c == ',') continue;
        bool& was = seen[static_cast<unsigned char>(c)];
        if (was) return true;
        was = true;
    }
    return false;
}

// Splits at commas into `slots` slots of `slotSize`; the field count, or 0 when it is not 1 to
// `slots` or a field does not fit its slot.
int SplitFields(std::string_view text, char* fields, int slots, std::size_t slotSize) {
    int count = 0;
    for (char c : text) count += c == ',';
    if (!text.empty() && text.back() != ',') ++count;
    if (count < 1 || count > slots) return 0;

    // Every field is measured before any is stored, so a refused text leaves the slots alone.
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t start = 0;
        for (int i = 0; i < count; ++i) {
            std::size_t end = text.find(',', start);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view field = text.substr(start, end - start);
            if (pass == 0 && field.size() >= slotSize) return 0;
            if (pass == 1) {
                char* slot = fields + static_cast<std::size_t>(i) * slotSize;
                std::memcpy(slot, field.data(), field.size());
                slot[field.size()] = '\0';
            }
            start = end + 1;
        }
    }
    return count;
}

// One sector list of the long form: "0" allowed, an empty field leaves the list empty.
int ParseSectorList(const char* field, std::uint8_t* list, std::int32_t* count) {
    const int n = static_cast<int>(std::strlen(field));
    if (n > 0 && ParseSectorDigits(n, field, true, list, kSectorCount) != n) return kM1DefBadDigit;
    *count = n;
    return kM1DefOk;
}

}  // namespace

int ParseSectorDigits(int count, const char* digits, bool allowZero, std::uint8_t* out, std::size_t outSize) {
    if (count < 0 || static_cast<std::size_t>(count) > outSize || (count > 0 && !digits)) return 0;
    for (int i = 0; i < count; ++i) {
        const int sector = SectorOf(digits[i], allowZero);
        if (sector < 0) {
            ShowMessage(kSectorDigitMessage);
            return 0;
        }
        out[i] = static_cast<std::uint8_t>(sector);
    }
    return count;
}

int SplitCommaFields(const char* text, char fields[3][kSectorFieldSlot]) {
    return SplitFields(text ? text : "", &fields[0][0], 3, kSectorFieldSlot);
}

int SplitSectorLists(const char* aidText, const char* sectorText, char aidField[kAidFieldSlot],
                     char sectorFields[3][kSectorFieldSlot]) {
    if (!aidText || !*aidText || !sectorText || !*sectorText) return 0;
    // The AID text is first counted over the sector slots' limit of three fields, so that a text of
    // more fields is refused without being stored.
    char aidSlots[3][kAidFieldSlot];
    if (SplitFields(aidText, &aidSlots[0][0], 3, kAidFieldSlot) != 1) return 0;
    if (SplitCommaFields(sectorText, sectorFields) == 0) return 0;
    std::memcpy(aidField, aidSlots[0], kAidFieldSlot);
    return 1;
}

int ParseM1SectorDef(const char* text, M1SectorLayout* layout) {
    const std::string_view def = text ? text : "";

    if (HasRepeatedCharacter(def)) {
        ShowMessage(kRepeatedMessage);
        return kM1DefRepeated;
    }
    layout->protectedCount = 0;
    layout->reservedCount = 0;

    if (def.size() == kShortLength) {
        if (ParseSectorDigits(5, def.data(), false, layout->work, sizeof layout->work) != 5) {
            return kM1DefBadDigit;
        }
        // Every sector that is not a work sector is reserved, ascending.
        for (int s = 0; s < kSectorCount; ++s) {
            bool isWork = false;
            for (std::uint8_t w : layout->work) isWork = isWork || w == s;
            if (!isWork) layout->reservedSectors[layout->reservedCount++] = static_cast<std::uint8_t>(s);
        }
    } else if (def.size() == kLongLength) {
        char fields[3][kSectorFieldSlot] = {};
        if (SplitCommaFields(text, fields) == 0) {
            ShowMessage(kFieldsMessage);
            return kM1DefBadDigit;
        }
        if (std::strlen(fields[0]) != 5) {
            ShowMessage(kFieldsMessage);
            return kM1DefRepeated;
        }
        if (ParseSectorDigits(5, fields[0], false, layout->work, sizeof layout->work) != 5) {
            return kM1DefBadDigit;
        }
        if (ParseSectorList(fields[1], layout->protectedSectors, &layout->protectedCount) != kM1DefOk ||
            ParseSectorList(fields[2], layout->reservedSectors, &layout->reservedCount) != kM1DefOk) {
            return kM1DefBadDigit;
        }
    } else {
        ShowMessage(kLengthMessage);
        return kM1DefWrongLength;
    }

    for (int i = 0; i < 5; ++i) {
        for (int j = i + 1; j < 5; ++j) {
            if (layout->work[i] == layout->work[j]) {
                ShowMessage(kWorkRepeatedMessage);
                return kM1DefRepeated;
            }
        }
    }
    if (!(layout->work[2] < layout->work[3] && layout->work[3] < layout->work[4])) {
        ShowMessage(kDetailOrderMessage);
        return kM1DefDetailOrder;
    }
    return kM1DefOk;
}

int ParseM1TwoSectorDef(const char* text, std::uint8_t sectors[2]) {
    const std::string_view def = text ? text : "";
    if (def.size() != 2) {
        ShowMessage(kTwoSectorMessage);
        return 1;
    }
    const int first = SectorOf(def[0], true);
    const int second = SectorOf(def[1], true);
    if (first < 0 || second < 0) {
        ShowMessage(kTwoSectorMessage);
        return 2;
    }
    if (first == second) {
        ShowMessage(kTwoSectorSameMessage);
        return 3;
    }
    sectors[0] = static_cast<std::uint8_t>(first);
    sectors[1] = static_cast<std::uint8_t>(second);
    return 0;
}
