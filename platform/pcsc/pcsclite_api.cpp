// The real provider: pcsc-lite's client library, which talks to the pcscd daemon.
#include "platform/pcsc/pcsc.h"

namespace platform {

namespace {

// Each method passes its arguments to the matching pcsc-lite SCard call and returns that call's
// status unchanged; only ListReaders and Transmit reshape the data.
class PcscLiteApi : public PcscApi {
public:
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
        return SCardEstablishContext(scope, nullptr, nullptr, context);
    }

    LONG ReleaseContext(SCARDCONTEXT context) override { return SCardReleaseContext(context); }

    LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) override {
        readers->clear();
        LPSTR list = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        // With SCARD_AUTOALLOCATE, the library allocates the list, stores its address through the
        // pointer passed as the buffer, and sets length to the characters written including every
        // NUL. On failure the list is neither read nor freed, and readers stays empty.
        LONG rv = SCardListReaders(context, nullptr, reinterpret_cast<LPSTR>(&list), &length);
        if (rv != SCARD_S_SUCCESS) return rv;
        // A multi-string: names separated by NUL, ended by an empty name.
        for (const char* name = list; name < list + length && *name != '\0';) {
            std::string one(name);
            name += one.size() + 1;
            readers->push_back(std::move(one));
        }
        SCardFreeMemory(context, list);
        return SCARD_S_SUCCESS;
    }

    LONG Connect(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD preferredProtocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override {
        return SCardConnect(context, reader.c_str(), shareMode, preferredProtocols, card, activeProtocol);
    }

    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override { return SCardDisconnect(card, disposition); }

    LONG Transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override {
        // T0 gets the T0 header; every other protocol value, T1 included, is sent with the T1
        // header, and no receive header is requested.
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        return SCardTransmit(card, pci, send, sendLength, nullptr, receive, receiveLength);
    }
};

}  // namespace

std::shared_ptr<PcscApi> MakePcscLiteApi() { return std::make_shared<PcscLiteApi>(); }

}  // namespace platform
