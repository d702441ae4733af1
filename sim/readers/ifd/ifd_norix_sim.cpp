// Reader driver (IFD handler) for pcscd that puts the simulated readers of a reader server into
// a real pcscd. pcscd loads it once per reader.conf entry; each entry is one reader with one slot,
// and everything the driver knows about a reader is kept per Lun. DEVICENAME names the server's
// Unix socket and the reader: "/PATH/OF/SOCKET:INDEX".
//
// The driver is a thin pipe: presence, power and commands go to the server (sim/readers/wire.h),
// which runs the reader firmware and the card.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include "sim/readers/wire.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using sim::wire::GetU32;
using sim::wire::PutU32;

struct Reader {
    std::mutex mutex;  // one request at a time on the connection
    sockaddr_un server{};
    std::uint8_t index = 0;
    int fd = -1;
    std::uint32_t poweredSerial = 0;  // the card that was powered up, 0 for none
    std::uint32_t seenSerial = 0;     // the card the last presence poll reported
    std::vector<std::uint8_t> atr;
};

std::mutex g_readersMutex;
std::map<DWORD, std::shared_ptr<Reader>> g_readers;

std::shared_ptr<Reader> Find(DWORD lun) {
    std::lock_guard<std::mutex> lock(g_readersMutex);
    auto it = g_readers.find(lun);
    return it == g_readers.end() ? nullptr : it->second;
}

void Log(const char* what, const char* detail) { std::fprintf(stderr, "ifd-norix-sim: %s%s\n", what, detail); }

// "/PATH/OF/SOCKET:INDEX": an absolute socket path that fits a socket address, a reader index below 256.
bool ParseDeviceName(const char* deviceName, Reader* reader) {
    if (!deviceName) return false;
    const std::string text = deviceName;
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size() || text[0] != '/') return false;
    const std::string path = text.substr(0, colon);
    if (path.size() >= sizeof reader->server.sun_path) return false;
    char* end = nullptr;
    const unsigned long index = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || !std::isdigit(static_cast<unsigned char>(text[colon + 1])) || index > 255) return false;
    reader->server.sun_family = AF_UNIX;
    std::memcpy(reader->server.sun_path, path.c_str(), path.size() + 1);
    reader->index = static_cast<std::uint8_t>(index);
    return true;
}

void Disconnect(Reader& reader) {
    if (reader.fd >= 0) ::close(reader.fd);
    reader.fd = -1;
}

bool Connect(Reader& reader) {
    if (reader.fd >= 0) return true;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A server that stops answering must not hang pcscd.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&reader.server), sizeof reader.server) != 0) {
        ::close(fd);
        return false;
    }
    reader.fd = fd;
    return true;
}

// One request and its answer; a broken connection is opened again once (the server closes a
// connection that has been silent for its idle limit).
bool Ask(Reader& reader, std::uint8_t op, const std::vector<std::uint8_t>& arguments,
         std::vector<std::uint8_t>* answer) {
    std::vector<std::uint8_t> request = {op, reader.index};
    request.insert(request.end(), arguments.begin(), arguments.end());
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!Connect(reader)) return false;
        if (sim::wire::SendMessage(reader.fd, request) && sim::wire::ReceiveMessage(reader.fd, answer) &&
            !answer->empty()) {
            return true;
        }
        Disconnect(reader);
    }
    return false;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    auto reader = std::make_shared<Reader>();
    if (!ParseDeviceName(DeviceName, reader.get())) {
        Log("DEVICENAME must be /PATH/OF/SOCKET:INDEX, not ", DeviceName ? DeviceName : "(none)");
        return IFD_COMMUNICATION_ERROR;
    }
    std::lock_guard<std::mutex> lock(g_readersMutex);
    g_readers[Lun] = std::move(reader);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD, DWORD) {
    Log("needs a DEVICENAME in reader.conf", "");
    return IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::shared_ptr<Reader> reader;
    {
        std::lock_guard<std::mutex> lock(g_readersMutex);
        auto it = g_readers.find(Lun);
        if (it == g_readers.end()) return IFD_SUCCESS;
        reader = it->second;
        g_readers.erase(it);
    }
    std::lock_guard<std::mutex> lock(reader->mutex);
    Disconnect(*reader);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    std::shared_ptr<Reader> reader = Find(Lun);
    if (!reader || !Length || !Value) return IFD_COMMUNICATION_ERROR;
    auto one = [&](UCHAR value) {
        if (*Length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
        *Length = 1;
        *Value = value;
        return IFD_SUCCESS;
    };
    switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        std::lock_guard<std::mutex> lock(reader->mutex);
        if (*Length < reader->atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
        *Length = static_cast<DWORD>(reader->atr.size());
        if (!reader->atr.empty()) std::memcpy(Value, reader->atr.data(), reader->atr.size());
        return IFD_SUCCESS;
    }
    case TAG_IFD_SIMULTANEOUS_ACCESS: return one(255);  // readers this driver can serve at once
    case TAG_IFD_THREAD_SAFE: return one(1);            // readers are independent of one another
    case TAG_IFD_SLOTS_NUMBER: return one(1);
    case TAG_IFD_SLOT_THREAD_SAFE: return one(0);
    default: return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
    if (!Find(Lun)) return IFD_COMMUNICATION_ERROR;
    // The simulated cards speak both protocols; commands pass through unchanged either way.
    return (Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1) ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    std::shared_ptr<Reader> reader = Find(Lun);
    if (!reader) return IFD_COMMUNICATION_ERROR;
    std::lock_guard<std::mutex> lock(reader->mutex);
    std::vector<std::uint8_t> answer;
    if (Action == IFD_POWER_DOWN || Action == IFD_RESET) {
        reader->poweredSerial = 0;
        reader->atr.clear();
        if (AtrLength) *AtrLength = 0;
        if (!Ask(*reader, sim::wire::kPowerDown, {}, &answer)) return IFD_COMMUNICATION_ERROR;
        if (Action == IFD_POWER_DOWN) return IFD_SUCCESS;
    } else if (Action != IFD_POWER_UP) {
        return IFD_NOT_SUPPORTED;
    }
    if (AtrLength) *AtrLength = 0;
    if (!Ask(*reader, sim::wire::kPowerUp, {}, &answer)) return IFD_COMMUNICATION_ERROR;
    if (answer[0] != sim::wire::kOk || answer.size() < 5) return IFD_ERROR_POWER_ACTION;
    std::vector<std::uint8_t> atr(answer.begin() + 5, answer.end());
    if (atr.size() > MAX_ATR_SIZE || !Atr || !AtrLength) return IFD_ERROR_POWER_ACTION;
    reader->poweredSerial = GetU32(&answer[1]);
    reader->atr = atr;
    std::memcpy(Atr, atr.data(), atr.size());
    *AtrLength = static_cast<DWORD>(atr.size());
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    if (RecvPci) RecvPci->Length = 0;
    std::shared_ptr<Reader> reader = Find(Lun);
    if (!reader || !RxLength || !RxBuffer) return IFD_COMMUNICATION_ERROR;
    const DWORD room = *RxLength;
    *RxLength = 0;
    if (!TxBuffer || TxLength == 0 || TxLength > sim::wire::kMaxMessage - 8) return IFD_COMMUNICATION_ERROR;
    std::lock_guard<std::mutex> lock(reader->mutex);
    if (reader->poweredSerial == 0) return IFD_ICC_NOT_PRESENT;

    std::vector<std::uint8_t> arguments;
    PutU32(&arguments, reader->poweredSerial);
    const DWORD limitedRoom = room > 0xFFFF ? 0xFFFF : room;
    arguments.push_back(static_cast<std::uint8_t>(limitedRoom >> 8));
    arguments.push_back(static_cast<std::uint8_t>(limitedRoom));
    arguments.insert(arguments.end(), TxBuffer, TxBuffer + TxLength);
    std::vector<std::uint8_t> answer;
    if (!Ask(*reader, sim::wire::kTransmit, arguments, &answer)) return IFD_COMMUNICATION_ERROR;
    switch (answer[0]) {
    case sim::wire::kOk: break;
    case sim::wire::kNoCard: return IFD_ICC_NOT_PRESENT;
    default: return IFD_COMMUNICATION_ERROR;
    }
    const std::size_t length = answer.size() - 1;
    if (length > room) return IFD_COMMUNICATION_ERROR;
    if (length > 0) std::memcpy(RxBuffer, answer.data() + 1, length);
    *RxLength = static_cast<DWORD>(length);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD ControlCode, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD BytesReturned) {
    if (BytesReturned) *BytesReturned = 0;
    // PC/SC clients ask every reader for its features (PIN pad, display, ...): a simulated
    // reader has none, which is an empty list, not an error.
    if (ControlCode == CM_IOCTL_GET_FEATURE_REQUEST) return Find(Lun) ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
    return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    std::shared_ptr<Reader> reader = Find(Lun);
    if (!reader) return IFD_COMMUNICATION_ERROR;
    std::lock_guard<std::mutex> lock(reader->mutex);
    std::vector<std::uint8_t> answer;
    if (!Ask(*reader, sim::wire::kPresence, {}, &answer) || answer[0] != sim::wire::kOk || answer.size() < 5) {
        reader->seenSerial = 0;
        return IFD_ICC_NOT_PRESENT;
    }
    const std::uint32_t serial = GetU32(&answer[1]);
    // A card swapped between two polls is reported absent once, so that pcscd sees the removal
    // and treats the new card as a new insertion.
    const bool swapped = reader->seenSerial != 0 && serial != reader->seenSerial;
    reader->seenSerial = swapped ? 0 : serial;
    return serial != 0 && !swapped ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

}  // extern "C"
