/*
 * Builds, reads and checks platform-protocol frames, and splits a connection's byte stream into
 * them. BuildTelFrame and CheckTelFrame share MacBytes, so a check recomputes exactly the MAC a
 * built frame carries. LengthField is the 3-byte big-endian length that both CheckTelFrame and
 * TelFrameReader rely on. The reader only cuts by length. The caller then runs CheckTelFrame, and
 * ReadTelFrame only after Ok.
 */
#include "doorbench/link/tel_frame.h"

#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/tool_cipher.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace doorbench {

namespace {

// The caller must hold at least 4 bytes. Example: 01 00 00 1E gives 30.
std::size_t LengthField(std::span<const std::uint8_t> bytes) {
    return (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | bytes[3];
}

Bytes MacBytes(std::span<const std::uint8_t> covered, std::string_view key) {
    // MyMac works on hexadecimal text, so the bytes go through BytesToHex and its result comes
    // back through HexToBytes.
    return HexToBytes(MyMac(BytesToHex(covered.data(), covered.size()), key));
}

}  // namespace

std::uint16_t TelCommandCode(std::string_view command) {
    // Up to 8 digits fit the 32-bit accumulator, and only the low 16 bits are returned. Example:
    // "10405" gives 0405h.
    if (command.empty() || command.size() > 8) ThrowNotInteger("$" + std::string(command));
    std::uint32_t value = 0;
    for (char c : command) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) ThrowNotInteger("$" + std::string(command));
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

BuiltTelFrame BuildTelFrame(std::uint16_t command, std::string_view data, std::uint16_t sequence,
                            const DeviceNumber& device, std::string_view key) {
    // The data are converted and measured first, so non-hex or oversized data throws before any
    // byte is pushed.
    const Bytes payload = HexToBytes(data);
    if (payload.size() > kMaxTelFrameData)
        throw std::invalid_argument("平台帧数据超过476字节: " + std::to_string(payload.size()));
    // The length field counts the whole frame, MAC included. Example: 2 data bytes give 25,
    // written 00 00 19.
    const std::size_t length = payload.size() + kTelFrameOverhead;
    Bytes frame;
    frame.reserve(length);
    frame.push_back(0x01);
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.push_back(static_cast<std::uint8_t>(sequence >> 8));
    frame.push_back(static_cast<std::uint8_t>(sequence));
    frame.push_back(static_cast<std::uint8_t>(command >> 8));
    frame.push_back(static_cast<std::uint8_t>(command));
    frame.insert(frame.end(), device.begin(), device.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The MAC covers everything pushed so far, from the 01 through the last data byte.
    const Bytes mac = MacBytes(frame, key);
    frame.insert(frame.end(), mac.begin(), mac.end());
    return {frame, BytesToHex(frame)};
}

TelFrameView ReadTelFrame(std::span<const std::uint8_t> frame) {
    if (frame.size() < kTelFrameOverhead) throw std::invalid_argument("platform frame shorter than 23 bytes");
    TelFrameView v;
    v.sequence = static_cast<std::uint16_t>((frame[4] << 8) | frame[5]);
    v.command = static_cast<std::uint16_t>((frame[6] << 8) | frame[7]);
    std::copy(frame.begin() + 8, frame.begin() + kTelFrameHead, v.device.begin());
    // The data span views the caller's bytes, so it lives only as long as they do. A 23-byte frame
    // gives empty data.
    v.data = frame.subspan(kTelFrameHead, frame.size() - kTelFrameOverhead);
    return v;
}

TelCheck CheckTelFrame(std::span<const std::uint8_t> frame, std::string_view key) {
    if (frame.empty() || frame[0] != 0x01) return TelCheck::BadStart;
    // The length field must equal the bytes received, not merely lie in range, so a frame with
    // trailing bytes is BadLength.
    if (frame.size() < kTelFrameOverhead || frame.size() > kMaxTelFrameSize || LengthField(frame) != frame.size())
        return TelCheck::BadLength;
    const std::size_t covered = frame.size() - kTelFrameMacSize;
    const Bytes mac = MacBytes(frame.first(covered), key);
    if (!std::equal(mac.begin(), mac.end(), frame.begin() + static_cast<std::ptrdiff_t>(covered)))
        return TelCheck::BadMac;
    return TelCheck::Ok;
}

const char* TelCheckText(TelCheck check) {
    switch (check) {
    case TelCheck::Ok: return "帧正确";
    case TelCheck::BadStart: return "帧起始字节错误";
    case TelCheck::BadLength: return "帧长度错误";
    case TelCheck::BadMac: return "MAC错误";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

void TelFrameReader::Add(std::span<const std::uint8_t> bytes) { held_.insert(held_.end(), bytes.begin(), bytes.end()); }

TelFrameReader::Piece TelFrameReader::Take() {
    if (held_.empty()) return {};
    // A wrong first byte turns everything held into one Garbage piece, including any good frames
    // after it.
    if (held_[0] != 0x01) return {Piece::Garbage, std::exchange(held_, {})};
    // Fewer than 4 bytes cannot show the length yet, so the reader waits.
    if (held_.size() < 4) return {};
    const std::size_t length = LengthField(held_);
    // A length outside 23 to 499 cannot be waited out, so everything held is dropped as Garbage.
    if (length < kTelFrameOverhead || length > kMaxTelFrameSize) return {Piece::Garbage, std::exchange(held_, {})};
    if (held_.size() < length) return {};
    Bytes frame(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length));
    // Bytes past this frame stay held for the next Take, so two frames that arrived together come
    // out one at a time.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length));
    return {Piece::Frame, std::move(frame)};
}

Bytes TelFrameReader::DropPartial() { return std::exchange(held_, {}); }

std::string IP2HexStr(std::string_view address) {
    std::string out;
    std::string_view rest = address;
    // Only the first three parts are cut at dots. The fourth takes all the rest, so extra dots end
    // up in its text.
    for (int part = 0; part < 4; ++part) {
        std::string_view text = rest;
        if (part < 3) {
            const std::size_t dot = rest.find('.');
            text = rest.substr(0, dot);
            // With a dot missing, the remaining parts get empty text.
            rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        }
        const std::int64_t value = StrToInt64(text);
        char digits[24];
        // "%.2X" pads to two digits but never cuts, so 300 gives "12C". The value is first
        // truncated to 32 bits.
        std::snprintf(digits, sizeof digits, "%.2X", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
        out += digits;
    }
    return out;
}

}  // namespace doorbench
