// The customer's M1 sector definition and the small-wallet text, and the comma split of the
// user-card issue's texts. A definition that parses gives a layout that keeps the rules: work
// sectors 1 to 15, different, the detail sectors ascending; lists of sectors 0 to 15. Every refusal
// shows exactly one message.
#include "card_engine/m1_sector/sector_def.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::QuietMessages& messages = fuzz::InstallQuietMessages();
    const std::string text(reinterpret_cast<const char*>(data), size);  // up to the first NUL is read

    M1SectorLayout layout{};
    int shownBefore = messages.shown;
    const int result = ParseM1SectorDef(text.c_str(), &layout);
    FUZZ_CHECK(result >= kM1DefOk && result <= kM1DefDetailOrder);
    FUZZ_CHECK(messages.shown - shownBefore == (result == kM1DefOk ? 0 : 1));
    if (result == kM1DefOk) {
        for (int i = 0; i < 5; ++i) {
            FUZZ_CHECK(layout.work[i] >= 1 && layout.work[i] <= 15);
            for (int j = 0; j < i; ++j) FUZZ_CHECK(layout.work[i] != layout.work[j]);
        }
        FUZZ_CHECK(layout.work[2] < layout.work[3] && layout.work[3] < layout.work[4]);
        FUZZ_CHECK(layout.protectedCount >= 0 && layout.protectedCount <= 16);
        FUZZ_CHECK(layout.reservedCount >= 0 && layout.reservedCount <= 16);
        for (int i = 0; i < layout.protectedCount; ++i) FUZZ_CHECK(layout.protectedSectors[i] < 16);
        for (int i = 0; i < layout.reservedCount; ++i) FUZZ_CHECK(layout.reservedSectors[i] < 16);
    }

    std::uint8_t two[2] = {};
    shownBefore = messages.shown;
    const int twoResult = ParseM1TwoSectorDef(text.c_str(), two);
    FUZZ_CHECK(messages.shown - shownBefore == (twoResult == 0 ? 0 : 1));
    if (twoResult == 0) FUZZ_CHECK(two[0] < 16 && two[1] < 16 && two[0] != two[1]);

    // The two texts: the input cut at its first '|'.
    const std::size_t bar = text.find('|');
    const std::string aid = text.substr(0, bar);
    const std::string sectors = bar == std::string::npos ? std::string() : text.substr(bar + 1);
    char aidField[kAidFieldSlot];
    char sectorFields[3][kSectorFieldSlot];
    if (SplitSectorLists(aid.c_str(), sectors.c_str(), aidField, sectorFields) == 1) {
        FUZZ_CHECK(std::strlen(aidField) < kAidFieldSlot);
        FUZZ_CHECK(std::strlen(sectorFields[0]) < kSectorFieldSlot);
    }
    std::uint8_t out[16];
    const int count = static_cast<int>(std::strlen(text.c_str()) % 20);
    shownBefore = messages.shown;
    const int digits = ParseSectorDigits(count, text.c_str(), size % 2 == 0, out, sizeof out);
    FUZZ_CHECK(digits == 0 || digits == count);
    return 0;
}
