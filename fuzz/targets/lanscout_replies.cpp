// Lanscout's side of the Ethernet modules: a command's reply judged (JudgeReply), discovery
// datagrams gathered and cut into frames (TakeFindFrame) in pieces cut where the input says, and
// the parameter block's text forms (NetPara). A block's text turned back into a block gives the
// same text again; hexadecimal text and bytes go back and forth unchanged.
#include "fuzz/fuzz_support.h"
#include "lanscout/NetPara.h"
#include "lanscout/hex_text.h"
#include "lanscout/reply_frames.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lanscout;
    if (size == 0) return 0;
    const std::string_view text = fuzz::Text(data + 1, size - 1);

    const std::string id(24, 'A');
    const std::int32_t judged = JudgeReply(text, data[0] & 1 ? id.c_str() : nullptr);
    FUZZ_CHECK(judged == 0 || judged >= kBadHead);

    // Discovery: the bytes as received datagrams, in pieces; each frame cut out is whole.
    const std::size_t piece = data[0] % 48 + 1;
    std::string buffer;
    for (std::size_t at = 1; at < size; at += piece) {
        buffer += ToHex(data + at, std::min(piece, size - at));
        while (auto frame = TakeFindFrame(buffer)) {
            FUZZ_CHECK(frame->size() >= 6);
            std::uint32_t length = 0;
            FUZZ_CHECK(HexValue(std::string_view(*frame).substr(0, 4), length));
            FUZZ_CHECK(frame->size() == 2 * length + 6);
        }
        FUZZ_CHECK(buffer.size() <= 2 * (size + 2300));
    }

    // Hexadecimal text and bytes.
    std::vector<std::uint8_t> bytes;
    if (HexToBytes(text, bytes)) {
        FUZZ_CHECK(bytes.size() == text.size() / 2);
        std::vector<std::uint8_t> again;
        FUZZ_CHECK(HexToBytes(ToHex(bytes), again) && again == bytes);
    }

    // The parameter block: from its digits to text, and the text back to digits.
    std::string blockText;
    if (NetParaHexToText(text, blockText) && !blockText.empty()) {
        FUZZ_CHECK(blockText.size() <= static_cast<std::size_t>(kNetParaTextMax));
        const std::string digits = NetParaTextToHex(blockText);
        if (!digits.empty()) {
            std::string again;
            FUZZ_CHECK(NetParaHexToText(digits, again));
            FUZZ_CHECK(again == blockText);
        }
    }
    NetParaTextToHex(text);
    IPToHex(text);
    XorCheckHex(text);
    std::int32_t value = 0;
    ParseInt(text, value);
    return 0;
}
