// The door records and their texts: every record decoded from any bytes of its size (a decoded
// record that encodes again decodes to the same record), the number conversions, and the text
// forms of the maintenance replies, which must never read past the reply.
#include "doorbench/crypto/convert_error.h"
#include "doorbench/records/door_records.h"
#include "fuzz/fuzz_support.h"

#include <stdexcept>
#include <string>

namespace {

template <typename Record>
void RoundTrip(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < Record::kSize) return;
    const Record first = Record::Decode(bytes.first(Record::kSize));
    doorbench::RecordBytes encoded;
    try {
        encoded = first.Encode();
    } catch (const std::invalid_argument&) {
        return;  // a field that was no BCD decodes to a value that has no BCD form
    }
    FUZZ_CHECK(encoded.size() == Record::kSize);
    const Record second = Record::Decode(encoded);
    FUZZ_CHECK(second.Encode() == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    using namespace doorbench;
    RoundTrip<TTimeSegment>(bytes);
    RoundTrip<TDayPlan>(bytes);
    RoundTrip<TWeekPlan>(bytes);
    RoundTrip<THolidayEntry>(bytes);
    RoundTrip<THolidayPlan>(bytes);
    RoundTrip<TCardRecord>(bytes);
    RoundTrip<TDoorPara>(bytes);
    RoundTrip<TDoorStatus>(bytes);
    RoundTrip<TMultiCardGroup>(bytes);
    RoundTrip<TPwdUser>(bytes);
    if (size >= TSwipeRecord::kSize) TSwipeRecord::Decode(bytes.first(TSwipeRecord::kSize));
    if (size >= 1) {
        WeekPlanOf(data[0]);
        HolidayPlanOf(data[0]);
    }

    const std::string_view text = fuzz::Text(data, size);
    try {
        Hexstr4toInstr(text);
    } catch (const ConvertError&) {
    }
    try {
        Str4toIn64(text);
    } catch (const ConvertError&) {
    }
    // Texts that are not hexadecimal raise the conversion error; nothing else may happen.
    for (auto* form : {&MyFieldToStr, &MyDayToStr, &GetAttribDoorStatus, &MyListToStrind, &MyZhouToStrind,
                       &MyJiaToStrind, &MyDoorParaToStrind}) {
        try {
            form(text);
        } catch (const ConvertError&) {
        }
    }
    return 0;
}
