// The reader firmware's Mifare frames: which frames a family takes as its own, and how it answers
// malformed ones. Frames it does not take reach the card (nothing is answered here).
#include "sim/mifare/mifare_card.h"
#include "sim/readers/mifare_frames.h"
#include "sim/readers/test_cards.h"

#include <gtest/gtest.h>

#include <optional>

namespace sim {
namespace {

using F = ReaderFirmware;
// AnswerMifareFrame returns nullopt for a frame the firmware does not take, which then reaches the
// card.
const std::optional<Bytes> kPassedOn = std::nullopt;

// Returns tail followed by six 0xFF bytes; e.g. a 5-byte LOAD KEY header gives an 11-byte frame
// whose last six bytes are the key.
Bytes Ff(Bytes tail) {
    Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    b.insert(b.begin(), tail.begin(), tail.end());
    return b;
}

// Each case may first send the frames in before, each of which must be answered 90 00; then frame
// must get exactly answer, with kPassedOn where the family leaves it to the card.
TEST(MifareFramesTest, EachFamilyTakesItsOwnFramesAndChecksThem) {
    struct Case {
        const char* what;
        F firmware;
        std::vector<Bytes> before;  // sent first, each answered 90 00
        Bytes frame;
        // nullopt here means the frame is passed on, not answered.
        std::optional<Bytes> answer;
    } cases[] = {
        {"W5181 authenticate", F::W5181, {}, Ff({0x80, 0x11, 0x02, 0x00, 0x08, 0x00, 0x04}), Bytes{0x90, 0x00}},
        {"W5181 key type 7 is key B", F::W5181, {}, Ff({0x80, 0x11, 0x02, 0x00, 0x08, 0x07, 0x04}), Bytes{0x90, 0x00}},
        {"W5181 short authenticate", F::W5181, {}, {0x80, 0x11, 0x02, 0x00, 0x08, 0x00, 0x04, 0xFF}, Bytes{0x67, 0x00}},
        {"W5181 read without authentication", F::W5181, {}, {0x80, 0x11, 0x03, 0x00, 0x01, 0x04}, Bytes{0x69, 0x82}},
        {"W5181 read of block 64", F::W5181, {}, {0x80, 0x11, 0x03, 0x00, 0x01, 0x40}, Bytes{0x6A, 0x82}},
        {"W5181 unknown function", F::W5181, {}, {0x80, 0x11, 0x07, 0x00, 0x00}, Bytes{0x6A, 0x86}},
        {"W5181 activate with a length", F::W5181, {}, {0x80, 0x11, 0x09, 0x00, 0x01}, Bytes{0x67, 0x00}},
        {"W5181 authenticate with P2 1",
         F::W5181,
         {},
         Ff({0x80, 0x11, 0x02, 0x01, 0x08, 0x00, 0x04}),
         Bytes{0x6A, 0x86}},
        {"W5181 read with P2 1", F::W5181, {}, {0x80, 0x11, 0x03, 0x01, 0x01, 0x04}, Bytes{0x6A, 0x86}},
        {"W5181 write of 15 bytes",
         F::W5181,
         {},
         Bytes{0x80, 0x11, 0x04, 0x00, 0x11, 0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         Bytes{0x67, 0x00}},
        {"W5181 passes LOAD KEY on", F::W5181, {}, Ff({0xFF, 0x82, 0x00, 0x00, 0x06}), kPassedOn},
        {"W5181 passes the D5 reset on", F::W5181, {}, {0xFF, 0x71, 0x10, 0x00, 0x00}, kPassedOn},
        {"EastRiver authenticate before any key load",
         F::EastRiver,
         {},
         {0xFF, 0x88, 0x00, 0x04, 0x60, 0x00},
         Bytes{0x69, 0x86}},
        {"EastRiver authenticate",
         F::EastRiver,
         {Ff({0xFF, 0x82, 0x00, 0x00, 0x06})},
         {0xFF, 0x88, 0x00, 0x04, 0x60, 0x00},
         Bytes{0x90, 0x00}},
        {"EastRiver key type 62",
         F::EastRiver,
         {Ff({0xFF, 0x82, 0x00, 0x00, 0x06})},
         {0xFF, 0x88, 0x00, 0x04, 0x62, 0x00},
         Bytes{0x6A, 0x86}},
        {"EastRiver key number 1",
         F::EastRiver,
         {Ff({0xFF, 0x82, 0x00, 0x00, 0x06})},
         {0xFF, 0x88, 0x00, 0x04, 0x60, 0x01},
         Bytes{0x6A, 0x86}},
        {"EastRiver load into key 1", F::EastRiver, {}, Ff({0xFF, 0x82, 0x00, 0x01, 0x06}), Bytes{0x6A, 0x86}},
        {"EastRiver load of 5 bytes",
         F::EastRiver,
         {},
         {0xFF, 0x82, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5},
         Bytes{0x67, 0x00}},
        {"EastRiver passes the D5 authenticate on",
         F::EastRiver,
         {},
         {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00},
         kPassedOn},
        {"EastRiver passes the W5181 authenticate on",
         F::EastRiver,
         {},
         Ff({0x80, 0x11, 0x02, 0x00, 0x08, 0x00, 0x04}),
         kPassedOn},
        {"D5 authenticate",
         F::D5,
         {Ff({0xFF, 0x82, 0x00, 0x00, 0x06})},
         {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00},
         Bytes{0x90, 0x00}},
        {"D5 short authenticate", F::D5, {}, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60}, Bytes{0x67, 0x00}},
        {"D5 authenticate version 2",
         F::D5,
         {},
         {0xFF, 0x86, 0x00, 0x00, 0x05, 0x02, 0x00, 0x04, 0x60, 0x00},
         Bytes{0x6A, 0x86}},
        {"D5 read of 15 bytes", F::D5, {}, {0xFF, 0xB0, 0x00, 0x04, 0x0F}, Bytes{0x67, 0x00}},
        {"D5 write of 15 bytes",
         F::D5,
         {},
         Bytes{0xFF, 0xD6, 0x00, 0x04, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
         Bytes{0x67, 0x00}},
        {"D5 passes the W5181 reset on", F::D5, {}, {0x80, 0x11, 0x09, 0x00, 0x00}, kPassedOn},
        {"D5 passes the EastRiver authenticate on", F::D5, {}, {0xFF, 0x88, 0x00, 0x04, 0x60, 0x00}, kPassedOn},
        {"a reader of another make", F::Plain, {}, {0x80, 0x11, 0x09, 0x00, 0x00}, kPassedOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh card and reader memory per case, so a key loaded in one case cannot satisfy an
        // authenticate in the next.
        mifare::MifareClassic1K card({1, 2, 3, 4});
        MifareReaderMemory memory;
        for (const Bytes& b : c.before) ASSERT_EQ(AnswerMifareFrame(c.firmware, memory, card, b), (Bytes{0x90, 0x00}));
        EXPECT_EQ(AnswerMifareFrame(c.firmware, memory, card, c.frame), c.answer);
        // No frame may change the card's memory, whether it is answered, refused or passed on; the
        // card is compared with a fresh one of the same UID.
        EXPECT_EQ(card.Contents(), mifare::MifareClassic1K({1, 2, 3, 4}).Contents());
    }
}

// With a ChallengeCard in place of a MifareClassic1K, even frames that a family takes as its own
// are passed on.
TEST(MifareFramesTest, ACardThatIsNoMifareCardGetsTheFramesItself) {
    ChallengeCard cpuCard({0x11, 0x22, 0x33, 0x44});
    MifareReaderMemory memory;
    EXPECT_EQ(AnswerMifareFrame(F::W5181, memory, cpuCard, {0x80, 0x11, 0x09, 0x00, 0x00}), kPassedOn);
    EXPECT_EQ(AnswerMifareFrame(F::D5, memory, cpuCard, Ff({0xFF, 0x82, 0x00, 0x00, 0x06})), kPassedOn);
    // memory.key staying empty shows that the LOAD KEY frame left the reader memory alone.
    EXPECT_FALSE(memory.key);
}

}  // namespace
}  // namespace sim
