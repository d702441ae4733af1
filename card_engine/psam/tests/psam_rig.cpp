/*
 * Sets up the PSAM tests: a simulated PSAM whose commands can be answered with a chosen fault, a
 * key oracle built from diversification chains and OpenSSL, and a fixture that joins the simulated
 * readers, a fixed clock, a temporary log folder and a simulated HSM with a connected client.
 * SetUp has to run before any card helper. The issue and wash helpers put cards into the contact
 * reader and queue scripted box answers that swap the PSAM in when the engine asks for it.
 * TearDown destroys the client before it stops the server.
 */
#include "card_engine/psam/tests/psam_rig.h"

#include "card_engine/hsm/north_client.h"
#include "card_engine/hsm/north_settings.h"
#include "card_engine/keycard/key_card_issue.h"
#include "card_engine/keycard/tests/platform_keys.h"
#include "card_engine/log/log.h"
#include "card_engine/psam/psam_issue.h"
#include "platform/clock/clock.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace psam_test {

using namespace keycard_test;

// The simulated PSAM is made with the key-card tests' transport key, which is read from its text
// form.
TestPsam::TestPsam() : Psam(KeyFromText(kOracleTransportKey)) {}

Bytes TestPsam::Transmit(const Bytes& command) {
    // The count goes up before the fault hook runs, so refused commands are counted as well.
    ++commands;
    if (fault)
        if (auto reply = fault(command)) return *reply;
    return Psam::Transmit(command);
}

std::optional<Key16> TestPsam::MfKey(std::uint8_t type) {
    for (const auto& k : Mf().keys)
        if (k.type == type) return k.value;
    return std::nullopt;
}

std::optional<Key16> TestPsam::AppKey(std::uint8_t type, std::uint8_t version) {
    sim::cpucard::Directory* df = Df03();
    if (df == nullptr) return std::nullopt;
    for (const auto& k : df->keys)
        if (k.type == type && (type == 0x00 || k.index == version)) return k.value;
    return std::nullopt;
}

std::function<std::optional<Bytes>(const Bytes&)> RefuseNth(const Bytes& head, int n, Bytes sw) {
    // The counter is held in a shared_ptr, so every copy of the returned function counts against
    // the same number.
    auto seen = std::make_shared<int>(0);
    return [head, n, sw, seen](const Bytes& c) -> std::optional<Bytes> {
        // Short-circuiting means only matching commands raise the count. With n=2, the first match
        // passes, the second gets sw, and the third passes again because seen is then 3.
        if (c.size() >= head.size() && std::equal(head.begin(), head.end(), c.begin()) && ++*seen == n) return sw;
        return std::nullopt;
    };
}

KeySet EnterpriseKeys(std::uint32_t enterpriseId) {
    return DiversifyAll(DefaultRootKeySet(), IdText(enterpriseId, true), false);
}

KeySet ExportedKeys(std::uint32_t enterpriseId) {
    // Works like HsmKeys: both start from the enterprise keys with the same id text, and they
    // differ only in the fixedSix flag.
    return DiversifyAll(EnterpriseKeys(enterpriseId), IdText(enterpriseId, false), /*fixedSix=*/true);
}

KeySet HsmKeys(std::uint32_t enterpriseId) {
    return DiversifyAll(EnterpriseKeys(enterpriseId), IdText(enterpriseId, false), /*fixedSix=*/false);
}

sim::crypto::Block OracleEncrypt(const Key16& key, const sim::crypto::Block& block) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    sim::crypto::Block out{};
    int len = 0;
    // ECB without padding or IV, given a 16-byte key, encrypts exactly one 8-byte block.
    const bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c.get(), 0) == 1 &&
                    EVP_EncryptUpdate(c.get(), out.data(), &len, block.data(), 8) == 1 && len == 8;
    // A failure marks the test as failed and returns the all-zero block.
    EXPECT_TRUE(ok) << "OpenSSL two-key triple DES";
    return out;
}

void PsamTest::SetUp() {
#if NORIX_THROUGH_PCSCD
    // When pcscd is unavailable, the test is skipped with the reason instead of failing.
    if (const std::string why = sim::ReaderRig::WhyNoPcscd(); !why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<sim::ReaderRig>(sim::ReaderRig::Mode::Pcscd);
#else
    rig_ = std::make_unique<sim::ReaderRig>(sim::ReaderRig::Mode::InProcess);
#endif
    // The family must be chosen before this point, because the reader names come from it.
    rig_->Readers().AddFamily(family);
    const sim::FamilyNames names = sim::NamesOf(family);
    contact = names.contact;
    contactless = names.contactless;
    sam = names.sam;
    rig_->Start();
    // A fixed clock keeps dated log lines and records repeatable.
    platform::SetFixedTime({2026, 12, 12, 9, 30, 0, 0});
    // The e-purse operations write daily log lines: into a folder of the test's own.
    std::string folder = (std::filesystem::temp_directory_path() / "norix-psam-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the string's own buffer, so folder then holds the created
    // path.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    logRoot_ = folder;
    SetLogRoot(logRoot_);
    // Cleared so that no value from the environment reaches the tests; TearDown clears it again.
    unsetenv("NORIX_M1_KEY_CONSTANT");
    StartHsm();
}

void PsamTest::TearDown() {
    cm_north_destroy();
    if (hsm_) hsm_->Stop();
    platform::ClearFixedTime();
    unsetenv("NORIX_M1_KEY_CONSTANT");
    if (!logRoot_.empty()) {
        LogCloseDaily();
        // The log root is pointed away from the folder before the folder is removed.
        SetLogRoot("/");
        std::filesystem::remove_all(logRoot_);
    }
}

void PsamTest::StartHsm(sim::hsm::KeyStore keys) {
    // Any earlier client and server are torn down in the same order TearDown uses.
    cm_north_destroy();
    if (hsm_) hsm_->Stop();
    hsm_ = std::make_unique<sim::hsm::HsmSimServer>(std::move(keys));
    hsm_->Start();
    HsmSettings settings = CurrentHsmSettings();
    settings.replyWaitMs = 2000;
    ASSERT_TRUE(SetHsmSettings(settings));
    cm_north_config config = cm_north_default_config();
    // snprintf keeps the copy within the field and terminates it.
    std::snprintf(config.primaryHost, sizeof config.primaryHost, "%s", "127.0.0.1");
    config.primaryPort = hsm_->Port();
    g_northClient = cm_north_create(&config);
    ASSERT_NE(g_northClient, nullptr);
    // Waits up to 20 s for the connection. A failed ASSERT returns only from StartHsm.
    ASSERT_TRUE(cm_north_wait_connected(g_northClient, 1, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
}

void PsamTest::Put(const std::string& reader, std::shared_ptr<sim::Card> card) {
    rig_->Insert(reader, std::move(card));
}

void PsamTest::TakeOut(const std::string& reader) { rig_->Remove(reader); }

platform::ScriptedMessageDriver::Handler PsamTest::SwapTo(std::shared_ptr<sim::Card> card, std::string reader) {
    // The default reader is resolved when SwapTo is called, not when the handler runs.
    if (reader.empty()) reader = contact;
    // The handler can run at any later box; each time it inserts the card and answers IDOK.
    return [this, card, reader](const platform::MessageRequest&) {
        Put(reader, card);
        return static_cast<int>(platform::IDOK);
    };
}

std::vector<Bytes> PsamTest::Sent(const std::string& reader) {
    std::vector<Bytes> out;
    for (const auto& e : rig_->Readers().Log(reader))
        if (e.kind == sim::ReaderEvent::Command) out.push_back(e.bytes);
    return out;
}

void PsamTest::ForgetCommands() {
    // Clearing the logs of all three readers means Sent returns only later commands.
    for (const std::string& reader : {contact, contactless, sam})
        rig_->Readers().ClearLog(rig_->Readers().Find(reader));
}

namespace {

void FillTable(EnterpriseKeyTable& table, const KeySet& keys) {
    for (std::size_t i = 0; i < kKeyCount; ++i) std::copy(keys[i].begin(), keys[i].end(), table.slot[i]);
}

}  // namespace

std::shared_ptr<TestKeyCard> PsamTest::MotherCard(std::uint32_t enterpriseId) {
    auto card = std::make_shared<TestKeyCard>();
    Put(contact, card);
    EnterpriseKeyTable table;
    FillTable(table, EnterpriseKeys(enterpriseId));
    EXPECT_EQ(IssueEnterpriseMotherCard(nullptr, MotherInfo(kEnterpriseMotherCard, enterpriseId, 20200101, 20301231, 7),
                                        ctx, table),
              0);
    // The boxes shown during issuing are forgotten, so a test sees only its own.
    ForgetBoxes();
    return card;
}

std::shared_ptr<TestKeyCard> PsamTest::UserMotherCard(std::uint32_t enterpriseId) {
    auto card = std::make_shared<TestKeyCard>();
    Put(contact, card);
    EnterpriseKeyTable table;
    FillTable(table, ExportedKeys(enterpriseId));
    EXPECT_EQ(
        IssueUserMotherCard(nullptr, MotherInfo(kUserMotherCard, enterpriseId, 20200101, 20301231, 7), ctx, table), 0);
    ForgetBoxes();
    return card;
}

int PsamTest::IssueByKeyCard(std::shared_ptr<sim::Card> mother, std::shared_ptr<TestPsam> psam,
                             std::uint32_t enterpriseId, std::uint32_t terminalId) {
    Put(contact, std::move(mother));
    EnterpriseKeyTable table;
    KeyCardInfo info;
    if (const int exported = ExportEnterpriseKeys(ctx, info, table, enterpriseId); exported != 0) {
        ADD_FAILURE() << "export " << exported;
        // The failure is recorded and 99 is returned without running the issue.
        return 99;
    }
    // The box the issue shows is answered by swapping the PSAM into the contact reader.
    Script().Then(SwapTo(std::move(psam)));
    connectValue = 0;
    return IssuePsamKeyCard(&connectValue, terminalId, ctx, table);
}

int PsamTest::IssueByHsm(std::shared_ptr<TestPsam> psam, std::uint32_t enterpriseId, std::uint32_t terminalId) {
    Put(contact, std::move(psam));
    connectValue = 0;
    return IssuePsamHsm(terminalId, ctx, enterpriseId, &connectValue);
}

int PsamTest::WashByKeyCard(std::shared_ptr<sim::Card> mother, std::shared_ptr<TestPsam> psam,
                            std::uint32_t enterpriseId) {
    Put(contact, std::move(mother));
    char key[36] = {};
    // The first box is answered OK because the mother card is already in the reader.
    Script().ThenAnswer(platform::IDOK);  // "insert the mother card": it is there
    if (const int verified = VerifyPsamParent(ctx, enterpriseId, key); verified != 0) return verified;
    Script().Then(SwapTo(std::move(psam)));
    connectValue = 0;
    const int washed = WashWatchdataPsam(ctx, key, &connectValue);
    // After the wash, all 36 bytes of the key buffer must be zero.
    EXPECT_EQ(std::string(key, sizeof key), std::string(sizeof key, '\0')) << "the MF key text is wiped";
    return washed;
}

int PsamTest::WashByHsm(std::shared_ptr<TestPsam> psam, std::uint32_t enterpriseId) {
    Put(contact, std::move(psam));
    connectValue = 0;
    return WashPsamHsm(ctx, &connectValue, enterpriseId);
}

}  // namespace psam_test
