// Test support for the PSAM and M1-key operations: the simulated readers (the contact reader
// where PSAMs are issued and washed and key cards are read, the SAM reader where a PSAM serves,
// the contactless reader for the user card), the simulated HSM interface server with a client
// connected to it, message boxes answered by script (able to swap cards while they are up), and
// the key oracle of the key-card tests, which computes every key independently of the engine and
// of the simulators.
#pragma once

#include "card_engine/keycard/key_card_info.h"
#include "card_engine/keycard/key_tables.h"
#include "card_engine/keycard/tests/key_card_rig.h"
#include "card_engine/reader/card_op_context.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/cpucard/psam.h"
#include "sim/hsm/hsm_sim_server.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace psam_test {

using keycard_test::KeySet;
using keycard_test::TestKeyCard;
using sim::Bytes;
using sim::crypto::Key16;

// A simulated PSAM that can answer chosen commands with a fault instead of carrying them out.
class TestPsam : public sim::cpucard::Psam {
public:
    TestPsam();
    Bytes Transmit(const Bytes& command) override;

    std::function<std::optional<Bytes>(const Bytes&)> fault;
    std::atomic<int> commands{0};

    // Stored keys: the MF's by type, DF03's by type and version; nothing when absent.
    std::optional<Key16> MfKey(std::uint8_t type);
    std::optional<Key16> AppKey(std::uint8_t type, std::uint8_t version);
    sim::cpucard::Directory* Df03() { return Mf().FindChild(0xDF03); }
};

// Refuses the n-th command (counted from 1) that starts with `head`, with status `sw`.
std::function<std::optional<Bytes>(const Bytes&)> RefuseNth(const Bytes& head, int n, Bytes sw = {0x69, 0x85});

// --- the oracle ---------------------------------------------------------------------------------

// Enterprise keys: the root keys diversified by the id text, least significant byte first.
KeySet EnterpriseKeys(std::uint32_t enterpriseId);
// The keys an enterprise mother card exports (key 6 of the mother card is the fixed application
// main key): the user mother card's and the key-card PSAM's.
KeySet ExportedKeys(std::uint32_t enterpriseId);
// HSM key i under FormatDiversifier of the id: the same chain, without the fixed key 6.
KeySet HsmKeys(std::uint32_t enterpriseId);
// Two-key triple DES of one block (OpenSSL).
sim::crypto::Block OracleEncrypt(const Key16& key, const sim::crypto::Block& block);

// --- the rig ------------------------------------------------------------------------------------

class PsamTest : public ::testing::Test {
public:  // table rows act on the fixture
    void SetUp() override;
    void TearDown() override;

    // The simulated HSM with these keys, and the process's client connected to it (replacing
    // any earlier one).
    void StartHsm(sim::hsm::KeyStore keys = sim::hsm::DefaultKeyStore());
    sim::hsm::HsmSimServer& Hsm() { return *hsm_; }

    std::shared_ptr<TestPsam> BlankPsam() { return std::make_shared<TestPsam>(); }
    void Put(const std::string& reader, std::shared_ptr<sim::Card> card);
    void TakeOut(const std::string& reader);
    // A box handler that puts `card` into `reader` while the box is up.
    platform::ScriptedMessageDriver::Handler SwapTo(std::shared_ptr<sim::Card> card, std::string reader = {});
    std::vector<std::string> Boxes() const { return boxes_->Texts(); }
    void ForgetBoxes() { boxes_->Clear(); }
    platform::ScriptedMessageDriver& Script() { return *boxes_; }
    // Commands the reader passed on since the last ForgetCommands, in order.
    std::vector<Bytes> Sent(const std::string& reader);
    void ForgetCommands();

    // A key card issued through the engine with the oracle's keys for the enterprise: an
    // enterprise mother card (its enterprise keys) or a user mother card (the exported keys). It
    // is left in the contact reader; the boxes are forgotten.
    std::shared_ptr<TestKeyCard> MotherCard(std::uint32_t enterpriseId);
    std::shared_ptr<TestKeyCard> UserMotherCard(std::uint32_t enterpriseId);

    // The two issue forms as a workflow runs them. By key card: `mother` goes into the contact
    // reader, its keys are exported, and `psam` replaces it when the box asks. By HSM: `psam` goes
    // into the contact reader. The issue's result; the boxes are left for the test.
    int IssueByKeyCard(std::shared_ptr<sim::Card> mother, std::shared_ptr<TestPsam> psam, std::uint32_t enterpriseId,
                       std::uint32_t terminalId);
    int IssueByHsm(std::shared_ptr<TestPsam> psam, std::uint32_t enterpriseId, std::uint32_t terminalId);
    // The two wash forms. By key card: `mother` in the contact reader for VerifyPsamParent, then
    // `psam` in its place when asked. The wash's result (or VerifyPsamParent's when it fails).
    int WashByKeyCard(std::shared_ptr<sim::Card> mother, std::shared_ptr<TestPsam> psam, std::uint32_t enterpriseId);
    int WashByHsm(std::shared_ptr<TestPsam> psam, std::uint32_t enterpriseId);

    CardOpContext ctx;
    // The reader family of the rig; a fixture may choose another before SetUp.
    sim::ReaderFamily family = sim::ReaderFamily::W5181;
    std::string contact, contactless, sam;
    std::uint32_t connectValue = 0;

private:
    std::shared_ptr<platform::ScriptedMessageDriver> boxes_ = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scoped_{boxes_};
    std::unique_ptr<sim::ReaderRig> rig_;
    std::unique_ptr<sim::hsm::HsmSimServer> hsm_;
    std::string logRoot_;
};

}  // namespace psam_test
