/*
 * Builds the file records of the CPU user card and turns a caller's AID text into its 16 bytes;
 * each builder fills the caller's buffer and returns its length.
 */
#include "card_engine/cpuuser/cpu_user_records.h"

#include "card_engine/epurse/purse_common.h"
#include "card_engine/util/convert.h"

#include <algorithm>
#include <cstring>

namespace {

// Zero-fills the field first, then copies at most `size` bytes, so a long text is cut with no
// terminating zero and a null text leaves zeros.
void PutText(std::uint8_t* field, std::size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text != nullptr) std::memcpy(field, text, strnlen(text, size));
}

}  // namespace

// The parse goes into a temporary, so `aid` is untouched when the text is rejected.
bool ParseUserCardAid(const char* text, std::uint8_t aid[16]) {
    epurse::Aid bytes{};
    if (!epurse::ParseAid(text, bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), aid);
    return true;
}

int BuildPublicInfoRecord(int kind, const std::uint8_t cardNumber[8], std::uint32_t startDate, std::uint32_t expiryDate,
                          std::uint8_t out[kPublicInfoSize]) {
    // Only the 8 characters are copied, not the terminator.
    static constexpr char kHead[] = "00200001";
    std::memcpy(out, kHead, 8);
    out[8] = 0x02;
    out[9] = 0x05;
    out[10] = 0x00;
    out[11] = 0x00;
    std::memcpy(out + kPublicCardNumberOffset, cardNumber, 8);
    IntToBcd(4, static_cast<std::int32_t>(startDate), out + 20);
    IntToBcd(4, static_cast<std::int32_t>(expiryDate), out + kPublicExpiryOffset);
    out[28] = 0x05;
    // Kind 1, 2, 3 gives 'A', 'B', 'C'; the kind is not checked here.
    out[kPublicMarkOffset] = static_cast<std::uint8_t>(0x40 + kind);
    return static_cast<int>(kPublicInfoSize);
}

int BuildPersonalInfoRecord(const char* name, std::uint8_t out[kPersonalInfoSize], const char* certNumber,
                            std::uint8_t certType, const char* furtherInfo, std::uint8_t cardClass,
                            std::uint8_t subClass) {
    // The fields at 0, 1, 2–21, 22–53, 54 and 55–74 together write every one of the 75 bytes.
    out[0] = cardClass;
    out[1] = subClass;
    PutText(out + 2, 20, name);
    PutText(out + 22, 32, certNumber);
    out[54] = certType;
    PutText(out + 55, 20, furtherInfo);
    return static_cast<int>(kPersonalInfoSize);
}
