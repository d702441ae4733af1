// The in-process PC/SC service over a simulated reader set: contexts, reader list, exclusive and
// shared connections, transmit, with the result codes pcsc-lite gives. It counts the contexts and
// connections that are open, so that tests can check that nothing is left behind.
#pragma once

#include "platform/pcsc/pcsc.h"
#include "sim/readers/reader_set.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace sim {

class SimPcsc : public platform::PcscApi {
public:
    explicit SimPcsc(std::shared_ptr<ReaderSet> readers);

    ReaderSet& Readers() { return *readers_; }

    std::size_t OpenContexts() const;
    std::size_t OpenConnections() const;

    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG ReleaseContext(SCARDCONTEXT context) override;
    LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) override;
    LONG Connect(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD preferredProtocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override;
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
    LONG Transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override;

private:
    struct Connection {
        SCARDCONTEXT context;
        std::size_t reader;
        std::uint32_t serial;
        bool exclusive;
        DWORD protocol;
    };
    LONG ConnectLocked(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD preferredProtocols,
                       SCARDHANDLE* card, DWORD* activeProtocol);
    bool ReaderBusy(std::size_t reader, bool exclusiveWanted) const;
    void DropConnection(std::map<SCARDHANDLE, Connection>::iterator it, DWORD disposition);

    std::shared_ptr<ReaderSet> readers_;
    mutable std::mutex mutex_;
    std::set<SCARDCONTEXT> contexts_;
    std::map<SCARDHANDLE, Connection> connections_;
    long nextHandle_ = 0x1000;
};

// The service over DefaultReaderSet(), for programs that script the readers in-process. (The
// provider setting "sim" gives the card bench of sim/bench instead.)
std::shared_ptr<SimPcsc> DefaultSimPcsc();

}  // namespace sim
