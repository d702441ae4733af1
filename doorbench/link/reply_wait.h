// The receive side of the device session, apart from its transports: what the session keeps between
// exchanges, the reply a request waits for, and what is made of the bytes that come back in
// whatever pieces the transport delivers them. The session (device_link.h) owns one and hands it
// every piece it receives; nothing here touches a socket, a port or a timer.
//
// Received bytes gather in the receive buffer (the oldest dropped to make room: a whole reply always
// fits in the newest ones). A maintenance reply counts only when it is a whole frame that answers
// the command sent and passes its check; pieces are joined, other bytes are passed over. A platform
// reply is the first whole frame (or bytes that cannot begin one): anything but a good reply ends the
// wait as a failure with its reason.
#pragma once

#include "doorbench/link/dev_frame.h"
#include "doorbench/link/tel_frame.h"
#include "doorbench/records/device_records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace doorbench {

inline constexpr std::size_t kMaxDatagram = 1024;  // what the UDP handler keeps of one datagram
inline constexpr std::size_t kMaxTcpRead = 1500;   // one TCP read; twice that ends a TCP wait

// What the session keeps between exchanges. The window shows each field under its own name.
struct SessionFields {
    DeviceAttribute target;                                   // DeviceSelect
    std::string mac_key;                                      // g_commPwd, 32 hexadecimal digits
    std::array<std::uint8_t, kLinkBufferSize> send_buffer{};  // g_CommSndBuffer: the request data
    std::int32_t send_length = 0;                             // g_CommSndLen
    std::string send_text;  // g_CommSndStr: after a TCP send, the frame without its MAC as hexadecimal text
    std::array<std::uint8_t, kLinkBufferSize> receive_buffer{};  // g_CommRecvbuf
    std::int32_t receive_length = 0;                             // g_CommRecvLen
    std::string receive_text;  // g_CommRecvStr: after a reply, the whole reply frame as hexadecimal text
};

// The outcome of one exchange: the checked reply, or why there is none.
struct DeviceReply {
    enum Status {
        None,      // no whole, checked reply within the wait (or no target, or nothing was sent)
        Accepted,  // a whole, checked reply with status 00
        Refused,   // a whole, checked reply with another status
    } status = None;
    Bytes frame;                 // the reply frame, check bytes included (empty for None)
    std::size_t check_size = 0;  // 4 over TCP, 1 over UDP and serial

    bool ok() const { return status == Accepted; }
    // The reply's data bytes: after the 12-byte head, before the check.
    std::span<const std::uint8_t> Data() const;
    // The data bytes and the check bytes after them, to the end of the frame.
    std::span<const std::uint8_t> DataAndCheck() const;
};

// The outcome of one platform-protocol exchange (DeviceLink::PlatformExchange).
struct PlatformReply {
    enum Status {
        None,      // no reply within the wait, or bytes that are no good reply (see problem)
        Accepted,  // a whole frame that passes every check and answers the request (command | 8000h)
        Refused,   // a whole, checked frame with the command 8000h: the device declines the request
    } status = None;
    Bytes frame;          // the reply frame, MAC included (the bad frame for a failed check)
    std::string problem;  // why there is no accepted reply: "无应答", "MAC错误", "应答命令错误", ...

    bool ok() const { return status == Accepted; }
    // The reply's data bytes: after the 19-byte head, before the MAC (none unless Accepted).
    std::span<const std::uint8_t> Data() const;
};

class ReplyWait {
public:
    explicit ReplyWait(SessionFields& fields) : f_(fields) {}

    // A maintenance request for `command` went out with `check` (and `key` for the MAC): the buffer
    // is emptied and its reply awaited.
    void ExpectDevice(std::uint16_t command, FrameCheck check, std::string key);
    // A platform request went out: its reply must carry `command` (the request's | 8000h),
    // `sequence` (the request's + 1) and the request's device number (any number when that is all
    // zero: the device on the link answers with its own), under `key`.
    void ExpectPlatform(std::uint16_t command, std::uint16_t sequence, const DeviceNumber& device, std::string key);

    // A piece of received bytes into the receive buffer.
    void Add(std::span<const std::uint8_t> bytes);
    // The reply's status once the buffer holds it (the reply frame then alone in the buffer);
    // nothing while it does not. None at once when nothing is awaited.
    std::optional<DeviceReply::Status> Take();
    // The wait is over without a reply: the buffer is emptied.
    DeviceReply::Status GiveUp();

    // The reply taken, as the exchange returns it.
    DeviceReply Reply(DeviceReply::Status status) const;
    // The platform exchange's outcome ("无应答" when the wait ended without one); the platform wait ends.
    PlatformReply TakePlatformReply();

    // The data bytes of the last reply taken, as hexadecimal text (empty when there is none).
    std::string ReplyDataHex() const;

private:
    std::optional<DeviceReply::Status> TakePlatform();

    SessionFields& f_;
    bool awaiting_ = false;  // a request went out and its reply is not taken yet
    std::uint16_t command_ = 0;
    FrameCheck check_ = FrameCheck::Xor;
    std::string key_;  // the MAC key the request went with
    // A platform request waiting for its reply: what the reply must carry, and the outcome once
    // the received bytes decide it.
    struct PlatformWait {
        std::uint16_t command = 0, sequence = 0;
        DeviceNumber device{};
        std::string key;
        PlatformReply reply;
    };
    std::optional<PlatformWait> platform_;
};

}  // namespace doorbench
