/*
 * Implements the fixture and the key oracle. SetUp makes a temporary log root, starts the reader
 * rig (skipping when pcscd is wanted but cannot be reached), starts the simulated HSM and connects
 * the engine's north client to it. TearDown shuts these down and deletes the log directory. The
 * oracle takes the HSM simulator's default root keys, diversifies them by enterprise into user
 * mother keys, then by card number into user card keys. Tests insert a card, run IssueHsm or
 * IssueLocal, then inspect Sent and Boxes, calling Forget between steps so each check sees only
 * the latest run.
 */
#include "card_engine/cpuuser/tests/cpu_user_rig.h"

#include "card_engine/cpuuser/cpu_user_issue.h"
#include "card_engine/hsm/north_client.h"
#include "card_engine/hsm/north_settings.h"
#include "card_engine/keycard/key_card_info.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/log/log.h"
#include "sim/cpucard/key_card.h"
#include "sim/crypto/diversify.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>

namespace cpuuser_test {

namespace crypto = sim::crypto;

Key16 K(const Bytes& b) {
    Key16 k{};
    // Copies the first 16 bytes, so the input must hold at least 16; the 32 hex digits of the
    // transport key give exactly that.
    std::copy_n(b.begin(), 16, k.begin());
    return k;
}

Key16 TransportKey() { return K(H(kTransportText)); }

namespace {

// Eight lowercase hex digits of id as text bytes, in the byte order leastFirst picks: 300
// (0x0000012C) gives "2c010000" least significant first and "0000012c" otherwise.
Bytes IdText(std::uint32_t id, bool leastFirst) {
    char text[9];
    if (leastFirst) {
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x", id & 0xFF, (id >> 8) & 0xFF, (id >> 16) & 0xFF, id >> 24);
    } else {
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x", id >> 24, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF);
    }
    return Bytes(text, text + 8);
}

}  // namespace

Key16 UserMotherKey(int i, std::uint32_t enterprise) {
    // For enterprise 300 the diversifier is the 16 text bytes "2c0100000000012c".
    const Bytes d = Cat({IdText(enterprise, true), IdText(enterprise, false)});
    return crypto::DiversifyChain(sim::hsm::DefaultKeyStore().root[static_cast<std::size_t>(i)], d);
}

Key16 UserCardKey(int i, const Bytes& cardNumber, std::uint32_t enterprise) {
    return crypto::DiversifyChain(UserMotherKey(i, enterprise), cardNumber);
}

void CpuUserTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norix-cpuuser-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside pattern's own buffer, so pattern then names the directory
    // that was created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    logRoot = pattern;
    SetLogRoot(logRoot);
    if (kMode == sim::ReaderRig::Mode::Pcscd) {
        // GTEST_SKIP leaves SetUp early, so derived fixtures must check IsSkipped before touching
        // the rig.
        if (const std::string why = sim::ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
    }
    rig_ = std::make_unique<sim::ReaderRig>(kMode);
    rig_->Readers().AddFamily(sim::ReaderFamily::W5181);
    rig_->Start();

    hsm_.Start();
    HsmSettings settings = CurrentHsmSettings();
    settings.replyWaitMs = 3000;
    ASSERT_TRUE(SetHsmSettings(settings));
    cm_north_config config = cm_north_default_config();
    std::snprintf(config.primaryHost, sizeof config.primaryHost, "127.0.0.1");
    config.primaryPort = hsm_.Port();
    g_northClient = cm_north_create(&config);
    ASSERT_NE(g_northClient, nullptr);
    // Waits up to 20 seconds; if the client never connects, the failed ASSERT ends SetUp.
    ASSERT_TRUE(cm_north_wait_connected(g_northClient, 1, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
}

void CpuUserTest::TearDown() {
    cm_north_destroy();
    hsm_.Stop();
    LogCloseDaily();
    // Logging is pointed away from the temporary directory before that directory is removed.
    SetLogRoot("/");
    if (!logRoot.empty()) std::filesystem::remove_all(logRoot);
}

std::shared_ptr<TestUserCard> CpuUserTest::PutUserCard(int version, const Bytes& cardUid) {
    // Each call replaces the card in the contactless reader with a fresh one whose main key is the
    // transport key, which tests use as the sign that nothing was written.
    card = std::make_shared<TestUserCard>(kAid, TransportKey(), version, cardUid);
    rig_->Insert(kContactless, card);
    Forget();
    return card;
}

void CpuUserTest::PutUserMotherCard(std::uint32_t enterprise) {
    const auto blank = std::make_shared<sim::cpucard::KeyCard>(K(H(kTransportKeyText)));
    rig_->Insert(kContact, blank);
    EnterpriseKeyTable keys;
    // The table gets exactly the oracle's mother keys, so the engine-issued mother card carries
    // the same keys the oracle will diversify.
    for (int i = 0; i < static_cast<int>(kKeyCount); ++i) {
        const Key16 k = UserMotherKey(i, enterprise);
        std::copy(k.begin(), k.end(), keys.slot[i]);
    }
    KeyCardInfo info;
    info.kind = kUserMotherCard;
    info.enterpriseId = enterprise;
    info.validFrom = 20130101;
    info.validTo = 20991231;
    std::uint32_t connectValue = 0;
    ASSERT_EQ(IssueUserMotherCard(&connectValue, info, ctx, keys), 0);
    Forget();
}

void CpuUserTest::ExportKeys(EnterpriseKeyTable& table, const Bytes& cardNumber) {
    // Reads the mother card in the contact reader, so PutUserMotherCard must run first.
    ASSERT_EQ(ExportUserMotherKeys(ctx, table, cardNumber.data(), kEnterprise), 0);
    Forget();
}

int CpuUserTest::IssueHsm(int vendor, int mark, int kind, std::uint32_t appId, const char* aid) {
    // Cleared first so a test sees only the UID this issue reports.
    uid = 0;
    return IssueCpuUserCardHsm(kTransportText, aid, ctx, appId, vendor, mark, kind, kEnterprise, kCardNumber.data(),
                               20130601, 20230601, 0x01, "ZHANG SAN", "110101199001011234", 1, "UNIT", 0x02, &uid);
}

int CpuUserTest::IssueLocal(int vendor, int mark, int kind, const EnterpriseKeyTable& keys, const char* aid) {
    uid = 0;
    return IssueCpuUserCardLocal(kTransportText, aid, ctx, vendor, mark, kind, kCardNumber.data(), keys, 20130601,
                                 20230601, 0x01, "ZHANG SAN", "110101199001011234", 1, "UNIT", 0x02, &uid);
}

std::vector<Bytes> CpuUserTest::Sent(const char* reader) {
    std::vector<Bytes> out;
    for (const auto& e : rig_->Readers().Log(reader))
        if (e.kind == sim::ReaderEvent::Command) out.push_back(e.bytes);
    return out;
}

void CpuUserTest::Forget() {
    for (const char* r : {kContact, kContactless, kSam}) rig_->Readers().ClearLog(rig_->Readers().Find(r));
    boxes_->Clear();
}

sim::cpucard::Directory& App(sim::cpucard::UserCard& card) { return *card.Application(); }

Key16 CardKey(sim::cpucard::UserCard& card, sim::cpucard::KeyRole role, std::uint8_t number) {
    const sim::cpucard::Key* key = card.FindKey(App(card), role, number);
    // A missing key reads as all zeros, which tests compare against Key16{} to mean "not written".
    return key == nullptr ? Key16{} : key->value;
}

Bytes FileData(sim::cpucard::UserCard& card, std::uint16_t fid) {
    const sim::cpucard::ElementaryFile* file = App(card).FindFile(fid);
    return file == nullptr ? Bytes{} : file->data;
}

Bytes PublicRecord(char mark, const Bytes& cardNumber) {
    // 8 text digits, 4 bytes, the 8-byte card number, two 4-byte dates, 05 and the mark: 30 bytes.
    return Cat({Bytes{'0', '0', '2', '0', '0', '0', '0', '1'}, H("02050000"), cardNumber, H("20130601 20230601 05"),
                Bytes{static_cast<std::uint8_t>(mark)}});
}

Bytes PersonalRecord() {
    auto field = [](const std::string& text, std::size_t size) {
        Bytes b(text.begin(), text.end());
        // resize pads short text with zeros and cuts longer text to the field size.
        b.resize(size, 0x00);
        return b;
    };
    // 2 + 20 + 32 + 1 + 20 = 75 bytes.
    return Cat({H("0102"), field("ZHANG SAN", 20), field("110101199001011234", 32), H("01"), field("UNIT", 20)});
}

}  // namespace cpuuser_test
