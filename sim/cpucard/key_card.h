// The key-card profile: a CPU card whose application directory holds keys of type 0F that the
// card diversifies on request (DIVERSIFY, 80 F6 80 index 08 + 8 bytes, answered 61 10 and the
// 16-byte key by GET RESPONSE) once the directory has been opened by EXTERNAL AUTHENTICATE.
//
// Key records name their key by type and index: type 0 is a directory's main key (also the form
// F9 of the plain transport-key write after a wash), type 1 its maintenance key, type 0F the
// keys to diversify, type 2E the protect key.
#pragma once

#include "sim/cpucard/cpu_card.h"

namespace sim::cpucard {

// Type-and-index key conventions shared by the key card and the PSAM.
KeyUse TypeIndexKeyUse(const Key& key);

class KeyCard : public CpuCard {
public:
    // A blank key card: the MF with a key file that holds the card vendor's transport key.
    explicit KeyCard(const Key16& transportKey);

    std::string Profile() const override { return "keycard"; }
    KeyUse UseOf(const Key& key) const override { return TypeIndexKeyUse(key); }

protected:
    std::optional<Bytes> ProfileCommand(const Apdu& a) override;
};

}  // namespace sim::cpucard
