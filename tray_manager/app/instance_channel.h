#pragma once
// How a second copy of orv_scs reaches the running one: a local socket beside the lock file, which
// only the copy holding the lock listens on. A second copy asks the running one to bring its status
// dialog to the front; the running one does so only while the dialog is shown.

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

namespace orv {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    // `raise` runs on the GUI thread for each request.
    InstanceChannel(const QString& folder, std::function<void()> raise, QObject* parent = nullptr);
    ~InstanceChannel() override;
    // Listens on FOLDER/orv_scs.sock (a socket file left by a copy that died is replaced; only the
    // copy that holds the lock may call this). False with `error` set when it cannot.
    bool Listen(QString& error);

    // From a second copy: asks the running copy to bring its dialog to the front and waits up to
    // `waitMs` for its answer. False when no copy answered.
    static bool AskToRaise(const QString& folder, int waitMs = 2000);

private:
    QString path_;
    std::function<void()> raise_;
    QLocalServer* server_;
};

}  // namespace orv
