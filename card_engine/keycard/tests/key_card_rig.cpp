/*
 * Builds the key-card test rig and an oracle that derives keys apart from the engine. TestKeyCard
 * wraps the simulated card so tests can count commands and answer chosen ones themselves. The
 * oracle functions turn hex text into keys and diversify whole key sets with OpenSSL two-key
 * triple DES. KeyCardTest's SetUp starts a reader rig holding the W5181 family and fixes the
 * clock, which TearDown clears. IssueRoot and IssueMother put a blank card in the contact reader,
 * run the engine's issuing calls through ctx, and then forget the recorded boxes.
 */
#include "card_engine/keycard/tests/key_card_rig.h"

#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/keycard/tests/platform_keys.h"
#include "platform/clock/clock.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace keycard_test {

// Every test card starts with the test's own copy of the transport key, parsed through
// KeyFromText.
TestKeyCard::TestKeyCard() : KeyCard(KeyFromText(kOracleTransportKey)) {}

Bytes TestKeyCard::Transmit(const Bytes& command) {
    // Counted before the fault hook is asked, so a command answered by the hook is counted too.
    ++commands;
    // A hook that returns nothing lets the command fall through to the simulated card.
    if (fault)
        if (auto reply = fault(command)) return *reply;
    return KeyCard::Transmit(command);
}

Key16 KeyFromText(const std::string& hex) {
    // A wrong length only fails the test; the loop guard stops at the text's end, so a 30-digit
    // string fills bytes 0 to 14 and leaves byte 15 zero.
    EXPECT_EQ(hex.size(), 32u) << hex;
    Key16 key{};
    for (std::size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i)
        key[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}

std::string KeyToText(const Key16& key) {
    std::string text;
    char two[3];
    for (std::uint8_t b : key) {
        // Two upper-case digits per byte give 32 characters; the 3-byte buffer holds the pair and
        // its terminator.
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

sim::crypto::Block IdText(std::uint32_t id, bool leastFirst) {
    unsigned b[4];
    // For id 300 (0x0000012C), leastFirst gives the bytes 2C 01 00 00, so the text is "2c010000";
    // otherwise it is "0000012c".
    for (int i = 0; i < 4; ++i) b[i] = (id >> (leastFirst ? 8 * i : 8 * (3 - i))) & 0xFF;
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    sim::crypto::Block block{};
    // Only the 8 characters are copied; the terminator snprintf wrote is left behind.
    std::memcpy(block.data(), text, 8);
    return block;
}

Key16 OracleDiversify(const Key16& key, const sim::crypto::Block& data) {
    std::uint8_t in[16];
    // Builds d followed by its complement, so a data byte 0x32 is paired with 0xCD.
    for (std::size_t i = 0; i < 8; ++i) {
        in[i] = data[i];
        in[8 + i] = static_cast<std::uint8_t>(~data[i]);
    }
    // The context is freed on every return path, including a failed init.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Key16 out{};
    int len = 0;
    // With padding off, the 16 input bytes give exactly 16 output bytes, and ECB encrypts each
    // 8-byte half on its own, so out is E(d) followed by E(~d).
    const bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
                    EVP_EncryptUpdate(c.get(), out.data(), &len, in, sizeof in) == 1 && len == 16;
    // A failure only marks the test failed; the key is still returned.
    EXPECT_TRUE(ok) << "OpenSSL two-key triple DES";
    return out;
}

KeySet DiversifyAll(const KeySet& keys, const sim::crypto::Block& data, bool fixedSix) {
    KeySet out{};
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        // With fixedSix, slot 6 of the result comes from the fixed application main key, not from
        // keys[6].
        const Key16 key = (fixedSix && i == 6) ? KeyFromText(kOracleAppMainKey) : keys[i];
        out[i] = OracleDiversify(key, data);
    }
    return out;
}

KeySet DefaultRootKeySet() {
    KeySet keys{};
    for (std::size_t i = 0; i < kKeyCount; ++i) keys[i] = KeyFromText(kPlatformRootKeys[i]);
    return keys;
}

void ExpectTable(const EnterpriseKeyTable& table, const KeySet& expected, const std::string& what) {
    for (std::size_t i = 0; i < kKeyCount; ++i)
        EXPECT_EQ(0, std::memcmp(table.slot[i], expected[i].data(), 16)) << what << ": slot " << i;
}

void KeyCardTest::SetUp() {
#if NORIX_THROUGH_PCSCD
    // Skips the test, with the reason WhyNoPcscd gives, when no pcscd can be used.
    if (const std::string why = sim::ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<sim::ReaderRig>(sim::ReaderRig::Mode::Pcscd);
#else
    rig_ = std::make_unique<sim::ReaderRig>(sim::ReaderRig::Mode::InProcess);
#endif
    rig_->Readers().AddFamily(sim::ReaderFamily::W5181);
    // Put and TakeOut use this contact reader name of the family added just before.
    contact = sim::NamesOf(sim::ReaderFamily::W5181).contact;
    rig_->Start();
    // The fixed time matches kToday.
    platform::SetFixedTime({2026, 12, 12, 9, 30, 0, 0});
}

// Clearing the fixed time keeps it from leaking into later tests.
void KeyCardTest::TearDown() { platform::ClearFixedTime(); }

void KeyCardTest::Put(std::shared_ptr<sim::Card> card) { rig_->Insert(contact, std::move(card)); }

void KeyCardTest::TakeOut() { rig_->Remove(contact); }

platform::ScriptedMessageDriver::Handler KeyCardTest::SwapTo(std::shared_ptr<sim::Card> card) {
    // The handler keeps the card alive and uses this, so the fixture must outlive the box script;
    // it answers the box with OK once the card is in.
    return [this, card](const platform::MessageRequest&) {
        Put(card);
        return static_cast<int>(platform::IDOK);
    };
}

std::shared_ptr<TestKeyCard> KeyCardTest::IssueRoot(std::uint32_t applicationId) {
    auto card = Blank();
    Put(card);
    RootKeyTable keys;
    DefaultRootKeys(keys);
    std::uint32_t connectValue = 0;
    EXPECT_EQ(WriteRootCard(&connectValue, ctx, keys, applicationId), 0);
    ForgetBoxes();
    return card;
}

std::shared_ptr<TestKeyCard> KeyCardTest::IssueMother(const KeyCardInfo& info) {
    auto card = Blank();
    Put(card);
    EnterpriseKeyTable keys;
    for (std::size_t i = 0; i < kKeyCount; ++i)
        for (std::size_t j = 0; j < 16; ++j) keys.slot[i][j] = static_cast<std::uint8_t>(i * 16 + j);
    std::uint32_t connectValue = 0;
    EXPECT_EQ(IssueEnterpriseMotherCard(&connectValue, info, ctx, keys), 0);
    ForgetBoxes();
    return card;
}

KeyCardInfo MotherInfo(std::int8_t kind, std::uint32_t enterpriseId, std::uint32_t validFrom, std::uint32_t validTo,
                       std::uint32_t applicationId) {
    // Fields not passed in keep KeyCardInfo's defaults.
    KeyCardInfo info;
    info.kind = kind;
    info.enterpriseId = enterpriseId;
    info.validFrom = validFrom;
    info.validTo = validTo;
    info.applicationId = applicationId;
    return info;
}

}  // namespace keycard_test
