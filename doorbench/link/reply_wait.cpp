/*
 * Turns the bytes a transport delivers into the outcome of one exchange, with the session's
 * receive buffer in SessionFields as the only store. ExpectDevice or ExpectPlatform arms a wait
 * and empties the buffer. The transport then calls Add for each piece and Take after it, until
 * Take gives a status or the transport calls GiveUp. A maintenance reply is searched for anywhere
 * in the buffer by FindReply. A platform wait re-reads the buffer from its start and judges only
 * its first frame, recording the outcome in the pending PlatformWait. Reply and TakePlatformReply
 * copy the result out, and TakePlatformReply also ends the platform wait.
 */
#include "doorbench/link/reply_wait.h"

#include "doorbench/crypto/hex_text.h"

#include <algorithm>
#include <cstring>

namespace doorbench {

// Cuts the check bytes off the end. std::min keeps a frame shorter than check_size from
// underflowing and gives an empty span instead. Example: a 20-byte TCP frame has 8 bytes of
// DataAndCheck and check_size 4, so Data is 4 bytes.
std::span<const std::uint8_t> DeviceReply::Data() const {
    const auto all = DataAndCheck();
    return all.first(all.size() - std::min(check_size, all.size()));
}

// A frame that is only the head, or shorter, has nothing after it, so the result is empty rather
// than a subspan past the end.
std::span<const std::uint8_t> DeviceReply::DataAndCheck() const {
    if (frame.size() <= kDevFrameHead) return {};
    return std::span(frame).subspan(kDevFrameHead);
}

// Only an accepted reply exposes data. Any other status, or a frame shorter than the 23-byte
// overhead, gives an empty span. A 30-byte frame gives 7 data bytes starting at offset 19.
std::span<const std::uint8_t> PlatformReply::Data() const {
    if (status != Accepted || frame.size() < kTelFrameOverhead) return {};
    return std::span(frame).subspan(kTelFrameHead, frame.size() - kTelFrameOverhead);
}

// Clearing receive_length drops what earlier exchanges left, so FindReply only sees bytes that
// arrived after this request.
void ReplyWait::ExpectDevice(std::uint16_t command, FrameCheck check, std::string key) {
    f_.receive_length = 0;
    awaiting_ = true;
    command_ = command;
    check_ = check;
    key_ = std::move(key);
}

void ReplyWait::ExpectPlatform(std::uint16_t command, std::uint16_t sequence, const DeviceNumber& device,
                               std::string key) {
    // check_ is set to Mac only so that Reply and ReplyDataHex count a 4-byte check. The platform
    // frame itself is judged under platform_->key, not by check_.
    f_.receive_length = 0;
    platform_ = PlatformWait{command, sequence, device, std::move(key), {}};
    awaiting_ = true;
    check_ = FrameCheck::Mac;
}

void ReplyWait::Add(std::span<const std::uint8_t> bytes) {
    auto& buffer = f_.receive_buffer;
    // receive_length is signed, and a negative value counts as an empty buffer.
    auto held = static_cast<std::size_t>(std::max(f_.receive_length, 0));
    // A piece at least as large as the buffer replaces everything, and only its last buffer-size
    // bytes are kept.
    if (bytes.size() >= buffer.size()) {
        bytes = bytes.last(buffer.size());
        held = 0;
    } else if (held + bytes.size() > buffer.size()) {
        // The oldest bytes make room: a whole reply always fits in the newest ones.
        const std::size_t drop = held + bytes.size() - buffer.size();
        // The ranges overlap, hence memmove. Example: a 1000-byte buffer holds 900 bytes and a
        // 200-byte piece arrives. Drop is 100, the newest 800 held bytes slide to the front, and
        // the piece lands at 800, filling 1000.
        std::memmove(buffer.data(), buffer.data() + drop, held - drop);
        held -= drop;
    }
    // An empty piece copies nothing, and the guard keeps a possibly null data pointer away from
    // memcpy.
    if (!bytes.empty()) std::memcpy(buffer.data() + held, bytes.data(), bytes.size());
    f_.receive_length = static_cast<std::int32_t>(held + bytes.size());
}

std::optional<DeviceReply::Status> ReplyWait::Take() {
    // With no wait armed, the answer is None at once rather than "keep waiting", so a caller's
    // receive loop ends.
    if (!awaiting_) return DeviceReply::None;
    if (platform_) return TakePlatform();
    const auto received = std::span(f_.receive_buffer.data(), static_cast<std::size_t>(std::max(f_.receive_length, 0)));
    // Each call re-scans the whole buffer from its start, so leading noise and frames with a bad
    // check are passed over.
    const FoundReply reply = FindReply(received, command_, check_, key_);
    if (reply.kind == FoundReply::None) return std::nullopt;
    // The reply is moved to the front and the length cut to it. The buffer then holds only the
    // reply frame, which Reply and ReplyDataHex read from offset 0.
    std::memmove(f_.receive_buffer.data(), f_.receive_buffer.data() + reply.offset, reply.size);
    f_.receive_length = static_cast<std::int32_t>(reply.size);
    f_.receive_text = BytesToHex(f_.receive_buffer.data(), reply.size);
    awaiting_ = false;
    return reply.kind == FoundReply::Accepted ? DeviceReply::Accepted : DeviceReply::Refused;
}

std::optional<DeviceReply::Status> ReplyWait::TakePlatform() {
    const auto received = std::span(f_.receive_buffer.data(), static_cast<std::size_t>(std::max(f_.receive_length, 0)));
    // A fresh reader re-parses the buffer from its start on each call, so only the first frame is
    // ever judged. An incomplete frame gives None and the wait goes on.
    TelFrameReader reader;
    reader.Add(received);
    TelFrameReader::Piece piece = reader.Take();
    if (piece.kind == TelFrameReader::Piece::None) return std::nullopt;
    PlatformReply& reply = platform_->reply;
    // Every path from here ends the wait: the first whole frame, or bytes that cannot start one,
    // decides the exchange either way.
    awaiting_ = false;
    reply.frame = piece.bytes;
    // fail records the reason and leaves reply.status at None. Take then reports no reply, while
    // TakePlatformReply carries the problem text.
    const auto fail = [&](const char* why) {
        reply.problem = why;
        return DeviceReply::None;
    };
    if (piece.kind == TelFrameReader::Piece::Garbage) return fail("应答帧错误");
    // The checks run in this order: start byte, length, then MAC under the key the request went
    // with. The first one that fails gives its text as the problem.
    if (const TelCheck check = CheckTelFrame(piece.bytes, platform_->key); check != TelCheck::Ok)
        return fail(TelCheckText(check));
    const TelFrameView v = ReadTelFrame(piece.bytes);
    if (v.sequence != platform_->sequence) return fail("应答流水号错误");
    // A request without a device number (all zero) takes the answer of the device on the link,
    // whatever number it carries.
    if (platform_->device != DeviceNumber{} && v.device != platform_->device) return fail("应答设备号错误");
    // Only a frame that passed the checks and matched sequence and device replaces the buffer.
    // After the failures above, the received bytes stay as they arrived.
    f_.receive_length = static_cast<std::int32_t>(piece.bytes.size());
    std::copy(piece.bytes.begin(), piece.bytes.end(), f_.receive_buffer.begin());
    f_.receive_text = BytesToHex(piece.bytes);
    // 8000h is tested before the command match because it is the device's refusal, not a wrong
    // answer. Its frame is kept as the reply.
    if (v.command == 0x8000) {
        reply.status = PlatformReply::Refused;
        reply.problem = "设备拒绝";
        return DeviceReply::Refused;
    }
    if (v.command != platform_->command) return fail("应答命令错误");
    reply.status = PlatformReply::Accepted;
    return DeviceReply::Accepted;
}

DeviceReply::Status ReplyWait::GiveUp() {
    // The platform wait, if any, is left in place, so TakePlatformReply still reports it: no
    // status, empty problem, hence the no-reply text.
    awaiting_ = false;
    f_.receive_length = 0;
    return DeviceReply::None;
}

DeviceReply ReplyWait::Reply(DeviceReply::Status status) const {
    DeviceReply reply;
    reply.status = status;
    // For None the frame stays empty and check_size stays 0. Otherwise the frame is the buffer,
    // which Take left holding only the reply.
    if (status != DeviceReply::None) {
        const auto length = static_cast<std::size_t>(f_.receive_length);
        reply.frame.assign(f_.receive_buffer.begin(), f_.receive_buffer.begin() + static_cast<std::ptrdiff_t>(length));
        reply.check_size = CheckSize(check_);
    }
    return reply;
}

PlatformReply ReplyWait::TakePlatformReply() {
    PlatformReply reply;
    if (platform_) reply = std::move(platform_->reply);
    platform_.reset();
    // A wait that ended with neither a status nor a problem is reported with the no-reply text. So
    // is a call when no platform wait was ever armed.
    if (reply.status == PlatformReply::None && reply.problem.empty()) reply.problem = "无应答";
    return reply;
}

std::string ReplyWait::ReplyDataHex() const {
    const auto length = static_cast<std::size_t>(std::max(f_.receive_length, 0));
    const std::size_t check = CheckSize(check_);
    // Returns nothing while a wait is still armed, or when the buffer cannot hold head plus check.
    // Example: a 20-byte XOR reply gives 20 - 12 - 1 = 7 data bytes.
    if (awaiting_ || length < kDevFrameHead + check) return {};
    return BytesToHex(f_.receive_buffer.data() + kDevFrameHead, length - kDevFrameHead - check);
}

}  // namespace doorbench
