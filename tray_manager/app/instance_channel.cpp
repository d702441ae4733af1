/*
 * Serves and sends a one-line request over a local socket. The listening side answers "RAISE\n" by
 * calling the raise callback and replying "OK\n", then disconnects each peer after its first line.
 * AskToRaise is the sending side.
 */
#include "tray_manager/app/instance_channel.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace orv {
namespace {

constexpr char kRaise[] = "RAISE\n";
constexpr char kDone[] = "OK\n";

QString SocketPath(const QString& folder) { return folder + QStringLiteral("/orv_scs.sock"); }

}  // namespace

InstanceChannel::InstanceChannel(const QString& folder, std::function<void()> raise, QObject* parent)
    : QObject(parent), path_(SocketPath(folder)), raise_(std::move(raise)), server_(new QLocalServer(this)) {
    // UserAccessOption restricts access to the same user as the process that made the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine()) {
                    // A peer that sends a long line without an end gets nothing and is dropped.
                    if (peer->bytesAvailable() > 64) peer->abort();
                    return;
                }
                // readLine(64) returns at most 63 bytes; any line other than exactly "RAISE\n"
                // gets no answer but is still disconnected.
                const QByteArray line = peer->readLine(64);
                if (line == kRaise) {
                    raise_();
                    peer->write(kDone);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
}

InstanceChannel::~InstanceChannel() {
    if (server_->isListening()) {
        server_->close();  // removes the socket file
    }
}

bool InstanceChannel::Listen(QString& error) {
    QLocalServer::removeServer(path_);
    if (server_->listen(path_)) return true;
    error = path_ + QStringLiteral(": ") + server_->errorString();
    return false;
}

bool InstanceChannel::AskToRaise(const QString& folder, int waitMs) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath(folder));
    // Each wait below gets the full waitMs, so the whole exchange can take several times waitMs;
    // any time-out gives false, and so does an answer other than "OK\n".
    if (!socket.waitForConnected(waitMs)) return false;
    socket.write(kRaise);
    if (!socket.waitForBytesWritten(waitMs)) return false;
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(waitMs)) return false;
    return socket.readLine(64) == kDone;
}

}  // namespace orv
