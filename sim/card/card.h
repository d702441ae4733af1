// The card side of the simulated readers: what a reader sees of a card in its field or slot.
// The reader front end (sim/readers) answers the reader-level commands itself and hands every
// other command to the card through this interface; the card simulators implement it.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

class Card {
public:
    virtual ~Card() = default;

    // Answer to reset, as the reader reports it at connect.
    virtual Bytes Atr() const = 0;

    // Unique identifier that a contactless reader reads (4 bytes for Mifare Classic, lowest-order
    // byte first as it comes off the air). Contact-only cards have none.
    virtual Bytes Uid() const { return {}; }

    // Power-on or reset: volatile state (selected file, challenge, authenticated session) is lost;
    // what the card stores (files, keys, purse, blocks) stays.
    virtual void Reset() {}

    // One command, the whole reply: response data followed by SW1 SW2.
    virtual Bytes Transmit(const Bytes& command) = 0;
};

}  // namespace sim
