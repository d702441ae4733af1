// The maintenance frame's reply finder (FindReply) over any received bytes, with either check;
// and a reply built for the input's data, put among the input's bytes, is found where it lies
// (unless an earlier good frame for the command comes first).
#include "doorbench/link/dev_frame.h"
#include "fuzz/fuzz_support.h"

#include <vector>

namespace {
constexpr char kKey[] = "0123456789ABCDEFFEDCBA9876543210";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace doorbench;
    if (size < 3) return 0;
    const std::uint16_t command = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const FrameCheck check = data[2] & 1 ? FrameCheck::Mac : FrameCheck::Xor;
    const std::span<const std::uint8_t> received(data + 3, size - 3);
    const FoundReply found = FindReply(received, command, check, kKey);
    if (found.kind != FoundReply::None) {
        FUZZ_CHECK(found.offset + found.size <= received.size());
        FUZZ_CHECK(found.size >= kDevFrameHead + CheckSize(check));
        FUZZ_CHECK((found.kind == FoundReply::Accepted) == (found.status == 0));
    }

    // A reply frame for the command behind the received bytes: a frame is found at or before it.
    const std::size_t dataSize = std::min<std::size_t>(received.size() % 64, received.size());
    BuiltFrame reply = BuildDevFrame(1, command, received.first(dataSize), check, kKey);
    std::vector<std::uint8_t> stream(received.begin(), received.end());
    const std::size_t at = stream.size();
    stream.insert(stream.end(), reply.bytes.begin(), reply.bytes.end());
    const FoundReply again = FindReply(stream, command, check, kKey);
    FUZZ_CHECK(again.kind != FoundReply::None);
    FUZZ_CHECK(again.offset <= at);
    return 0;
}
