// The replies of the modules, judged and cut out of received text (see reply_frames.h).
#include "lanscout/reply_frames.h"

#include "lanscout/hex_text.h"

namespace lanscout {

int32_t JudgeReply(std::string_view reply, const char* id_for_check) {
    if (reply.substr(0, kReplyHead.size()) != kReplyHead) return kBadHead;
    if (id_for_check != nullptr) {
        if (reply.substr(16, 4) != "000E") return kBadLength;
        if (reply.substr(20, 24) != std::string_view(id_for_check, 24)) return kBadId;
    }
    uint32_t status = 0;
    if (reply.size() < 48 || !HexValue(reply.substr(44, 4), status)) return kBadHead;
    if (status != 0) return kStatusBase + static_cast<int32_t>(status);
    return 0;
}

std::optional<std::string> TakeFindFrame(std::string& buffer) {
    for (;;) {
        // The buffer holds whole bytes, so a head can only start at an even digit.
        size_t head = std::string::npos;
        for (size_t at = buffer.find(kReplyHead); at != std::string::npos; at = buffer.find(kReplyHead, at + 1)) {
            if (at % 2 == 0) {
                head = at;
                break;
            }
        }
        if (head == std::string::npos) {
            // Only the tail can still be the start of a head that the next datagram completes.
            const size_t keep = kReplyHead.size() - 2;
            if (buffer.size() > keep) buffer.erase(0, buffer.size() - keep);
            return std::nullopt;
        }
        buffer.erase(0, head);
        if (buffer.size() < 20) return std::nullopt;
        uint32_t length = 0;
        if (!HexValue(std::string_view(buffer).substr(16, 4), length) || length > kMaxFindFrameLength) {
            buffer.erase(0, 2);
            continue;
        }
        const size_t frame_digits = 2 * static_cast<size_t>(length) + 22;
        if (buffer.size() < frame_digits) return std::nullopt;
        std::string frame = buffer.substr(kReplyHead.size(), frame_digits - kReplyHead.size());
        buffer.erase(0, frame_digits);
        return frame;
    }
}

}  // namespace lanscout
