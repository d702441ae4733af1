// Test support for the CPU user card operations: the simulated readers (in-process, or through
// a real pcscd with NORIX_THROUGH_PCSCD), a simulated HSM interface server with the engine's
// client connected to it, message boxes recorded by script, and the key oracle that computes a
// user card's keys from the platform root keys with the simulators' diversification (OpenSSL),
// never with the engine's code.
#pragma once

#include "card_engine/keycard/key_tables.h"
#include "card_engine/reader/card_op_context.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/card/test_bytes.h"
#include "sim/cpucard/user_card.h"
#include "sim/crypto/des.h"
#include "sim/hsm/hsm_sim_server.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cpuuser_test {

using sim::Bytes;
using sim::crypto::Key16;
using sim::test_bytes::B;
using sim::test_bytes::Cat;
using sim::test_bytes::H;

#if NORIX_THROUGH_PCSCD
constexpr sim::ReaderRig::Mode kMode = sim::ReaderRig::Mode::Pcscd;
#else
constexpr sim::ReaderRig::Mode kMode = sim::ReaderRig::Mode::InProcess;
#endif

inline const char* const kContact = "Watchdata W5181 Contact Reader";
inline const char* const kContactless = "Watchdata W5181 Contactless Reader";
inline const char* const kSam = "Watchdata W5181 SAM Reader";

// The platform directory with transport key A, as the issue workflow pairs them.
inline const char* const kAidText = "D1560000401020300000001100000000";
inline const Bytes kAid = H("D1560000401020300000001100000000");
inline const char* const kTransportText = "6E09A3F57C21D8B46E09A3F57C21D8B4";
// The fixed application main key of every user card, written out here on its own.
inline const Key16 kAppMainKey = {0x9B, 0x27, 0xE0, 0x5C, 0xD3, 0x18, 0xA4, 0xF6,
                                  0x7E, 0x0B, 0x95, 0x2C, 0x1D, 0xA8, 0x3F, 0x60};

constexpr std::uint32_t kEnterprise = 300;
// Application id 20130001: card number "8600020" "20130001" and the Luhn digit 4.
constexpr std::uint32_t kAppId = 20130001;
inline const Bytes kCardNumber = H("8600020201300014");
inline const Bytes kCardUid = H("11223344");  // as it comes off the air: the UID 0x44332211

Key16 K(const Bytes& b);
Key16 TransportKey();

// --- the oracle ---------------------------------------------------------------------------------
// The user mother card's key i of an enterprise: root key i diversified by the enterprise id's
// text least significant byte first, then most significant byte first.
Key16 UserMotherKey(int i, std::uint32_t enterprise = kEnterprise);
// A user card's key i: the user mother card's key diversified by the card number.
Key16 UserCardKey(int i, const Bytes& cardNumber = kCardNumber, std::uint32_t enterprise = kEnterprise);

// --- the rig ------------------------------------------------------------------------------------
// A simulated user card that can answer chosen commands with a fault instead of carrying them out.
class TestUserCard : public sim::cpucard::UserCard {
public:
    using UserCard::UserCard;
    Bytes Transmit(const Bytes& command) override {
        if (fault) {
            if (auto reply = fault(command)) return *reply;
        }
        return UserCard::Transmit(command);
    }
    std::function<std::optional<Bytes>(const Bytes&)> fault;
};

class CpuUserTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A vendor's card (version 0, 1 or 2) with its application, put into the contactless reader.
    std::shared_ptr<TestUserCard> PutUserCard(int version, const Bytes& uid = kCardUid);
    // A user mother card of `enterprise`, issued by the engine from the oracle's keys, put into
    // the contact reader.
    void PutUserMotherCard(std::uint32_t enterprise = kEnterprise);
    // The user mother card's keys diversified by the card number (ExportUserMotherKeys).
    void ExportKeys(EnterpriseKeyTable& table, const Bytes& cardNumber = kCardNumber);

    // The issue in either form with the fixture's data: vendor, mark, kind; other values as given.
    int IssueHsm(int vendor, int mark, int kind, std::uint32_t appId = kAppId, const char* aid = kAidText);
    int IssueLocal(int vendor, int mark, int kind, const EnterpriseKeyTable& keys, const char* aid = kAidText);

    // The commands the reader passed on since the last Forget(), in order.
    std::vector<Bytes> Sent(const char* reader = kContactless);
    std::vector<std::string> Boxes() const { return boxes_->Texts(); }
    void Forget();
    platform::ScriptedMessageDriver& Script() { return *boxes_; }
    sim::ReaderRig& Rig() { return *rig_; }
    sim::hsm::HsmSimServer& Hsm() { return hsm_; }

    CardOpContext ctx;
    std::uint32_t uid = 0;
    std::shared_ptr<TestUserCard> card;
    std::string logRoot;

private:
    std::shared_ptr<platform::ScriptedMessageDriver> boxes_ = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scoped_{boxes_};
    std::unique_ptr<sim::ReaderRig> rig_;
    sim::hsm::HsmSimServer hsm_;
};

// The application directory of a simulated user card and one of its keys by role and number.
sim::cpucard::Directory& App(sim::cpucard::UserCard& card);
Key16 CardKey(sim::cpucard::UserCard& card, sim::cpucard::KeyRole role, std::uint8_t number = 0);
Bytes FileData(sim::cpucard::UserCard& card, std::uint16_t fid);

// The 30-byte public information record as the test expects it.
Bytes PublicRecord(char mark, const Bytes& cardNumber = kCardNumber);
// The fixture's personal record (class 01, sub-class 02, "ZHANG SAN", "110101199001011234", 1, "UNIT").
Bytes PersonalRecord();

}  // namespace cpuuser_test
