// The link to the target device: one request frame and at most one reply per exchange, over a TCP
// connection, UDP datagrams or a serial port, as the target's device-list row names ("Tcp", "Udp",
// "Usart", exactly).
//
// Every routine returns 0 for success and 1 for failure, like the commands expect. A command sets
// the maintenance key and the request data, then opens, sends, waits for the reply, closes, and reads
// the reply from the shared reply fields.
//
// The reply wait:
// - TCP: a blocking wait of at most 3 s that does not process window events.
// - UDP and serial: the window keeps processing its events (timers, sockets, serial data) until the
//   reply is there or Timer3 fires (4 s as stored). Clicks and keys wait until the exchange is over,
//   so no second command can start inside a wait and share its buffers.
// Received bytes gather in the shared receive buffer. A reply counts only when it is a whole frame
// that answers the command sent and passes its check (the MAC under the maintenance key over TCP, the
// XOR byte over UDP and serial); pieces are joined, other bytes are passed over. A whole, checked
// reply whose status byte is not 00 is the device refusing: the wait ends with 1, and the reply is
// in the reply fields for those who want to show it.
#pragma once

#include "doorbench/link/dev_frame.h"
#include "doorbench/window/device_records.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <string>

class QSerialPort;
class QTcpSocket;
class QTimer;
class QUdpSocket;

namespace doorbench {

// The fields of the main window that the link reads and writes.
struct LinkFields {
    const DeviceAttribute& target;       // DeviceSelect
    const std::string& mac_key;          // g_commPwd
    std::array<std::uint8_t, 1501>& send_buffer;
    std::int32_t& send_length;
    std::string& send_text;              // after a TCP send: the frame without its MAC, as hexadecimal text
    std::array<std::uint8_t, 1501>& receive_buffer;
    std::int32_t& receive_length;
    std::string& receive_text;           // after a reply: the reply as hexadecimal text
};

struct LinkComponents {
    QTcpSocket* tcp;   // TcpClient1
    QUdpSocket* udp;   // IdUDPServer1
    QSerialPort* serial;  // Comm1
    QTimer* timer3;    // ends a UDP or serial wait
};

class DeviceLink : public QObject {
public:
    DeviceLink(LinkFields fields, LinkComponents components, QObject* parent = nullptr);

    int Device_Open();
    int Device_Send(std::int32_t machine, std::int32_t command);
    int Device_Recv();
    int Device_Close();
    int Device_Command(std::int32_t machine, std::int32_t command);

    // Receive handlers: the bytes are added to the shared receive buffer.
    void IdUDPServer1UDPRead(const QByteArray& datagram);  // the first 1024 bytes of a datagram
    void Comm1ReceiveData(const char* bytes, int count);
    // Timer3's handler: the UDP or serial wait is over.
    void Timer3Timer();

    // The data bytes of the last reply taken, as hexadecimal text (empty when there is none).
    std::string ReplyDataHex() const;

    // Time limits: the TCP reply wait (3000 ms) and the TCP connect (5000 ms). The UDP and serial
    // wait is Timer3's interval.
    void SetTcpWaitMs(int ms) { tcp_wait_ms_ = ms; }
    void SetConnectWaitMs(int ms) { connect_wait_ms_ = ms; }

private:
    enum class Mode { None, Tcp, Udp, Usart };
    Mode CurrentMode() const;

    int Tcp_Open();
    int Udp_Open();
    int Usart_Open();
    int Send(FrameCheck check, std::int32_t machine, std::int32_t command);
    int Tcp_Recv();
    int PumpedRecv();  // Udp_Recv and Usart_Recv
    int Tcp_Close();
    int Udp_Close();
    int Usart_Close();

    void AddReceived(const char* bytes, std::size_t count);
    // 0 or 1 once the buffer holds the reply; -1 while it does not.
    int TakeReply();

    LinkFields f_;
    LinkComponents c_;
    int tcp_wait_ms_ = 3000;
    int connect_wait_ms_ = 5000;
    bool awaiting_ = false;  // a request went out and its reply is not taken yet
    std::uint16_t command_ = 0;
    FrameCheck check_ = FrameCheck::Xor;
    std::string key_;  // the MAC key the request went with
};

}  // namespace doorbench
