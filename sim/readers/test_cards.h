// A small card for reader tests: it answers GET CHALLENGE and SELECT and refuses the rest, and
// can carry a contactless UID. The card simulators proper live beside it in sim/.
#pragma once

#include "sim/card/card.h"

#include <atomic>
#include <cstdint>

namespace sim {

class ChallengeCard : public Card {
public:
    // `uid` empty: a contact-only card.
    explicit ChallengeCard(Bytes uid = {}) : uid_(std::move(uid)) {}

    Bytes Atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
    Bytes Uid() const override { return uid_; }
    void Reset() override { ++resets_; }

    // 00 84 00 00 Le: Le bytes counting up from A0, then 90 00 (so the first four are A0 A1 A2
    // A3). 00 A4 ...: 90 00. Anything else: 6D 00.
    Bytes Transmit(const Bytes& command) override;

    int Resets() const { return resets_; }

private:
    Bytes uid_;
    std::atomic<int> resets_{0};
};

}  // namespace sim
