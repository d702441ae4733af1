// The device session: the conversation with the target device. It owns what one maintenance exchange
// needs: the target (a device-list row), the maintenance MAC key, the send and receive buffers, the
// three transports (a TCP connection, UDP datagrams, a serial port, as the target's row names them:
// "Tcp", "Udp", "Usart", exactly) and the reply wait timer. It knows nothing of the window; the window
// shows its fields under their old names (DeviceSelect, g_commPwd, g_CommSndBuffer, ...) as views.
//
// One exchange: the request data go into the send buffer, one request frame goes out, and at most one
// reply is taken:
//
//     link.SetRequest(data);                 // or Exchange(machine, command, data)
//     if (link.Device_Open() != 0) ...       // "打开失败"
//     const DeviceReply reply = link.Exchange(machine, command);
//     link.Device_Close();
//     if (reply.ok()) ... reply.Data() ...
//
// The routines Device_Open, Device_Send, Device_Recv, Device_Close and Device_Command return 0 for
// success and 1 for failure, as the window's commands have always used them.
//
// The reply wait:
// - TCP maintenance frames: a blocking wait of at most 3 s that does not process window events.
// - UDP and serial, and platform frames on every transport: the window keeps processing its events
//   (timers, sockets, serial data, the platform server's lines) until the reply is there or Timer3
//   fires (4 s as stored). Clicks and keys wait until the exchange is over,
//   so no second command can start inside a wait and share its buffers.
// Received bytes go to the receive side (reply_wait.h). A reply counts only when it is a whole frame
// that answers the command sent and passes its check (the MAC under the maintenance key over TCP, the
// XOR byte over UDP and serial); pieces are joined, other bytes are passed over. A whole, checked
// reply whose status byte is not 00 is the device refusing: the wait ends with 1
// (DeviceReply::Refused), and the reply is in the reply fields for those who want to show it.
#pragma once

#include "doorbench/link/reply_wait.h"

#include <QObject>

#include <cstdint>
#include <span>
#include <string>

class QSerialPort;
class QTcpSocket;
class QTimer;
class QUdpSocket;

namespace doorbench {

class DeviceLink : public QObject {
public:
    // Creates the transports TcpClient1, IdUDPServer1 and Comm1 and the wait timer Timer3 (4000 ms,
    // stopped) as children of the session, which is a child of `parent`.
    explicit DeviceLink(QObject* parent = nullptr);

    SessionFields& Fields() { return f_; }
    const SessionFields& Fields() const { return f_; }

    // ---- One exchange ----

    // The request data into the send buffer and its length. std::invalid_argument for more than the
    // buffer holds; the transport's own limit is checked when the frame is built.
    void SetRequest(std::span<const std::uint8_t> data);
    // Sends the request in the send buffer to `machine` (low 16 bits) with `command` on the open
    // link and waits for the reply. Errors of the send (a frame too long for the transport, a key
    // that is no key, a UDP port that is no number) are thrown, and nothing is sent.
    DeviceReply Exchange(std::int32_t machine, std::uint16_t command);
    DeviceReply Exchange(std::int32_t machine, std::uint16_t command, std::span<const std::uint8_t> data) {
        SetRequest(data);
        return Exchange(machine, command);
    }

    // ---- The platform protocol on the same link ----

    // Sends a built platform request frame on the open link (TCP connection, UDP port or serial
    // line, as for maintenance frames) and waits as a maintenance exchange waits. The reply must be
    // one whole frame: start byte 01, its length, the MAC under `key`, command = request | 8000h,
    // sequence = the request's + 1 (low 16 bits), the request's device number. The first whole frame
    // (or bytes that cannot begin one) ends the wait: anything but a good reply is a failure with
    // its reason. The reply 8000h is the device declining. Errors of the link (a UDP port that is no
    // number) are thrown, and nothing is sent.
    PlatformReply PlatformExchange(std::span<const std::uint8_t> request, std::string_view key);

    // ---- The routines in 0/1 form ----
    int Device_Open();
    int Device_Send(std::int32_t machine, std::int32_t command);
    int Device_Recv();
    int Device_Close();
    int Device_Command(std::int32_t machine, std::int32_t command);

    // Receive handlers: the bytes are added to the receive buffer.
    void IdUDPServer1UDPRead(const QByteArray& datagram);  // the first 1024 bytes of a datagram
    void Comm1ReceiveData(const char* bytes, int count);
    // Timer3's handler: the UDP or serial wait is over.
    void Timer3Timer();

    // Why the last Device_Open or exchange failed, for the log after the failure's own text: the
    // link's error with the address ("127.0.0.1:9101: Connection refused"), "no reply within 3 s",
    // ...; empty after a success.
    const std::string& Problem() const { return problem_; }

    // The data bytes of the last reply taken, as hexadecimal text (empty when there is none).
    std::string ReplyDataHex() const { return wait_.ReplyDataHex(); }

    // Time limits: the TCP reply wait (3000 ms) and the TCP connect (5000 ms). The UDP and serial
    // wait is Timer3's interval.
    void SetTcpWaitMs(int ms) { tcp_wait_ms_ = ms; }
    void SetConnectWaitMs(int ms) { connect_wait_ms_ = ms; }

    // The transport that a device's mode text names: exactly "Tcp", "Udp" or "Usart"; None for any
    // other spelling, with which every command fails at the link.
    enum class Mode { None, Tcp, Udp, Usart };
    static Mode ModeOf(const QString& mode);

private:
    Mode CurrentMode() const;

    int Tcp_Open();
    int Udp_Open();
    int Usart_Open();
    int Send(FrameCheck check, std::int32_t machine, std::int32_t command);
    // Writes a whole frame on the open transport.
    void Transmit(const QByteArray& bytes);
    DeviceReply::Status Recv();
    DeviceReply::Status Tcp_Recv();
    DeviceReply::Status PumpedRecv();  // Udp_Recv and Usart_Recv, and the platform wait
    // The TCP bytes received during a pumped wait, into the receive side.
    void TcpPumpedRead();
    int Tcp_Close();
    int Udp_Close();
    int Usart_Close();

    // The target's address as the log shows it: "IP:port", or the serial port and its baud rate.
    QString Address() const;
    DeviceReply::Status NoReply(int waited_ms);
    std::string NoLinkText() const;  // why a target without a known link cannot be reached

    SessionFields f_;
    std::string problem_;
    ReplyWait wait_{f_};
    QTcpSocket* tcp_;      // TcpClient1
    QUdpSocket* udp_;      // IdUDPServer1
    QSerialPort* serial_;  // Comm1
    QTimer* timer3_;       // ends a UDP or serial wait
    int tcp_wait_ms_ = 3000;
    bool tcp_pumped_ = false;  // a platform wait on TCP takes the bytes as they come
    std::size_t tcp_pumped_bytes_ = 0;
    int connect_wait_ms_ = 5000;
};

}  // namespace doorbench
