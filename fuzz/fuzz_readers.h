// The PC/SC service that the card targets put behind the engine's seam: the three readers of one
// family (W5181), each holding a card that connects at once with T=1. What the cards answer is
// the target's Transmit.
#pragma once

#include "platform/pcsc/pcsc.h"

#include <string>
#include <vector>

namespace fuzz {

class FuzzReaders : public platform::PcscApi {
public:
    LONG EstablishContext(DWORD, SCARDCONTEXT* context) override {
        *context = 1;
        return SCARD_S_SUCCESS;
    }
    LONG ReleaseContext(SCARDCONTEXT) override { return SCARD_S_SUCCESS; }
    LONG ListReaders(SCARDCONTEXT, std::vector<std::string>* readers) override {
        *readers = {"Watchdata W5181 Contact Reader", "Watchdata W5181 Contactless Reader",
                    "Watchdata W5181 SAM Reader"};
        return SCARD_S_SUCCESS;
    }
    LONG Connect(SCARDCONTEXT, const std::string&, DWORD, DWORD, SCARDHANDLE* card, DWORD* protocol) override {
        *card = 7;
        *protocol = SCARD_PROTOCOL_T1;
        return SCARD_S_SUCCESS;
    }
    LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
};

}  // namespace fuzz
