// Test support for the key-card operations: the simulated readers with key cards in the contact
// reader, message boxes answered by script (and able to swap the card while they are up), a
// fixed today, and the key oracle that computes every level of the key tree independently of
// the engine and of the simulated cards: from the test's own copy of the platform keys, with the
// shared diversification computed here on OpenSSL.
#pragma once

#include "card_engine/keycard/key_card_info.h"
#include "card_engine/keycard/key_tables.h"
#include "card_engine/reader/card_op_context.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/cpucard/key_card.h"
#include "sim/crypto/des.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keycard_test {

using sim::Bytes;
using sim::crypto::Key16;
using KeySet = std::array<Key16, kKeyCount>;

// A simulated key card that counts the commands it is sent and can answer chosen ones with a
// fault instead of carrying them out.
class TestKeyCard : public sim::cpucard::KeyCard {
public:
    TestKeyCard();
    Bytes Transmit(const Bytes& command) override;

    // Given a command, the reply to give in its place, or nothing to let the card answer.
    std::function<std::optional<Bytes>(const Bytes&)> fault;
    std::atomic<int> commands{0};
};

// --- the oracle ---------------------------------------------------------------------------------

Key16 KeyFromText(const std::string& hex);
std::string KeyToText(const Key16& key);  // upper case
// The 8 ASCII bytes "%02x%02x%02x%02x" of an id, least or most significant byte first.
sim::crypto::Block IdText(std::uint32_t id, bool leastFirst);
// The platform's diversification: 3DES_K(d) || 3DES_K(d XOR FF..FF), two-key triple DES in ECB
// mode, computed with OpenSSL.
Key16 OracleDiversify(const Key16& key, const sim::crypto::Block& data);
// Every key of `keys` diversified by `data`; with `fixedSix`, key 6 is first replaced by the
// fixed application main key, as a mother card holds it.
KeySet DiversifyAll(const KeySet& keys, const sim::crypto::Block& data, bool fixedSix);
// The platform's root keys, from the test's own copy.
KeySet DefaultRootKeySet();

// Expects every slot of `table` to equal `expected`.
void ExpectTable(const EnterpriseKeyTable& table, const KeySet& expected, const std::string& what);

// --- the rig ------------------------------------------------------------------------------------

class KeyCardTest : public ::testing::Test {
protected:
    // Today in every test: 2026-12-12.
    static constexpr std::uint32_t kToday = 20261212;

    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<TestKeyCard> Blank() { return std::make_shared<TestKeyCard>(); }
    void Put(std::shared_ptr<sim::Card> card);
    void TakeOut();
    // A box handler that swaps `card` into the contact reader while the box is up.
    platform::ScriptedMessageDriver::Handler SwapTo(std::shared_ptr<sim::Card> card);
    std::vector<std::string> Boxes() const { return boxes_->Texts(); }
    void ForgetBoxes() { boxes_->Clear(); }
    platform::ScriptedMessageDriver& Script() { return *boxes_; }

    // A blank card put in the reader and issued through the engine, as the root card, or as a
    // mother card holding `info` and keys made up by the test. The boxes are forgotten after.
    std::shared_ptr<TestKeyCard> IssueRoot(std::uint32_t applicationId);
    std::shared_ptr<TestKeyCard> IssueMother(const KeyCardInfo& info);

    CardOpContext ctx;
    std::string contact;

private:
    std::shared_ptr<platform::ScriptedMessageDriver> boxes_ = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scoped_{boxes_};
    // In-process, or (NORIX_THROUGH_PCSCD) through a real pcscd of the test's own.
    std::unique_ptr<sim::ReaderRig> rig_;
};

KeyCardInfo MotherInfo(std::int8_t kind, std::uint32_t enterpriseId, std::uint32_t validFrom, std::uint32_t validTo,
                       std::uint32_t applicationId);

}  // namespace keycard_test
