/*
 * Runs one request and reply with a door controller over TCP, UDP or a serial port, chosen from
 * the target's mode text on every call. Send builds the frame from the send buffer, gives wait_
 * the command and check to expect, and Transmit writes it. Received bytes reach wait_ through Add.
 * On TCP, Tcp_Recv pulls them with blocking reads. Otherwise the readyRead handlers push them
 * while PumpedRecv runs the event loop until wait_.Take gives a status or Timer3 stops. problem_
 * is cleared by Device_Open and Exchange and set on their failure paths. PlatformExchange uses the
 * same transports with a platform expectation.
 */
#include "doorbench/link/device_link.h"

#include "doorbench/base/system_text.h"
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/link/serial_ports.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QSerialPort>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace doorbench {

namespace {

// A decimal text of the device list as a number in [low, high]; nothing when it is not one.
std::optional<std::int64_t> NumberIn(const QString& text, std::int64_t low, std::int64_t high) {
    // A text that StrToInt64 rejects throws ConvertError and gives nothing, as does a number
    // outside the range: "65536" with high 65535.
    try {
        const std::int64_t v = StrToInt64(ToSystemText(text));
        if (v >= low && v <= high) return v;
    } catch (const ConvertError&) {
    }
    return std::nullopt;
}

}  // namespace

DeviceLink::DeviceLink(QObject* parent)
    : QObject(parent),
      tcp_(new QTcpSocket(this)),
      udp_(new QUdpSocket(this)),
      serial_(new QSerialPort(this)),
      timer3_(new QTimer(this)) {
    tcp_->setObjectName(QStringLiteral("TcpClient1"));
    udp_->setObjectName(QStringLiteral("IdUDPServer1"));
    serial_->setObjectName(QStringLiteral("Comm1"));
    timer3_->setObjectName(QStringLiteral("Timer3"));
    timer3_->setInterval(4000);
    // Every pending datagram is handed on separately, so one readyRead can carry several.
    connect(udp_, &QUdpSocket::readyRead, this, [this] {
        while (udp_->hasPendingDatagrams()) IdUDPServer1UDPRead(udp_->receiveDatagram().data());
    });
    connect(tcp_, &QTcpSocket::readyRead, this, [this] {
        // Outside a pumped platform wait, TCP bytes stay in the socket for Tcp_Recv to read.
        if (tcp_pumped_) TcpPumpedRead();
    });
    connect(serial_, &QSerialPort::readyRead, this, [this] {
        const QByteArray bytes = serial_->readAll();
        Comm1ReceiveData(bytes.constData(), static_cast<int>(bytes.size()));
    });
    // A coarse timer may end the wait up to 5 % early; the wait is the full 4 s.
    timer3_->setTimerType(Qt::PreciseTimer);
    // The timeout only stops the timer; PumpedRecv sees that through isActive.
    connect(timer3_, &QTimer::timeout, this, [this] { Timer3Timer(); });
}

// Stopping is the whole signal; PumpedRecv checks isActive after each batch of events.
void DeviceLink::Timer3Timer() { timer3_->stop(); }

// Case-sensitive: "tcp" or "TCP" give None.
DeviceLink::Mode DeviceLink::ModeOf(const QString& mode) {
    if (mode == u"Tcp") return Mode::Tcp;
    if (mode == u"Udp") return Mode::Udp;
    if (mode == u"Usart") return Mode::Usart;
    return Mode::None;
}

DeviceLink::Mode DeviceLink::CurrentMode() const { return ModeOf(f_.target.Dev_mode); }

// ---- Dispatch ----

int DeviceLink::Device_Open() {
    problem_.clear();
    switch (CurrentMode()) {
    case Mode::Tcp: return Tcp_Open();
    case Mode::Udp: return Udp_Open();
    case Mode::Usart: return Usart_Open();
    case Mode::None: break;
    }
    // Only the None case sets its text here; each transport's open sets its own problem.
    problem_ = NoLinkText();
    return 1;
}

std::string DeviceLink::NoLinkText() const {
    if (f_.target.Dev_mode.isEmpty()) return "no device chosen in the device list";
    return "the device's link \"" + f_.target.Dev_mode.toStdString() + "\" is none of Tcp, Udp, Usart";
}

QString DeviceLink::Address() const {
    if (CurrentMode() == Mode::Usart)
        return QStringLiteral("%1 %2 bps").arg(SerialDevicePath(f_.target.Dev_port), f_.target.Dev_ipbps);
    return f_.target.Dev_ipbps + u':' + f_.target.Dev_port;
}

DeviceReply::Status DeviceLink::NoReply(int waited_ms) {
    // On TCP a lost connection is reported with the socket's error instead of as a timeout.
    if (CurrentMode() == Mode::Tcp && tcp_->state() != QAbstractSocket::ConnectedState) {
        problem_ = (Address() + QStringLiteral(": ") + tcp_->errorString()).toStdString();
    } else {
        // 3000 gives "no reply within 3 s", 2500 gives "no reply within 2500 ms".
        problem_ = (waited_ms % 1000 == 0 ? QStringLiteral("no reply within %1 s").arg(waited_ms / 1000)
                                          : QStringLiteral("no reply within %1 ms").arg(waited_ms))
                       .toStdString();
    }
    return wait_.GiveUp();
}

int DeviceLink::Device_Send(std::int32_t machine, std::int32_t command) {
    switch (CurrentMode()) {
    // TCP frames carry the MAC; UDP and serial carry the XOR byte.
    case Mode::Tcp: return Send(FrameCheck::Mac, machine, command);
    case Mode::Udp:
    case Mode::Usart: return Send(FrameCheck::Xor, machine, command);
    case Mode::None: break;
    }
    // Send returns 0 or throws, so 1 here means only that there is no known link.
    return 1;
}

// A refusal and no reply both give 1.
int DeviceLink::Device_Recv() { return Recv() == DeviceReply::Accepted ? 0 : 1; }

int DeviceLink::Device_Close() {
    switch (CurrentMode()) {
    case Mode::Tcp: return Tcp_Close();
    case Mode::Udp: return Udp_Close();
    case Mode::Usart: return Usart_Close();
    case Mode::None: break;
    }
    return 1;
}

int DeviceLink::Device_Command(std::int32_t machine, std::int32_t command) {
    // The send's result is not checked; with no known link Recv gives None, so the command still
    // returns 1.
    Device_Send(machine, command);
    return Device_Recv();
}

// ---- One exchange ----

void DeviceLink::SetRequest(std::span<const std::uint8_t> data) {
    // Only the buffer's size is checked here; BuildDevFrame applies the transport's smaller limit
    // when the frame is built.
    if (data.size() > f_.send_buffer.size()) throw std::invalid_argument("数据长度错误:" + std::to_string(data.size()));
    std::copy(data.begin(), data.end(), f_.send_buffer.begin());
    f_.send_length = static_cast<std::int32_t>(data.size());
}

DeviceReply DeviceLink::Exchange(std::int32_t machine, std::uint16_t command) {
    problem_.clear();
    // Only a target without a known mode makes Device_Send non-zero.
    if (Device_Send(machine, command) != 0) {
        problem_ = NoLinkText();
        return {};
    }
    return wait_.Reply(Recv());
}

DeviceReply::Status DeviceLink::Recv() {
    switch (CurrentMode()) {
    case Mode::Tcp: return Tcp_Recv();
    case Mode::Udp:
    case Mode::Usart: return PumpedRecv();
    case Mode::None: break;
    }
    return DeviceReply::None;
}

// ---- Opening ----

int DeviceLink::Tcp_Open() {
    // Dropping the socket first means a connection from an earlier command cannot be reused
    // half-way.
    tcp_->abort();  // nothing left over from a command that ended early
    if (f_.target.Dev_ipbps.isEmpty()) {
        problem_ = "the device has no IP address";
        return 1;
    }
    const auto port = NumberIn(f_.target.Dev_port, 0, 65535);
    if (!port) {
        problem_ = (QStringLiteral("the device's port \"%1\" is no port number").arg(f_.target.Dev_port)).toStdString();
        return 1;
    }
    tcp_->connectToHost(f_.target.Dev_ipbps, static_cast<quint16>(*port));
    // A blocking wait of at most connect_wait_ms_ (5000 ms by default).
    if (tcp_->waitForConnected(connect_wait_ms_)) return 0;
    // A timeout is told with its limit; any other failure with the socket's own error text.
    problem_ = (Address() + QStringLiteral(": ") +
                (tcp_->error() == QAbstractSocket::SocketTimeoutError
                     ? QStringLiteral("no connection within %1 ms").arg(connect_wait_ms_)
                     : tcp_->errorString()))
                   .toStdString();
    // Leaves the socket unconnected for the next open.
    tcp_->abort();
    return 1;
}

int DeviceLink::Udp_Open() {
    // UDP has nothing to open; the socket is bound by the first Transmit.
    QThread::msleep(5);
    return 0;
}

int DeviceLink::Usart_Open() {
    // The range keeps the rate within qint32 for setBaudRate.
    const auto baud = NumberIn(f_.target.Dev_ipbps, 1, 0x7FFFFFFF);
    if (!baud) {
        problem_ = (QStringLiteral("the baud rate \"%1\" is no number").arg(f_.target.Dev_ipbps)).toStdString();
        Usart_Close();
        return 1;
    }
    QSerialPort* port = serial_;
    // Closed first so the port name can change to the current target's.
    if (port->isOpen()) port->close();
    port->setPortName(SerialDevicePath(f_.target.Dev_port));
    // Frames are binary: software flow control would take their 11h and 13h bytes as XON and XOFF.
    const bool ok = port->open(QIODevice::ReadWrite) && port->setBaudRate(static_cast<qint32>(*baud)) &&
                    port->setDataBits(QSerialPort::Data8) && port->setParity(QSerialPort::NoParity) &&
                    port->setStopBits(QSerialPort::OneStop) && port->setFlowControl(QSerialPort::NoFlowControl);
    if (!ok) {
        problem_ = (Address() + QStringLiteral(": ") + port->errorString()).toStdString();
        Usart_Close();
        return 1;
    }
    // Lines that a port does not have (a pseudo terminal has none) are no reason to fail.
    port->setDataTerminalReady(true);
    port->setRequestToSend(true);
    // Bytes that came in while the port was closed (say, a late reply to the last command) are
    // not this command's reply.
    port->clear(QSerialPort::Input);
    // Clears an earlier error so it is not taken as this command's.
    port->clearError();
    QThread::msleep(1);
    return 0;
}

// ---- Sending ----

int DeviceLink::Send(FrameCheck check, std::int32_t machine, std::int32_t command) {
    // Checked again because the fields can also be changed directly through Fields().
    const std::int32_t length = f_.send_length;
    if (length < 0 || static_cast<std::size_t>(length) > f_.send_buffer.size())
        throw std::invalid_argument("数据长度错误:" + std::to_string(length));
    // The whole frame is made first: a request that cannot be sent sends nothing.
    const BuiltFrame frame =
        BuildDevFrame(static_cast<std::uint32_t>(machine), static_cast<std::uint16_t>(command),
                      std::span(f_.send_buffer.data(), static_cast<std::size_t>(length)), check, f_.mac_key);
    const QByteArray bytes(reinterpret_cast<const char*>(frame.bytes.data()),
                           static_cast<qsizetype>(frame.bytes.size()));
    // The expectation is set before the frame goes out, so bytes that arrive from then on are
    // judged against this command.
    wait_.ExpectDevice(static_cast<std::uint16_t>(command), check, f_.mac_key);

    // The send text is kept only for TCP.
    if (CurrentMode() == Mode::Tcp) f_.send_text = frame.text_unsigned;
    Transmit(bytes);
    return 0;
}

void DeviceLink::Transmit(const QByteArray& bytes) {
    switch (CurrentMode()) {
    case Mode::Tcp:
        tcp_->write(bytes);
        // Waits at most tcp_wait_ms_; the result is not checked, and a failure shows up as no
        // reply.
        tcp_->waitForBytesWritten(tcp_wait_ms_);
        break;
    case Mode::Udp: {
        QThread::msleep(5);
        // The port is read from the device row again on every send, and throws if it is not a
        // number.
        const auto port = NumberIn(f_.target.Dev_port, 0, 65535);
        if (!port) ThrowNotInteger(f_.target.Dev_port.toStdString());
        // A literal address is used as it is; otherwise the name is resolved and its first IPv4
        // address is taken.
        QHostAddress host(f_.target.Dev_ipbps);
        if (host.isNull()) {
            const QHostInfo info = QHostInfo::fromName(f_.target.Dev_ipbps);
            for (const QHostAddress& a : info.addresses())
                if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                    host = a;
                    break;
                }
            if (host.isNull()) throw std::runtime_error("无法解析主机 " + f_.target.Dev_ipbps.toStdString());
        }
        // The first send after an open binds the local endpoint the device answers to.
        if (udp_->state() != QAbstractSocket::BoundState && !udp_->bind(QHostAddress::AnyIPv4, 0))
            throw std::runtime_error("UDP: " + udp_->errorString().toStdString());
        // A datagram written short counts as a failure.
        if (udp_->writeDatagram(bytes, host, static_cast<quint16>(*port)) != bytes.size())
            throw std::runtime_error("UDP: " + udp_->errorString().toStdString());
        break;
    }
    case Mode::Usart:
        serial_->write(bytes);
        serial_->flush();
        break;
    case Mode::None: break;
    }
}

// ---- The platform protocol ----

PlatformReply DeviceLink::PlatformExchange(std::span<const std::uint8_t> request, std::string_view key) {
    // A request shorter than the frame overhead cannot be read by ReadTelFrame.
    if (request.size() < kTelFrameOverhead) throw std::invalid_argument("platform request shorter than 23 bytes");
    // Without a known link nothing is sent, and the reply says "打开失败".
    if (CurrentMode() == Mode::None) return {PlatformReply::None, {}, "打开失败"};
    const TelFrameView v = ReadTelFrame(request);
    const QByteArray bytes(reinterpret_cast<const char*>(request.data()), static_cast<qsizetype>(request.size()));
    // An earlier expectation is dropped before sending, so a throw from Transmit leaves nothing
    // waiting.
    wait_.GiveUp();
    Transmit(bytes);  // a link error throws here, with nothing waiting
    // The sequence wraps in 16 bits: a request with sequence FFFFh expects 0.
    wait_.ExpectPlatform(static_cast<std::uint16_t>(v.command | 0x8000), static_cast<std::uint16_t>(v.sequence + 1),
                         v.device, std::string(key));
    if (CurrentMode() == Mode::Tcp) {
        // The platform wait is Timer3's on every transport, with the window going on meanwhile.
        tcp_pumped_ = true;
        // Resets the count, so the read cap applies to this wait only.
        tcp_pumped_bytes_ = 0;
        TcpPumpedRead();  // what came while the request was written
        // If nothing usable arrived during the write, the event loop runs until a reply or Timer3.
        if (!wait_.Take()) PumpedRecv();
        // Reset so later TCP bytes stay in the socket for Tcp_Recv.
        tcp_pumped_ = false;
    } else {
        // On UDP and serial, Recv goes to PumpedRecv.
        Recv();
    }
    return wait_.TakePlatformReply();
}

void DeviceLink::TcpPumpedRead() {
    // Stops after kMaxTcpRead * 2 bytes per wait; the rest stay in the socket.
    while (tcp_->bytesAvailable() > 0 && tcp_pumped_bytes_ < kMaxTcpRead * 2) {
        char chunk[kMaxTcpRead];
        const qint64 n =
            tcp_->read(chunk, static_cast<qint64>(std::min(sizeof chunk, kMaxTcpRead * 2 - tcp_pumped_bytes_)));
        if (n <= 0) break;
        tcp_pumped_bytes_ += static_cast<std::size_t>(n);
        wait_.Add(std::span(reinterpret_cast<const std::uint8_t*>(chunk), static_cast<std::size_t>(n)));
    }
}

// ---- Receiving ----

void DeviceLink::IdUDPServer1UDPRead(const QByteArray& datagram) {
    // Bytes beyond kMaxDatagram in one datagram are dropped.
    wait_.Add(std::span(reinterpret_cast<const std::uint8_t*>(datagram.constData()),
                        std::min<std::size_t>(static_cast<std::size_t>(datagram.size()), kMaxDatagram)));
}

void DeviceLink::Comm1ReceiveData(const char* bytes, int count) {
    // An empty or negative count adds nothing.
    if (count > 0) wait_.Add(std::span(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(count)));
}

DeviceReply::Status DeviceLink::Tcp_Recv() {
    QElapsedTimer elapsed;
    elapsed.start();
    std::size_t read = 0;
    for (;;) {
        if (tcp_->bytesAvailable() == 0) {
            // Measured from one start, so the whole wait is at most tcp_wait_ms_, however many
            // reads it takes.
            const qint64 remaining = tcp_wait_ms_ - elapsed.elapsed();
            if (remaining <= 0 || !tcp_->waitForReadyRead(static_cast<int>(remaining))) break;
        }
        char chunk[kMaxTcpRead];
        const qint64 n = tcp_->read(chunk, static_cast<qint64>(std::min(sizeof chunk, kMaxTcpRead * 2 - read)));
        if (n <= 0) break;
        read += static_cast<std::size_t>(n);
        wait_.Add(std::span(reinterpret_cast<const std::uint8_t*>(chunk), static_cast<std::size_t>(n)));
        // Checked after each chunk, so a reply split across TCP segments is found once its last
        // piece is in.
        if (const auto status = wait_.Take()) return *status;
        if (read >= kMaxTcpRead * 2) break;  // more than any reply: not a device that answers
    }
    return NoReply(tcp_wait_ms_);
}

DeviceReply::Status DeviceLink::PumpedRecv() {
    if (!timer3_->isActive()) timer3_->start();  // enabling a running timer does not restart it
    for (;;) {
        // WaitForMoreEvents blocks until an event comes, so the loop does not spin; clicks and
        // keys stay queued.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::ExcludeUserInputEvents |
                                        QEventLoop::WaitForMoreEvents);
        if (const auto status = wait_.Take()) {
            timer3_->stop();
            return *status;
        }
        // Timer3Timer stopped the timer, so the wait is over.
        if (!timer3_->isActive()) break;
    }
    // With the stored 4000 ms this reads "no reply within 4 s".
    return NoReply(timer3_->interval());
}

// ---- Closing ----

int DeviceLink::Tcp_Close() {
    tcp_->disconnectFromHost();
    // disconnectFromHost can leave the socket closing while data are still pending; abort makes it
    // unconnected at once.
    if (tcp_->state() != QAbstractSocket::UnconnectedState) tcp_->abort();
    return 0;
}

int DeviceLink::Udp_Close() {
    udp_->close();
    return 0;
}

int DeviceLink::Usart_Close() {
    if (serial_->isOpen()) serial_->close();
    // A short pause after the port is closed.
    QThread::msleep(5);
    return 0;
}

}  // namespace doorbench
