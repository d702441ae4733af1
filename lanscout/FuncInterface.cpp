// The outside face of Lanscout: the 14 Ether_ exports, the command frames to Ethernet serial-server
// modules and the checks of their replies, module discovery and the reply time-out.
//
// Request frame (one datagram):
//   D1 D2 D3 D4 D4 D3 D2 D1 | length (2, big-endian: 14 + payload) | module ID (12) | 00 command |
//   payload | XOR of everything before | password block (16; not in the discovery request)
// Reply frame:
//   B1 B2 B3 B4 B4 B3 B2 B1 | length (2) | module ID (12) | status (2, 0 = accepted) | payload | XOR
// Replies are judged on their upper-case hexadecimal text.
#include "lanscout/lanscout.h"

#include "lanscout/CommInterface.h"
#include "lanscout/NetPara.h"
#include "lanscout/hex_text.h"
#include "lanscout/reply_frames.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace lanscout {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRequestHead[8] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD4, 0xD3, 0xD2, 0xD1};
constexpr std::string_view kAllModules = "FFFFFFFFFFFFFFFFFFFFFFFF";

constexpr uint8_t kCmdModifyNetPara = 0x10;
constexpr uint8_t kCmdNetFind = 0x11;
constexpr uint8_t kCmdModifyCommPara = 0x12;
constexpr uint8_t kCmdReadCommPara = 0x13;
constexpr uint8_t kCmdWriteFlash = 0x14;
constexpr uint8_t kCmdResetNetPara = 0x15;
constexpr uint8_t kCmdResetMcu = 0x16;

// Every command frame fits 121 bytes: head, length, ID, command (24), payload, check, password (16).
constexpr size_t kFrameBufferSize = 121;
constexpr size_t kIdSize = 12;
constexpr size_t kPasswordSize = 16;
// A raw datagram is at most as long as the largest one the timed wait accepts.
constexpr size_t kMaxRawDatagram = kWaitBufferSize;
// The caller's parameter text lives in a 200-byte buffer.
constexpr size_t kParameterTextBuffer = 200;
constexpr size_t kMinNetParaBlock = 36;

constexpr int32_t kNoPayload = 106;

int32_t g_reply_timeout = 3000;
// Received discovery bytes as hexadecimal text, until a whole reply frame is there.
std::string g_find_buffer;

// The first 24 digits of the ID text as 12 bytes.
bool ParseId(const char* id_text, uint8_t id[kIdSize]) {
    if (id_text == nullptr || strnlen(id_text, kIdSize * 2) < kIdSize * 2) return false;
    Bytes bytes;
    if (!HexToBytes(std::string_view(id_text, kIdSize * 2), bytes)) return false;
    std::memcpy(id, bytes.data(), kIdSize);
    return true;
}

// The password text padded with "0" to 16 characters and cut there.
void AppendPasswordBlock(const char* password, Bytes& frame) {
    std::string block = password != nullptr ? password : "";
    block.resize(kPasswordSize, '0');
    frame.insert(frame.end(), block.begin(), block.end());
}

// XOR of all bytes but the last (the place of the check).
uint8_t Xor(const Bytes& frame) {
    uint8_t check = 0;
    for (size_t i = 0; i + 1 < frame.size(); ++i) check ^= frame[i];
    return check;
}

// Head, length field, ID, command, payload and check. Commands append the password block; the
// discovery request goes without one.
Bytes BuildFrame(const uint8_t id[kIdSize], uint8_t command, const Bytes& payload, uint16_t length_field) {
    Bytes frame(24 + payload.size() + 1);
    std::copy(std::begin(kRequestHead), std::end(kRequestHead), frame.begin());
    frame[8] = static_cast<uint8_t>(length_field >> 8);
    frame[9] = static_cast<uint8_t>(length_field);
    std::copy(id, id + kIdSize, frame.begin() + 10);
    frame[22] = 0x00;
    frame[23] = command;
    std::copy(payload.begin(), payload.end(), frame.begin() + 24);
    frame.back() = Xor(frame);
    return frame;
}

// Builds and sends one command frame. 1 when the ID is not hexadecimal or the frame would not fit
// the frame buffer (nothing is sent then); otherwise the send's result.
int32_t SendCommand(int32_t slot, const char* id_text, uint8_t command, const Bytes& payload, size_t length_payload,
                    const char* password) {
    uint8_t id[kIdSize];
    if (!ParseId(id_text, id)) return kFail;
    Bytes frame = BuildFrame(id, command, payload, static_cast<uint16_t>(14 + length_payload));
    AppendPasswordBlock(password, frame);
    if (frame.size() > kFrameBufferSize) return kFail;
    return PortSendData(slot, frame.data(), static_cast<int32_t>(frame.size()));
}

// Waits for the one datagram after a command and judges it; the reply text is handed back.
int32_t AwaitReply(int32_t slot, const char* id_for_check, std::string& reply) {
    if (PortWaitReply(slot, g_reply_timeout, reply) != 0) return kWaitRecvFailed;
    return JudgeReply(reply, id_for_check);
}

void CopyOut(const std::string& text, char* out) { std::memcpy(out, text.c_str(), text.size() + 1); }

}  // namespace
}  // namespace lanscout

using namespace lanscout;

extern "C" {

LANSCOUT_API int32_t Ether_SetTimeout(int32_t milliseconds) {
    g_reply_timeout = milliseconds;
    return 0;
}

LANSCOUT_API int32_t Ether_SimpleSendData(int32_t slot, const char* data_hex) {
    if (slot == -1 || data_hex == nullptr) return kFail;
    Bytes bytes;
    if (!HexToBytes(data_hex, bytes) || bytes.size() > kMaxRawDatagram) return kFail;
    return PortSendData(slot, bytes.data(), static_cast<int32_t>(bytes.size()));
}

LANSCOUT_API int32_t Ether_SimpleRecvData(int32_t slot, char* out_hex) {
    if (slot == -1 || out_hex == nullptr) return kFail;
    std::string reply;
    const int32_t result = PortWaitReply(slot, g_reply_timeout, reply);
    if (result == 0) CopyOut(reply, out_hex);
    return result;
}

LANSCOUT_API int32_t Ether_SimpleCmd(int32_t slot, const char* data_hex, char* out_hex, int32_t wait_flag) {
    const int32_t sent = Ether_SimpleSendData(slot, data_hex);
    if (sent == 0 && wait_flag == 1) return Ether_SimpleRecvData(slot, out_hex);
    return sent;
}

LANSCOUT_API int32_t Ether_Reset_Mcu(int32_t slot, const char* id_hex, const char* /*unused*/, const char* password) {
    if (slot == -1) return kFail;
    if (const int32_t sent = SendCommand(slot, id_hex, kCmdResetMcu, {}, 0, password); sent != 0) return sent;
    // A command to every module gets no awaited reply.
    if (kAllModules == id_hex) return 0;
    std::string reply;
    return AwaitReply(slot, nullptr, reply);
}

LANSCOUT_API int32_t Ether_Write_Flash(int32_t slot, const char* id_hex, int32_t kind, int32_t address, int32_t count,
                                       const char* data_hex, const char* password) {
    if (slot == -1 || data_hex == nullptr) return kFail;
    Bytes data;
    if (!HexToBytes(data_hex, data)) return kFail;
    const auto carried = static_cast<uint16_t>(count);
    if (data.size() < carried) return kFail;

    const auto where = static_cast<uint32_t>(address);
    Bytes payload = {static_cast<uint8_t>(kind),        static_cast<uint8_t>(where >> 24),
                     static_cast<uint8_t>(where >> 16), static_cast<uint8_t>(where >> 8),
                     static_cast<uint8_t>(where),       static_cast<uint8_t>(carried >> 8),
                     static_cast<uint8_t>(carried)};
    payload.insert(payload.end(), data.begin(), data.begin() + carried);
    // The length field counts the bytes of the data text, not kind, address and count: modules in
    // the field expect exactly this.
    if (const int32_t sent = SendCommand(slot, id_hex, kCmdWriteFlash, payload, data.size(), password); sent != 0) {
        return sent;
    }
    if (kAllModules == id_hex) return 0;
    std::string reply;
    return AwaitReply(slot, nullptr, reply);
}

LANSCOUT_API int32_t Ether_Read_CommPara(int32_t slot, const char* id_hex, char* out_hex, const char* password) {
    if (slot == -1 || out_hex == nullptr) return kFail;
    if (const int32_t sent = SendCommand(slot, id_hex, kCmdReadCommPara, {}, 0, password); sent != 0) return sent;
    std::string reply;
    if (const int32_t judged = AwaitReply(slot, nullptr, reply); judged != 0) return judged;
    // The payload lies between the status and the check.
    if (reply.size() <= 50) return kNoPayload;
    CopyOut(reply.substr(48, reply.size() - 50), out_hex);
    return 0;
}

LANSCOUT_API int32_t Ether_Modify_CommPara(int32_t slot, const char* id_hex, const char* data_hex,
                                           const char* password) {
    if (slot == -1 || data_hex == nullptr) return kFail;
    Bytes data;
    if (!HexToBytes(data_hex, data)) return kFail;
    if (const int32_t sent = SendCommand(slot, id_hex, kCmdModifyCommPara, data, data.size(), password); sent != 0) {
        return sent;
    }
    std::string reply;
    return AwaitReply(slot, nullptr, reply);
}

LANSCOUT_API int32_t Ether_Modify_NetPara(int32_t slot, const char* id_hex, const char* net_para_text,
                                          const char* password) {
    if (slot == -1 || net_para_text == nullptr) return kFail;
    // The text comes in a 200-byte buffer: one that fills it without its NUL is refused unread beyond.
    const size_t text_length = strnlen(net_para_text, kParameterTextBuffer);
    if (text_length >= kParameterTextBuffer) return kFail;
    Bytes block;
    if (!HexToBytes(NetParaTextToHex(std::string_view(net_para_text, text_length)), block) ||
        block.size() < kMinNetParaBlock) {
        return kFail;
    }
    if (const int32_t sent = SendCommand(slot, id_hex, kCmdModifyNetPara, block, block.size(), password); sent != 0) {
        return sent;
    }
    std::string reply;
    return AwaitReply(slot, id_hex, reply);
}

LANSCOUT_API int32_t Ether_Reset_NetPara(int32_t slot, const char* id_hex, const char* password) {
    const int32_t sent = SendCommand(slot, id_hex, kCmdResetNetPara, {}, 0, password);
    g_find_buffer.clear();
    return sent;
}

LANSCOUT_API int32_t Ether_NetFind_Start(int32_t slot, const unsigned char* id) {
    int32_t sent = kFail;
    if (id != nullptr) {
        const Bytes frame = BuildFrame(id, kCmdNetFind, {}, 14);
        sent = PortSendData(slot, frame.data(), static_cast<int32_t>(frame.size()));
    }
    g_find_buffer.clear();
    return sent;
}

LANSCOUT_API int32_t Ether_NetFind_Read(int32_t slot, char* out_text) {
    if (slot == -1 || out_text == nullptr) return kFail;
    out_text[0] = '\0';

    // A slot that is not open is a failure, not "nothing has arrived yet".
    if (!PortIsOpen(slot)) return kFail;
    const int32_t waiting = GetRecvCount(slot);
    // Nothing waiting is the normal answer while no module has replied.
    if (waiting <= 0) return LastSocketError();

    static uint8_t buffer[kFindReadSize];
    int32_t count = 0;
    if (const int32_t read = PortRecvData(slot, buffer, waiting < kFindReadSize ? waiting : kFindReadSize, count);
        read != 0) {
        return read;
    }
    if (count == 0) return kFail;
    g_find_buffer += ToHex(buffer, static_cast<size_t>(count));

    const auto frame = TakeFindFrame(g_find_buffer);
    if (!frame || XorCheckHex(*frame) != "00") return kFail;
    // The frame now starts with its length L; after length (4), ID (24) and status (4) digits come
    // the 2L - 28 digits of the module's parameter block.
    uint32_t length = 0;
    if (!HexValue(std::string_view(*frame).substr(0, 4), length) || length < 14) return kFail;
    std::string text;
    if (!NetParaHexToText(std::string_view(*frame).substr(32, 2 * static_cast<size_t>(length) - 28), text)) {
        return kFail;
    }
    CopyOut(text, out_text);
    return 0;
}

LANSCOUT_API int32_t Ether_DisConnectPort(int32_t slot) { return PortClose(slot); }

LANSCOUT_API int32_t Ether_ConnectPort(const char* port_spec, int32_t* slot) {
    if (slot == nullptr) return kFail;
    *slot = -1;
    if (port_spec == nullptr) return kFail;
    const std::string spec = port_spec;
    if (spec.find('.') == std::string::npos || spec.size() < 3) return kFail;
    for (size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(spec[i])) != "UDP"[i]) return kFail;
    }
    const size_t first_comma = spec.find(',');
    const std::string destination = first_comma == std::string::npos ? std::string() : spec.substr(3, first_comma - 3);
    std::string remote_text, local_text;
    if (first_comma != std::string::npos) {
        const size_t second_comma = spec.find(',', first_comma + 1);
        if (second_comma == std::string::npos) {
            local_text = spec.substr(first_comma + 1);
        } else {
            remote_text = spec.substr(first_comma + 1, second_comma - first_comma - 1);
            local_text = spec.substr(second_comma + 1);
        }
    }
    int32_t remote_port = 60001;
    int32_t local_port = 6000;
    if (int32_t value = 0; ParseInt(remote_text, value)) remote_port = value;
    if (int32_t value = 0; ParseInt(local_text, value)) local_port = value;

    int32_t opened = -1;
    if (PortOpenUdp(destination, static_cast<uint16_t>(remote_port), static_cast<uint16_t>(local_port), opened) != 0) {
        return kFail;
    }
    *slot = opened;
    return 0;
}

}  // extern "C"
