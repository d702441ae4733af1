// The port layer of Lanscout: a process-wide table of 256 numbered port slots, each holding one
// non-blocking IPv4 UDP socket, and the transport operations that the command and discovery code
// is built from. It knows nothing of frames or commands.
//
// All slots share ONE destination address: each open sets it, each receive overwrites it with the
// sender of the datagram just read, each send goes to it. So after a module's reply has been read,
// sends on any slot go to that module until a slot is opened again. Callers in the field rely on
// this (a command's reply names the module that later commands on the slot reach).
#pragma once

#include <cstdint>
#include <string>

namespace lanscout {

constexpr int kSlotCount = 256;
// One slot of the table is never used while all others are open.
constexpr int kMaxOpenSlots = 255;
// The largest datagram the timed wait accepts.
constexpr int kWaitBufferSize = 2301;

// Results made up by this layer besides the socket error numbers.
constexpr int32_t kFail = 1;
constexpr int32_t kCountFailed = -2;
constexpr int32_t kWaitTimedOut = 100;
constexpr int32_t kWaitRecvFailed = 101;

// Opens the lowest free slot towards `destination` (dotted IPv4 text) and `remote_port`, bound to
// `local_port`. A destination whose last part is "255" is the broadcast address: the socket binds
// to every local address and sends to the broadcast destination of the settings. Otherwise it binds
// to this host's address (GetLocalIP) and sends to the given address.
// 0 and the slot; otherwise 1 or the socket error, and slot -1.
int32_t PortOpenUdp(const std::string& destination, uint16_t remote_port, uint16_t local_port, int32_t& slot);

// True for a slot in 0..255 that is open.
bool PortIsOpen(int32_t slot);

// 0 closed; 1 slot out of range or not open.
int32_t PortClose(int32_t slot);

// Size of the next waiting datagram (at least 1 for an empty one, so that it is read and refused),
// 0 when nothing is waiting; -2 for a slot out of range or not open, or a failed query.
int32_t GetRecvCount(int32_t slot);

// Sends `count` bytes as one datagram to the shared destination, 1 ms after the call.
// 0 sent; 1 slot out of range or not open; otherwise the socket error.
int32_t PortSendData(int32_t slot, const uint8_t* bytes, int32_t count);

// Reads one datagram of at most `size` bytes; its sender becomes the shared destination.
// 0 and the count (0 when nothing was waiting); 1 slot out of range, not open, or an empty datagram;
// otherwise the socket error (10040 for a datagram longer than `size`).
int32_t PortRecvData(int32_t slot, uint8_t* buffer, int32_t size, int32_t& count);

// Waits up to `timeout_ms` for one datagram and gives it as upper-case hexadecimal text.
// 0 received; 100 nothing in time (at once for a negative time-out); 101 the receive failed.
int32_t PortWaitReply(int32_t slot, int32_t timeout_ms, std::string& hex);

// True when the part after the last "." is exactly "255" (a text without "." is compared whole).
bool IsBroadcastIP(const std::string& ip);

// Dotted text of this host's address, or empty.
std::string GetLocalIP();

// The last socket error of the calling thread as a Windows Sockets number, 0 when there was none.
int32_t LastSocketError();

// Milliseconds of a monotonic clock, wrapping at 32 bits.
uint32_t TickCount();
void SleepMs(int ms);

}  // namespace lanscout
