/*
 * Gives a PC/SC-style API over a ReaderSet. It tracks the contexts and card connections it hands
 * out, with their share mode, protocol and card serial. Contexts and connections take handles from
 * one counter. Reader names are matched against ListedNames, whose order is the reader index. The
 * local mutex_ guards only the handle tables. Calls into the reader set are made under that reader
 * set's own lock, and Transmit releases mutex_ before calling it.
 */
#include "sim/readers/sim_pcsc.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace sim {

SimPcsc::SimPcsc(std::shared_ptr<ReaderSet> readers) : readers_(std::move(readers)) {}

std::size_t SimPcsc::OpenContexts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contexts_.size();
}

std::size_t SimPcsc::OpenConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

LONG SimPcsc::EstablishContext(DWORD scope, SCARDCONTEXT* context) {
    *context = 0;
    // *context is cleared first, so every failure leaves it 0.
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_TERMINAL && scope != SCARD_SCOPE_SYSTEM)
        return SCARD_E_INVALID_VALUE;
    if (!readers_->ServiceAvailable()) return SCARD_E_NO_SERVICE;
    std::lock_guard<std::mutex> lock(mutex_);
    *context = nextHandle_++;
    contexts_.insert(*context);
    return SCARD_S_SUCCESS;
}

LONG SimPcsc::ReleaseContext(SCARDCONTEXT context) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erases the context first. The loop then drops each connection that still names it.
    if (contexts_.erase(context) == 0) return SCARD_E_INVALID_HANDLE;
    // Like the real service, releasing a context closes the connections made in it.
    for (auto it = connections_.begin(); it != connections_.end();) {
        // Taken before DropConnection erases it, which invalidates it.
        auto next = std::next(it);
        if (it->second.context == context) DropConnection(it, SCARD_LEAVE_CARD);
        it = next;
    }
    return SCARD_S_SUCCESS;
}

LONG SimPcsc::ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) {
    readers->clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is released before querying the reader set, which locks itself.
        if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    }
    if (!readers_->ServiceAvailable()) return SCARD_E_NO_SERVICE;
    if (readers_->ListingFails()) return SCARD_E_NO_READERS_AVAILABLE;
    *readers = readers_->ListedNames();
    return readers->empty() ? SCARD_E_NO_READERS_AVAILABLE : SCARD_S_SUCCESS;
}

// Caller holds mutex_. An exclusive request is refused by any connection on the reader. A shared
// request is refused only by an exclusive one.
bool SimPcsc::ReaderBusy(std::size_t reader, bool exclusiveWanted) const {
    for (const auto& [handle, connection] : connections_) {
        if (connection.reader == reader && (exclusiveWanted || connection.exclusive)) return true;
    }
    return false;
}

LONG SimPcsc::Connect(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD preferredProtocols,
                      SCARDHANDLE* card, DWORD* activeProtocol) {
    *card = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    if (shareMode != SCARD_SHARE_EXCLUSIVE && shareMode != SCARD_SHARE_SHARED) return SCARD_E_INVALID_VALUE;
    if ((preferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0) return SCARD_E_PROTO_MISMATCH;

    try {
        return ConnectLocked(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    } catch (const std::out_of_range&) {  // the reader was taken away meanwhile
        return SCARD_E_READER_UNAVAILABLE;
    }
}

LONG SimPcsc::ConnectLocked(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD preferredProtocols,
                            SCARDHANDLE* card, DWORD* activeProtocol) {
    std::vector<std::string> names = readers_->ListedNames();
    std::size_t index = 0;
    while (index < names.size() && names[index] != reader) ++index;
    if (index == names.size()) return SCARD_E_UNKNOWN_READER;

    if (readers_->CardSerial(index) == 0) return SCARD_E_NO_SMARTCARD;
    const bool exclusive = shareMode == SCARD_SHARE_EXCLUSIVE;
    if (ReaderBusy(index, exclusive)) return SCARD_E_SHARING_VIOLATION;

    Connection connection{context, index, 0, exclusive, 0};
    Bytes atr;
    // PowerUp is checked again because the card may be pulled between CardSerial and here.
    if (!readers_->PowerUp(index, &connection.serial, &atr)) return SCARD_E_NO_SMARTCARD;
    // The cards of the set speak both protocols; T=1 is taken when the caller allows it.
    connection.protocol = (preferredProtocols & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    *card = nextHandle_++;
    *activeProtocol = connection.protocol;
    connections_.emplace(*card, connection);
    return SCARD_S_SUCCESS;
}

void SimPcsc::DropConnection(std::map<SCARDHANDLE, Connection>::iterator it, DWORD disposition) {
    const std::size_t reader = it->second.reader;
    const std::uint32_t serial = it->second.serial;
    connections_.erase(it);
    bool stillUsed = false;
    // A shared reader stays powered while any other connection uses it.
    for (const auto& [handle, connection] : connections_) stillUsed |= connection.reader == reader;
    // Ejecting, resetting or unpowering ends the card's session; the card stays in the reader.
    try {
        // The serial check keeps a connection to a card that has since been swapped from powering
        // down the new card.
        if (!stillUsed && disposition != SCARD_LEAVE_CARD && readers_->CardSerial(reader) == serial)
            readers_->PowerDown(reader);
    } catch (const std::out_of_range&) {  // the reader was taken away: nothing to power down
    }
}

LONG SimPcsc::Disconnect(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(card);
    if (it == connections_.end()) return SCARD_E_INVALID_HANDLE;
    DropConnection(it, disposition);
    return SCARD_S_SUCCESS;
}

LONG SimPcsc::Transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                       DWORD* receiveLength) {
    std::size_t reader;
    std::uint32_t serial;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = connections_.find(card);
        if (it == connections_.end()) return SCARD_E_INVALID_HANDLE;
        if (protocol != it->second.protocol) return SCARD_E_PROTO_MISMATCH;
        reader = it->second.reader;
        serial = it->second.serial;
    }
    // Checked after the handle check, so a bad handle is reported before bad buffers.
    if (!send || sendLength == 0 || !receive || !receiveLength) return SCARD_E_INVALID_PARAMETER;
    Bytes command(send, send + sendLength);
    ReaderSet::Reply reply;
    try {
        // No room limit here: reply length is checked against *receiveLength below, which gives
        // SCARD_E_INSUFFICIENT_BUFFER rather than a transport error. mutex_ is not held, so other
        // calls on this object can run during the card operation.
        reply = readers_->Transmit(reader, serial, command, SIZE_MAX);
    } catch (const std::out_of_range&) {
        return SCARD_E_READER_UNAVAILABLE;
    }
    switch (reply.outcome) {
    case ReaderSet::Outcome::NoCard: return SCARD_W_REMOVED_CARD;
    case ReaderSet::Outcome::CommError: return SCARD_E_NOT_TRANSACTED;
    case ReaderSet::Outcome::Ok: break;
    }
    // On this error *receiveLength and the buffer are left as they were.
    if (reply.bytes.size() > *receiveLength) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(reply.bytes.begin(), reply.bytes.end(), receive);
    *receiveLength = static_cast<DWORD>(reply.bytes.size());
    return SCARD_S_SUCCESS;
}

std::shared_ptr<SimPcsc> DefaultSimPcsc() {
    // Shares the process-wide reader set, so scripting DefaultReaderSet changes what this provider
    // sees.
    static std::shared_ptr<SimPcsc> pcsc = std::make_shared<SimPcsc>(DefaultReaderSet());
    return pcsc;
}

}  // namespace sim
