/*
 * Key-card profile: a blank card whose MF holds the transport key as its main key, key roles read
 * from the record type, and the DIVERSIFY command, which hands back a 16-byte diversified key
 * through GET RESPONSE once the current directory is authenticated.
 */
#include "sim/cpucard/key_card.h"

#include "sim/crypto/diversify.h"

#include <algorithm>

namespace sim::cpucard {
namespace {
const Bytes kKeyCardAtr = {0x3B, 0x6C, 0x00, 0x02, 0x4E, 0x4F, 0x52, 0x49,
                           0x58, 0x2D, 0x4B, 0x43, 0x00, 0x01, 0x00, 0x01};
}

// The role comes from the type alone; only type 0F and unknown types carry the record index as
// their number, so a Diversify lookup with number p2 finds the 0F key of index p2.
KeyUse TypeIndexKeyUse(const Key& key) {
    switch (key.type) {
    case 0x00:
    case 0xF9: return {KeyRole::Main, 0};
    case 0x01: return {KeyRole::Maintenance, 1};
    case 0x0F: return {KeyRole::Diversify, key.index};
    case 0x2E: return {KeyRole::Protect, 0};
    default: return {KeyRole::Other, key.index};
    }
}

KeyCard::KeyCard(const Key16& transportKey) : CpuCard(kKeyCardAtr, {}) {
    Mf().hasKeyFile = true;
    // Type 0 index 0 is the main key, so the first secured main-key write must carry a MAC under
    // this transport key.
    Mf().keys.push_back(Key{0x00, 0x00, {0x00, 0x00, 0x00}, transportKey});
}

std::optional<Bytes> KeyCard::ProfileCommand(const Apdu& a) {
    if (a.cla != 0x80 || a.ins != 0xF6) return std::nullopt;
    // Checks run in order P1, length, authentication, key: a wrong P1 is reported even when the
    // data length is also wrong.
    if (a.p1 != 0x80) return Status(sw::kWrongP1P2);
    if (a.data.size() != 8) return Status(sw::kWrongLength);
    if (!IsAuthenticated(CurrentDf())) return Status(sw::kSecurityNotSatisfied);
    const Key* key = FindKey(CurrentDf(), KeyRole::Diversify, a.p2);
    if (key == nullptr) return Status(sw::kKeyNotFound);
    crypto::Block d{};
    std::copy_n(a.data.begin(), 8, d.begin());
    const Key16 out = crypto::Diversify(key->value, d);
    // Forced GET RESPONSE: the reply is 61 10 and the key follows by GET RESPONSE, whatever the
    // card's response style.
    return ReplyWithData(Bytes(out.begin(), out.end()), /*forceGetResponse=*/true);
}

}  // namespace sim::cpucard
