/*
 * Answers the test card's commands by their class and instruction bytes: a GET CHALLENGE with Le 0
 * yields only 90 00, and a SELECT needs at least four bytes.
 */
#include "sim/readers/test_cards.h"

namespace sim {

Bytes ChallengeCard::Transmit(const Bytes& command) {
    if (command.size() == 5 && command[0] == 0x00 && command[1] == 0x84) {
        Bytes reply;
        for (std::uint8_t i = 0; i < command[4]; ++i) reply.push_back(static_cast<std::uint8_t>(0xA0 + i));
        reply.push_back(0x90);
        reply.push_back(0x00);
        return reply;
    }
    if (command.size() >= 4 && command[0] == 0x00 && command[1] == 0xA4) return {0x90, 0x00};
    return {0x6D, 0x00};
}

}  // namespace sim
