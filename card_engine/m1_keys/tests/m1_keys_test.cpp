// The sector keys of an M1 card from the three key sources: a user mother card issued with the
// enterprise's keys, a PSAM issued through the engine, and the simulated HSM. The three agree
// with one another and with keys computed apart from the engine; a failure leaves the caller no
// key. The agreement of the three sources is checked once more through a real pcscd
// (NORIX_THROUGH_PCSCD); the failures in-process only.
#include "card_engine/m1_keys/m1_keys.h"
#include "card_engine/hsm/hsm_commands.h"
#include "card_engine/psam/tests/psam_rig.h"
#include "card_engine/keycard/tests/platform_keys.h"
#include "sim/card/test_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace psam_test {
namespace {

using keycard_test::OracleDiversify;
using sim::test_bytes::H;

// The user mother card and the PSAM are issued for this enterprise; the "another enterprise" row
// asks for 301 so that the card's record does not match.
constexpr std::uint32_t kEnterprise = 300;
// Card data as the engine expects it: the 4-byte UID written twice.
constexpr std::uint8_t kCardData[8] = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44};
// The slots that modes 0 and 2 fill; mode 1 fills only 34 and 35, and the failure checks use this
// list for every source.
constexpr int kM1Slots[] = {0, 1, 4, 5, 34, 35};

// Copies exactly 8 bytes, so the pointer must reach 8 readable bytes (an 8-character constant text
// or kCardData).
sim::crypto::Block Block8(const std::uint8_t* bytes) {
    sim::crypto::Block b{};
    std::memcpy(b.data(), bytes, 8);
    return b;
}

// n = 6 compares only the Mifare key part of a slot, n = 16 the whole slot.
Bytes Slot(const EnterpriseKeyTable& t, int slot, std::size_t n = 16) { return Bytes(t.slot[slot], t.slot[slot] + n); }

// Sets every byte of every slot; 0xA5 marks bytes that a derivation must leave alone, so a zero or
// a key byte shows where it wrote.
void Fill(EnterpriseKeyTable& t, std::uint8_t value) { std::memset(t.slot, value, sizeof t.slot); }

class M1Keys : public PsamTest {
public:
    // Each test starts with a PSAM issued through the HSM for enterprise 300 in the SAM reader and
    // a user mother card for it; boxes and sent commands are then forgotten so checks see only the
    // derivation's own.
    void SetUp() override {
        PsamTest::SetUp();
        if (IsSkipped()) return;
        auto psam = BlankPsam();
        ASSERT_EQ(IssueByHsm(psam, kEnterprise, 0x01020304), 0);
        Put(sam, psam);
        userMother = UserMotherCard(kEnterprise);
        ForgetBoxes();
        ForgetCommands();
    }

    // Mode 2's input: the enterprise id text and the card data.
    void HsmInput(std::uint8_t out[24]) {
        // The id text takes bytes 0 to 15 and the card data bytes 16 to 23, the 24-byte layout
        // HsmGenerateM1KeySet expects.
        FormatDiversifier(out, kEnterprise);
        std::memcpy(out + 16, kCardData, 8);
    }

    // What the slots must hold with this constant, from the exported keys of the enterprise.
    void ExpectOracle(const EnterpriseKeyTable& t, const char* constantText, bool withConstantSlots) {
        // Slots 0, 1, 4 and 5 expect the whole diversified key. Slots 34 and 35 expect the
        // constant enciphered under the card-diversified key k in bytes 0 to 7 and k's own bytes 8
        // to 15, because sealing overwrites only the first 8 bytes. Mode 1 is checked on its first
        // 6 bytes only.
        const KeySet keys = ExportedKeys(kEnterprise);
        const sim::crypto::Block constant = Block8(reinterpret_cast<const std::uint8_t*>(constantText));
        for (int slot : {0, 1, 4, 5}) {
            // Leaves the loop at once, so the PSAM table's slots 0, 1, 4 and 5 are not compared.
            if (!withConstantSlots) break;
            const Key16 k = OracleDiversify(keys[slot], constant);
            EXPECT_EQ(Slot(t, slot), Bytes(k.begin(), k.end())) << "slot " << slot;
        }
        for (int slot : {34, 35}) {
            const Key16 k = OracleDiversify(keys[slot], Block8(kCardData));
            const auto sealed = OracleEncrypt(k, constant);
            EXPECT_EQ(Slot(t, slot, 6), Bytes(sealed.begin(), sealed.begin() + 6)) << "slot " << slot;
            if (withConstantSlots) {
                Bytes whole(sealed.begin(), sealed.end());
                whole.insert(whole.end(), k.begin() + 8, k.end());
                EXPECT_EQ(Slot(t, slot), whole) << "slot " << slot;
            }
        }
    }

    std::shared_ptr<TestKeyCard> userMother;
};

TEST_F(M1Keys, TheThreeSourcesGiveTheSameSectorKeys) {
    for (const char* constant : {kDefaultM1KeyConstant, "QwErTyUi"}) {
        SCOPED_TRACE(constant);
        // Compares pointers: the first pass runs with the default constant, and the second sets
        // the variable to a different 8-character value.
        if (constant != kDefaultM1KeyConstant) setenv(kM1KeyConstantVariable, constant, 1);
        EnterpriseKeyTable byMother, byMotherAnyEnterprise, byPsam, byHsm;
        ASSERT_EQ(DeriveM1KeysByMotherCard(kEnterprise, ctx, byMother, kCardData), 0);
        ASSERT_EQ(DeriveM1KeysByMotherCard(0, ctx, byMotherAnyEnterprise, kCardData), 0);
        // Only the PSAM table is prefilled, to show below which bytes mode 1 writes; the other
        // tables must keep zeros outside the six slots.
        Fill(byPsam, 0xA5);
        ASSERT_EQ(DeriveM1KeysByPsam(ctx, kCardData, byPsam), 0);
        std::uint8_t input[24];
        HsmInput(input);
        ASSERT_EQ(HsmGenerateM1KeySet(byHsm, input), 0);
        // No source shows a message when it succeeds.
        EXPECT_TRUE(Boxes().empty());

        for (int slot : {34, 35}) {
            EXPECT_EQ(Slot(byPsam, slot, 6), Slot(byMother, slot, 6)) << "slot " << slot;
            EXPECT_EQ(Slot(byHsm, slot, 6), Slot(byMother, slot, 6)) << "slot " << slot;
        }
        for (int slot : {0, 1, 4, 5}) EXPECT_EQ(Slot(byHsm, slot), Slot(byMother, slot)) << "slot " << slot;
        ExpectOracle(byMother, constant, true);
        ExpectOracle(byHsm, constant, true);
        ExpectOracle(byPsam, constant, false);
        // With enterprise 0 the record check is skipped, but the same user mother card gives a
        // byte-for-byte identical table.
        EXPECT_EQ(std::memcmp(byMother.slot, byMotherAnyEnterprise.slot, sizeof byMother.slot), 0);

        // Mode 1 writes the first 6 bytes of slots 34 and 35 and nothing else.
        for (int slot = 0; slot < static_cast<int>(kKeyCount); ++slot) {
            // Expected bytes are built from the actual slot with every byte from `from` on forced
            // to 0xA5. For slot 34 that keeps 6 written bytes and requires 10 bytes of 0xA5; for
            // slot 2 all 16 bytes must be 0xA5.
            const std::size_t from = slot == 34 || slot == 35 ? 6 : 0;
            EXPECT_EQ(Slot(byPsam, slot),
                      [&] {
                          Bytes b = Slot(byPsam, slot);
                          std::fill(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), 0xA5);
                          return b;
                      }())
                << "slot " << slot;
        }
        // The other slots are not touched in modes 0 and 2 either.
        for (int slot = 0; slot < static_cast<int>(kKeyCount); ++slot) {
            if (slot == 0 || slot == 1 || slot == 4 || slot == 5 || slot == 34 || slot == 35) continue;
            EXPECT_EQ(Slot(byMother, slot), Bytes(16, 0)) << "slot " << slot;
            EXPECT_EQ(Slot(byHsm, slot), Bytes(16, 0)) << "slot " << slot;
        }
    }
}

#if !NORIX_THROUGH_PCSCD

// Without an enterprise id the card's record is not read: any key card whose application opens
// gives keys, an enterprise mother card its own (which are not the user mother card's).
TEST_F(M1Keys, EnterpriseZeroTakesAnyKeyCard) {
    // An enterprise mother card, not a user mother card, is in the contact reader; enterprise 0
    // skips the type check that otherwise refuses it with code 2.
    MotherCard(kEnterprise);
    EnterpriseKeyTable t;
    ASSERT_EQ(DeriveM1KeysByMotherCard(0, ctx, t, kCardData), 0);
    // The expected key comes from EnterpriseKeys, the enterprise mother card's own keys, not from
    // ExportedKeys as in ExpectOracle.
    const Key16 expected = OracleDiversify(EnterpriseKeys(kEnterprise)[4],
                                           Block8(reinterpret_cast<const std::uint8_t*>(kDefaultM1KeyConstant)));
    EXPECT_EQ(Slot(t, 4), Bytes(expected.begin(), expected.end()));
    EXPECT_TRUE(Boxes().empty());
}

// A constant that is not 8 printable ASCII characters: every source refuses with a message
// before it asks a card or the HSM, and the table holds no key.
TEST_F(M1Keys, AnUnusableConstantSettingIsRefusedBeforeAnythingIsAsked) {
    // Seven characters, nine characters, a tab (below 0x21) and eight bytes all above 0x7F each
    // fail the 8-printable-character check.
    for (const char* bad : {"SEVEN77", "NINE99999", "TAB\tTAB!", "\xC4\xCF\xB1\xB1\xB5\xA5\xCE\xBB"}) {
        SCOPED_TRACE(bad);
        setenv(kM1KeyConstantVariable, bad, 1);
        ForgetBoxes();
        ForgetCommands();
        const std::size_t requests = Hsm().RequestCount();
        EnterpriseKeyTable t;
        Fill(t, 0xA5);
        std::uint8_t input[24];
        HsmInput(input);
        EXPECT_EQ(DeriveM1KeysByMotherCard(kEnterprise, ctx, t, kCardData), kM1ConstantUnusable);
        EXPECT_EQ(DeriveM1KeysByPsam(ctx, kCardData, t), kM1ConstantUnusable);
        EXPECT_EQ(HsmGenerateM1KeySet(t, input), kM1ConstantUnusable);
        // One box per source, from the constant check.
        EXPECT_EQ(Boxes().size(), 3u);
        EXPECT_TRUE(Sent(contact).empty());
        EXPECT_TRUE(Sent(sam).empty());
        EXPECT_EQ(Hsm().RequestCount(), requests);
        // Mode 0 runs first and zeroes all six slots, so every slot is zero afterwards.
        for (int slot : kM1Slots) EXPECT_EQ(Slot(t, slot), Bytes(16, 0)) << "slot " << slot;
    }
    std::uint8_t constant[8];
    std::string error;
    setenv(kM1KeyConstantVariable, "", 1);
    EXPECT_TRUE(M1KeyConstant(constant, error)) << "empty means the default";
    EXPECT_EQ(std::memcmp(constant, kDefaultM1KeyConstant, 8), 0);
}

// Each failure: its code and its messages, and none of the slots the source fills holds a key
// afterwards, whatever the table held before.
TEST_F(M1Keys, Failures) {
    const std::string noUserMother1 = "无法检测到NORIX平台企业用户母卡，请确定卡已插好！";
    const std::string noUserMother2 = "无法检测到NORIX平台企业用户母卡，操作失败！";
    enum Source { Mother, Psam, HsmSource };
    struct Row {
        const char* what;
        std::function<void(M1Keys&)> setUp;
        Source source;
        std::uint32_t enterprise;
        int code;
        std::vector<std::string> boxes;
    };
    // The user mother card refuses the first DIVERSIFY for slot `index`; the code is -(index + 3),
    // so slot 1 gives -4 and slot 34 gives -37.
    const auto refuseDiversify = [](std::uint8_t index) {
        return [index](M1Keys& t) { t.userMother->fault = RefuseNth(Bytes{0x80, 0xF6, 0x80, index}, 1); };
    };
    // clang-format off
    const Row rows[] = {
        {"no user mother card", [](M1Keys& t) { t.TakeOut(t.contact); }, Mother, kEnterprise, -1,
         {noUserMother1, noUserMother2}},
        {"another enterprise", nullptr, Mother, 301, 1, {"NORIX平台企业用户母卡校验失败！"}},
        {"not a user mother card", [](M1Keys& t) { t.MotherCard(kEnterprise); }, Mother, kEnterprise, 2,
         {"NORIX平台企业用户母卡校验失败（密钥卡类型错误）！"}},
        {"DIVERSIFY refused at slot 1", refuseDiversify(1), Mother, kEnterprise, -4,
         {"[生成M1卡密钥]处理出错,错误码:69 85"}},
        {"DIVERSIFY refused at slot 34", refuseDiversify(34), Mother, kEnterprise, -37,
         {"[生成M1卡密钥]处理出错,错误码:69 85"}},
        {"no PSAM", [](M1Keys& t) { t.TakeOut(t.sam); }, Psam, 0, 1, {"无法检测到PSAM卡，请确定卡已插好！"}},
        {"DF03 missing",
         [](M1Keys& t) {
             auto p = t.BlankPsam();
             // Without DF03 the PSAM's application directory cannot be selected, so
             // DeriveM1KeysByPsam returns -12 before any DES INIT.
             std::erase_if(p->Mf().children, [](const auto& d) { return d->fid == 0xDF03; });
             t.Put(t.sam, p);
         },
         Psam, 0, -12, {"[选择PSAM卡应用目录]处理出错,错误码:6a 82"}},
        {"DES INIT refused",
         [](M1Keys& t) {
             auto p = t.BlankPsam();
             // Key 27/11 is used first, for slot 35, so the first computation fails.
             p->fault = RefuseNth(H("801A2711"), 1);
             t.Put(t.sam, p);
         },
         Psam, 0, -1, {"使用维护密钥加密BIN文件失败，INIT_DES失败!"}},
        {"DES INIT refused for slot 34",
         [](M1Keys& t) {
             auto p = t.BlankPsam();
             // Refuses the second computation (27/01, slot 34); a 27/11 key is added so that the
             // slot 35 computation succeeds first and the check below shows that its 6 written
             // bytes are still wiped.
             p->fault = RefuseNth(H("801A2701"), 1);
             p->Df03()->PutKey({0x27, 0x11, {}, keycard_test::KeyFromText(keycard_test::kOracleAppMainKey)});
             t.Put(t.sam, p);
         },
         Psam, 0, -1, {"使用维护密钥加密BIN文件失败，INIT_DES失败!"}},
        {"HSM status not success", [](M1Keys& t) { t.Hsm().SetFaults({.errorCode = 0x10}); }, HsmSource, 0, -2,
         {"[生成M1卡发卡指令]加密机加密指令失败,加密机返回的错误代码是:10."}},
        {"HSM reply unusable", [](M1Keys& t) { t.Hsm().SetFaults({.replyLength = 12}); }, HsmSource, 0, -5,
         {"[生成M1卡发卡指令]通信失败(接收加密机接口服务器数据失败)！"}},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh fixture for each row, so one row's faults or removed cards do not reach the
        // next.
        TearDown();
        SetUp();
        if (row.setUp) row.setUp(*this);
        ForgetBoxes();
        EnterpriseKeyTable t;
        Fill(t, 0xA5);
        int result = 0;
        if (row.source == Mother) {
            result = DeriveM1KeysByMotherCard(row.enterprise, ctx, t, kCardData);
        } else if (row.source == Psam) {
            result = DeriveM1KeysByPsam(ctx, kCardData, t);
        } else {
            std::uint8_t input[24];
            HsmInput(input);
            result = HsmGenerateM1KeySet(t, input);
        }
        EXPECT_EQ(result, row.code);
        EXPECT_EQ(Boxes(), row.boxes);
        for (int slot : kM1Slots) {
            // A failing source zeroes all 16 bytes of each slot it fills; in mode 1 slots 0, 1, 4
            // and 5 keep their 0xA5.
            const bool filledBySource = row.source != Psam || slot >= 34;
            EXPECT_EQ(Slot(t, slot), filledBySource ? Bytes(16, 0) : Bytes(16, 0xA5)) << "slot " << slot;
        }
        // Slot 2 is in no source's list, so it keeps 0xA5 whichever source fails.
        EXPECT_EQ(Slot(t, 2), Bytes(16, 0xA5)) << "a slot no source fills";
    }
}

TEST(TripleDesEncryptBlock, TheOutputMayBeTheKeyOrTheInput) {
    const Key16 key = keycard_test::KeyFromText("0123456789ABCDEFFEDCBA9876543210");
    const sim::crypto::Block block = {'N', 'O', 'R', 'I', 'X', 'M', 'F', 'K'};
    const sim::crypto::Block expected = OracleEncrypt(key, block);

    // First with a separate output, then with the output on the key's first 8 bytes, then on the
    // input.
    std::uint8_t out[8];
    EXPECT_EQ(TripleDesEncryptBlock(block.data(), key.data(), out), 0);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(expected.begin(), expected.end()));

    std::uint8_t k[16];
    std::memcpy(k, key.data(), 16);
    // Works because the key schedule is built before any output byte is written; the key's last 8
    // bytes must stay unchanged.
    TripleDesEncryptBlock(block.data(), k, k);
    EXPECT_EQ(Bytes(k, k + 8), Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(Bytes(k + 8, k + 16), Bytes(key.begin() + 8, key.end()));

    std::uint8_t inOut[8];
    std::memcpy(inOut, block.data(), 8);
    TripleDesEncryptBlock(inOut, key.data(), inOut);
    EXPECT_EQ(Bytes(inOut, inOut + 8), Bytes(expected.begin(), expected.end()));
}

#endif  // !NORIX_THROUGH_PCSCD

}  // namespace
}  // namespace psam_test
