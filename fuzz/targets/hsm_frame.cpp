// The HSM interface server's frame: any bytes opened as a received frame (cm_north_open), with
// every capacity; and any payload sealed and opened again, which must give it back. An opened
// frame never writes more than its capacity.
#include "card_engine/hsm/north_frame.h"
#include "fuzz/fuzz_support.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the capacity; the rest is the frame.
    const int capacity = data[0];
    std::vector<std::uint8_t> frame(data + 1, data + size);
    std::vector<std::uint8_t> out(capacity + 1, 0xA5);
    const int opened = cm_north_open(frame.data(), static_cast<int>(frame.size()), capacity, out.data());
    FUZZ_CHECK(opened >= -5);
    FUZZ_CHECK(opened <= capacity);
    FUZZ_CHECK(out[capacity] == 0xA5);
    if (opened < 0)
        for (int i = 0; i < capacity; ++i) FUZZ_CHECK(out[i] == 0xA5);

    // The same bytes as a payload: sealed, they open to themselves.
    const int length = static_cast<int>(frame.size());
    std::vector<std::uint8_t> sealed(kNorthBufferSize * 2);
    const int sealedLength = cm_north_seal(length, frame.data(), sealed.data());
    if (length > kNorthMaxPayload) {
        FUZZ_CHECK(sealedLength == -1);
        return 0;
    }
    FUZZ_CHECK(sealedLength >= 14 && sealedLength <= kNorthMaxFrame);
    std::vector<std::uint8_t> back(kNorthBufferSize);
    FUZZ_CHECK(cm_north_open(sealed.data(), sealedLength, kNorthBufferSize, back.data()) == length);
    FUZZ_CHECK(length == 0 || std::memcmp(back.data(), frame.data(), length) == 0);
    return 0;
}
