// The issue for card vendors 2 to 6, whose cards are not simulated: a card that accepts every
// command records what the issue sends, and each command is checked against the vendor's key
// commands written out here: its header, its key record deciphered under the key that must
// protect it (with the key the oracle computes), its MAC, and the file writes with their MACs.
// Each case runs in the forms the vendor supports; both forms must send the same commands.
#include "card_engine/cpuuser/cpu_user_issue.h"
#include "card_engine/cpuuser/cpu_user_records.h"
#include "card_engine/cpuuser/tests/cpu_user_rig.h"
#include "sim/crypto/des.h"

#include <string>

namespace cpuuser_test {
namespace {

namespace crypto = sim::crypto;

// A card that accepts everything: challenges A0 A1 .., file 0015 with the given mark, files 0014
// and 0019 readable with Le FF by the card's version.
class AcceptingCard : public sim::Card {
public:
    // The version decides which of files 0014 and 0019 answer a read (see Transmit), and the mark
    // becomes the last byte of file 0015.
    AcceptingCard(int version, std::uint8_t mark) : version_(version), mark_(mark) {}
    Bytes Atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
    Bytes Uid() const override { return kCardUid; }
    // GET CHALLENGE (00 84, five bytes) returns Le bytes counting up from A0. READ BINARY (00 B0)
    // answers by the short file id in P1. Every other command gets 9000. ExpectSequence rebuilds
    // the challenge from the same A0, A1, .. pattern, so the two must stay in step.
    Bytes Transmit(const Bytes& c) override {
        if (c.size() == 5 && c[0] == 0x00 && c[1] == 0x84) {
            Bytes r;
            for (std::uint8_t i = 0; i < c[4]; ++i) r.push_back(static_cast<std::uint8_t>(0xA0 + i));
            return Cat({r, H("9000")});
        }
        if (c.size() == 5 && c[0] == 0x00 && c[1] == 0xB0) {
            // With version 0, neither 0014 nor 0019 is readable. With version 1, both are. With
            // version 2, only 0014 (P1 94) is, which is the one-file case the
            // Vendor3CardOfVersion2 case depends on.
            const bool readable = (c[2] == 0x94 && version_ != 0) || (c[2] == 0x99 && version_ == 1);
            // File 0015 always answers with 30 bytes, whatever Le asks, and carries the mark at
            // index 29. A zero mark leaves the whole record zero.
            if (c[2] == 0x95) {
                Bytes info(30, 0x00);
                info[29] = mark_;
                return Cat({info, H("9000")});
            }
            // A readable file returns Le zero bytes, so the issue sees an empty file. An
            // unreadable one returns 6A82.
            return readable ? Cat({Bytes(c[4], 0x00), H("9000")}) : H("6A82");
        }
        // Answering 9000 to everything means the issue never stops on a card error, so the
        // recording holds every command the issue meant to send.
        return H("9000");
    }

private:
    int version_;
    std::uint8_t mark_;
};

// Hsm runs IssueHsm. Local runs IssueLocal with a key table that VendorTrace::Run fills.
enum class Form { Hsm, Local };

// One expected command. Key writes and file writes follow a GET CHALLENGE of 4 bytes, the
// external authentication one of `challenge` bytes.
struct Want {
    // Plain is compared byte for byte. Each other kind must be preceded in the recording by a GET
    // CHALLENGE, whose answer feeds the check.
    enum Kind { Plain, Auth, KeyWrite, FileWrite } kind;
    std::string head;    // Plain: the whole command; else the 5 header bytes
    std::string record;  // KeyWrite: the record's leading bytes (length byte and head); FileWrite: the data
    // For Auth, this is the key that enciphers the challenge. For KeyWrite, it is the key expected
    // inside the record. For FileWrite, it is the MAC key. Plain ignores it.
    int key;             // slot of the key written or of the MAC key; kMainKey, kTransport
    // This is the GET CHALLENGE length expected before the command. Vendor 5 authenticates with 8.
    int challenge = 4;
};
// These negative values cannot collide with the slot numbers 0 and up that KeyOf passes to
// UserCardKey.
constexpr int kMainKey = -1;
constexpr int kTransport = -2;

// The key 0 is never used, because the Plain check ignores the key.
Want Plain(const std::string& command) { return {Want::Plain, command, "", 0}; }
// The head is 008200, the key id as two hex digits, then 08. That is ten characters plus the
// terminator, which fills head[11]. For example, kid 1 gives 0082000108, and ExpectSequence
// expects the 8-byte cryptogram after it.
Want Auth(int kid, int key, int challenge = 4) {
    char head[11];
    std::snprintf(head, sizeof head, "008200%02X08", kid);
    return {Want::Auth, head, "", key, challenge};
}
Want Key(const std::string& head, const std::string& record, int key) { return {Want::KeyWrite, head, record, key}; }
Want File(const std::string& head, const std::string& data, int key) { return {Want::FileWrite, head, data, key}; }
// Each byte is two hex digits, so Zeros(128) is 256 characters standing for 128 zero bytes.
std::string Zeros(int n) { return std::string(static_cast<std::size_t>(2 * n), '0'); }

// Maps the sentinels to the main and transport keys, and any other slot to the same UserCardKey
// that Run loads into the local table. This way both forms are checked against identical keys.
Key16 KeyOf(int slot) {
    if (slot == kMainKey) return kAppMainKey;
    if (slot == kTransport) return TransportKey();
    return UserCardKey(slot);
}

// Uppercase with no separators, so Plain heads in the cases must be written the same way to
// compare equal.
std::string Hex(const Bytes& b) {
    std::string s;
    char t[3];
    for (auto x : b) {
        std::snprintf(t, sizeof t, "%02X", x);
        s += t;
    }
    return s;
}

// Checks the commands sent against the wanted ones.
void ExpectSequence(const std::vector<Bytes>& sentWithUid, const std::vector<Want>& wants) {
    std::vector<Bytes> sent;
    for (const auto& c : sentWithUid)
        if (!(c.size() >= 2 && c[0] == 0x00 && c[1] == 0x12)) sent.push_back(c);
    std::size_t i = 0;
    for (std::size_t w = 0; w < wants.size(); ++w) {
        const Want& want = wants[w];
        SCOPED_TRACE("wanted command " + std::to_string(w) + ": " + want.head);
        Bytes challenge;
        if (want.kind != Want::Plain) {
            ASSERT_LT(i, sent.size());
            // The challenge length is the Le of GET CHALLENGE. For example, a challenge of 8
            // expects 0084000008.
            ASSERT_EQ(Hex(sent[i]), "00840000" + Hex({static_cast<std::uint8_t>(want.challenge)}));
            // Rebuilds the bytes AcceptingCard answered, since the cryptogram and MACs below
            // depend on them.
            for (int k = 0; k < want.challenge; ++k) challenge.push_back(static_cast<std::uint8_t>(0xA0 + k));
            ++i;
        }
        ASSERT_LT(i, sent.size()) << "the issue stopped early";
        const Bytes& c = sent[i++];
        // The key is computed for every kind, even though the Plain branch does not use it.
        const Key16 key = KeyOf(want.key);
        switch (want.kind) {
        case Want::Plain: EXPECT_EQ(Hex(c), want.head); break;
        case Want::Auth: {
            // The challenge is copied into a zeroed 8-byte block. A 4-byte challenge is therefore
            // followed by four zeros before 3DES encipherment under the wanted key.
            crypto::Block block{};
            std::copy(challenge.begin(), challenge.end(), block.begin());
            EXPECT_EQ(Hex(c), want.head + Hex(B(crypto::TripleDesEncryptBlock(key, block))));
            break;
        }
        case Want::KeyWrite: {
            // The command needs at least the header plus the 4-byte MAC before Lc can be trusted
            // below.
            ASSERT_GE(c.size(), 5u + 4u);
            EXPECT_EQ(Hex(Bytes(c.begin(), c.begin() + 5)), want.head);
            // Lc covers the enciphered record and the MAC. For 84D4010024, Lc is 0x24 = 36, so n
            // is 32 bytes of ciphertext and then 4 MAC bytes.
            ASSERT_EQ(c.size(), 5u + c[4]);
            const std::size_t n = c[4] - 4u;
            // Main key records are protected by the transport key, all others by the main key.
            const Key16 protect = want.key == kMainKey ? TransportKey() : kAppMainKey;
            const Bytes record = crypto::TripleDesDecrypt(protect, std::span(c).subspan(5, n));
            // The expected plaintext is the record head, then the 16-byte key, then 80 if there is
            // room, then zeros up to n. For example, head 15 0400010033 (6 bytes) plus the key is
            // 22 bytes. Lc 1C gives n = 24, so it becomes 22 + 80 + one zero.
            Bytes expected = Cat({H(want.record), B(key)});
            if (expected.size() < n) expected.push_back(0x80);
            expected.resize(n, 0x00);
            EXPECT_EQ(Hex(record), Hex(expected));
            // The MAC covers the header and the ciphertext. It is keyed by the protecting key and
            // the fresh challenge, and occupies the last four bytes.
            const auto mac = crypto::SecureMessagingMac(protect, challenge, std::span(c).first(5 + n));
            EXPECT_EQ(Hex(Bytes(c.end() - 4, c.end())), Hex(B(mac)));
            break;
        }
        case Want::FileWrite: {
            // File data goes in clear and only its MAC is keyed. For example, 04D6940084 has Lc
            // 0x84 = 132 = 128 data bytes + 4 MAC bytes.
            const Bytes data = H(want.record);
            ASSERT_EQ(c.size(), 5u + data.size() + 4u);
            EXPECT_EQ(Hex(Bytes(c.begin(), c.begin() + 5)), want.head);
            EXPECT_EQ(Bytes(c.begin() + 5, c.end() - 4), data);
            const auto mac = crypto::SecureMessagingMac(key, challenge, std::span(c).first(5 + data.size()));
            EXPECT_EQ(Hex(Bytes(c.end() - 4, c.end())), Hex(B(mac)));
            break;
        }
        }
    }
    EXPECT_EQ(i, sent.size()) << "commands after the last wanted one";
}

// These are computed once at static initialization, from the same record builders the issue uses.
const std::string kPublic = Hex(PublicRecord('C'));
const std::string kPersonal = Hex(PersonalRecord());

// Every run begins by selecting the application by AID and reading files 0014 and 0019 with Le FF,
// before the case-specific commands in `rest`.
std::vector<Want> Open(std::vector<Want> rest) {
    std::vector<Want> out = {Plain("00A4040010" + Hex(kAid)), Plain("00B09400FF"), Plain("00B09900FF")};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Files of a fresh card of version 1 with both applications; `keyIndexes`: file 0017 too.
std::vector<Want> FilesV1(bool keyIndexes) {
    // The public and personal files take the MAC of slot 32. Files 0014 and 0019 are each written
    // as 128 zero bytes in two writes whose heads differ only in P2 (00 and 80). File 0014 is
    // MACed with slot 32 and file 0019 with slot 33.
    std::vector<Want> out = {File("04D6950022", kPublic, 32), File("04D696004F", kPersonal, 32)};
    if (keyIndexes) out.push_back(File("04D697000A", "010101010101", 32));
    for (const char* head : {"04D6940084", "04D6948084"}) out.push_back(File(head, Zeros(128), 32));
    for (const char* head : {"04D6990084", "04D6998084"}) out.push_back(File(head, Zeros(128), 33));
    return out;
}

// `version` is passed to AcceptingCard. `forms` lists the forms the case runs in, and each of them
// must produce exactly `wants`.
struct Case {
    const char* name;
    int vendor;
    int version;
    std::vector<Form> forms;
    std::vector<Want> wants;
};

// Concatenates the parts in order, keeping each part's internal order.
std::vector<Want> Join(std::initializer_list<std::vector<Want>> parts) {
    std::vector<Want> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Built on first call and shared by all tests. In the older-card cases (version 0), neither file
// reads, so the key list ends with its own file writes under slot 33: a Plain command and two
// 64-byte writes of 0019. Vendor 5 runs only in the local form, and its main key goes in clear.
const std::vector<Case>& Cases() {
    // clang-format off
    static const std::vector<Case> cases = {
        {"Vendor2", 2, 1, {Form::Hsm, Form::Local},
         Join({Open({Auth(0, kTransport)}),
               {Key("84D4010024", "18 00010008 0F0F0F88", kMainKey), Key("84D4000024", "18 01010005 0F0F0F88", 32),
                Key("84D4000024", "18 02010005 0F0F0F88", 33), Key("84D4000024", "18 01010002 0F0F0F88", 23),
                Key("84D4000024", "18 02010002 0F0F0F88", 24), Key("84D4000024", "18 01010009 0F0F0F33", 2),
                Key("84D4000024", "18 01010001 0F000FFF", 13), Key("84D4000024", "18 01010000 0F0F0F88", 8),
                Key("84D4000024", "18 02010001 0F000FFF", 14), Key("84D4000024", "18 02010000 0F0F0F88", 9)},
               FilesV1(false)})},
        {"Vendor2OlderCard", 2, 0, {Form::Local},
         Join({Open({Auth(0, kTransport)}),
               {Key("84D4010024", "18 00010008 0F0F0F88", kMainKey), Key("84D4000024", "18 01010005 0F0F0F88", 33),
                Key("84D4000024", "18 01010002 0F0F0F88", 23), Key("84D4000024", "18 02010002 0F0F0F88", 24),
                Key("84D4000024", "18 01010009 0F0F0F33", 2), Key("84D4000024", "18 01010001 0F000FFF", 13),
                Key("84D4000024", "18 01010000 0F0F0F88", 8), Key("84D4000024", "18 02010001 0F000FFF", 14),
                Key("84D4000024", "18 02010000 0F0F0F88", 9), File("04D6950022", kPublic, 33),
                File("04D696004F", kPersonal, 33), Plain("80E002000A0019200F0F0040010000"),
                File("04D6990044", Zeros(64), 33), File("04D6990044", Zeros(64), 33)}})},
        {"Vendor3", 3, 1, {Form::Hsm, Form::Local},
         Join({Open({Auth(0, kTransport)}),
               {Key("84D400001C", "15 0400010033", kMainKey), Key("84D400001C", "15 0301010033", 32),
                Key("84D400001C", "15 0302010033", 33), Key("84D400001C", "15 3401010088", 23),
                Key("84D400001C", "15 3402010088", 24), Key("84D400001C", "15 0501010033", 2),
                Key("84D400001C", "15 3F01010033", 13), Key("84D400001C", "15 3E01010088", 8),
                Key("84D400001C", "15 3F02010033", 14), Key("84D400001C", "15 3E02010088", 9),
                Plain("00AB000000")},
               FilesV1(false)})},
        // A card with only one of files 0014 and 0019: the local form takes it as an older card.
        {"Vendor3CardOfVersion2", 3, 2, {Form::Local},
         Join({Open({Auth(0, kTransport)}),
               {Key("84D400001C", "15 0400010033", kMainKey), Key("84D400001C", "15 0300010033", 33),
                Key("84D400001C", "15 3401010088", 23), Key("84D400001C", "15 3402010088", 24),
                Key("84D400001C", "15 0501010033", 2), Key("84D400001C", "15 3F01010033", 13),
                Key("84D400001C", "15 3E01010088", 8), Key("84D400001C", "15 3F02010033", 14),
                Key("84D400001C", "15 3E02010088", 9), Plain("00AB000000"), File("04D6950022", kPublic, 33),
                File("04D696004F", kPersonal, 33), File("04D6990044", Zeros(64), 33),
                File("04D6990044", Zeros(64), 33)}})},
        {"Vendor4", 4, 1, {Form::Hsm, Form::Local},
         Join({Open({Auth(0, kTransport)}),
               {Key("84D439001C", "10", kMainKey), Key("84D401011C", "15 F6F0F03300", 32),
                Key("84D401021C", "15 F6F0F03300", 33), Key("84D401011C", "15 25F0F00100", 23),
                Key("84D401021C", "15 25F0F00100", 24), Key("84D401011C", "15 39F0F0330F", 2),
                Key("84D401011C", "15 26F0F00100", 13), Key("84D401011C", "15 27F0F00100", 8),
                Key("84D401021C", "15 26F0F00100", 14), Key("84D401021C", "15 27F0F00100", 9)},
               FilesV1(false)})},
        {"Vendor4OlderCard", 4, 0, {Form::Hsm, Form::Local},
         Join({Open({Auth(1, kTransport)}),
               {Key("84D439011C", "10", kMainKey), Key("84D436011C", "10", 33), Key("84D425001C", "10", 23),
                Key("84D401021C", "15 25F0F00100", 24), Key("84D401021C", "15 39F0F0330F", 2),
                Key("84D426011C", "10", 13), Key("84D427011C", "10", 8), Key("84D426021C", "10", 14),
                Key("84D427021C", "10", 9), File("04D6950022", kPublic, 33), File("04D696004F", kPersonal, 33),
                Plain("80E082000A010040190019" "05F0F021"), File("04D6990044", Zeros(64), 33),
                File("04D6990044", Zeros(64), 33)}})},
        {"Vendor5", 5, 1, {Form::Local},
         Join({Open({Auth(0, kTransport, 8)}),
               {Plain("80D4390010" + Hex(B(kAppMainKey))), Key("84D401011C", "15 F6F0AAFF33", 32),
                Key("84D401021C", "15 F6F0AAFF33", 33), Key("84D401011C", "15 F4F0AA0100", 23),
                Key("84D401021C", "15 F4F0AA0100", 24), Key("84D401011C", "15 F9F0AA0133", 2),
                Key("84D401011C", "15 FFF0AA0100", 13), Key("84D401011C", "15 FEF0AA0100", 8),
                Key("84D401021C", "15 FFF0AA0100", 14), Key("84D401021C", "15 FEF0AA0100", 9)},
               FilesV1(true)})},
        // The head of vendor 6 begins with the record's own length byte.
        {"Vendor6", 6, 1, {Form::Hsm, Form::Local},
         Join({Open({Auth(0, kTransport)}),
               {Key("84D439001C", "1401003300", kMainKey), Key("84D436011C", "1401003300", 32),
                Key("84D436021C", "1401003300", 33), Key("84D408011C", "1401003300", 23),
                Key("84D408021C", "1401003300", 24), Key("84D439011C", "1401003300", 2),
                Key("84D407011C", "1401003300", 13), Key("84D406011C", "1401003300", 8),
                Key("84D407021C", "1401003300", 14), Key("84D406021C", "1401003300", 9)},
               FilesV1(true)})},
        // Vendors 5 and 6 get both maintenance keys also on older cards: the first is key 33.
        {"Vendor6OlderCard", 6, 0, {Form::Hsm},
         Join({Open({Auth(0, kTransport)}),
               {Key("84D439001C", "1401003300", kMainKey), Key("84D436011C", "1401003300", 33),
                Key("84D436021C", "1401003300", 32), Key("84D408011C", "1401003300", 23),
                Key("84D408021C", "1401003300", 24), Key("84D439011C", "1401003300", 2),
                Key("84D407011C", "1401003300", 13), Key("84D406011C", "1401003300", 8),
                Key("84D407021C", "1401003300", 14), Key("84D406021C", "1401003300", 9),
                File("04D6950022", kPublic, 33), File("04D696004F", kPersonal, 33),
                File("04D697000A", "010101010101", 33), File("04D6990044", Zeros(64), 33),
                File("04D6990044", Zeros(64), 33)}})},
    };
    // clang-format on
    return cases;
}

// Each test first inserts a card with Put and then runs one form with Run.
class VendorTrace : public CpuUserTest {
protected:
    // The card is inserted on the contactless reader. It is replaced on every call, so each run
    // sees the version and mark of its own case.
    void Put(int version, std::uint8_t mark = 0) {
        Rig().Insert(kContactless, std::make_shared<AcceptingCard>(version, mark));
        Forget();
    }
    // In the local form, every slot below kKeyCount is filled with UserCardKey(slot), the same
    // keys KeyOf returns. This is why the oracle's MACs and cryptograms match in both forms.
    int Run(Form form, int vendor, int mark = 0, int kind = kKindBoth) {
        if (form == Form::Hsm) return IssueHsm(vendor, mark, kind);
        EnterpriseKeyTable table;
        for (int i = 0; i < static_cast<int>(kKeyCount); ++i) {
            const Key16 k = UserCardKey(i);
            std::copy(k.begin(), k.end(), table.slot[i]);
        }
        return IssueLocal(vendor, mark, kind, table);
    }
};

// Running every form of a case against the same wants shows that the HSM and local forms send
// identical commands. Any message boxes are printed when the return code is not 0.
TEST_F(VendorTrace, EachVendorSendsItsCommandsInBothForms) {
    for (const Case& c : Cases()) {
        for (Form form : c.forms) {
            SCOPED_TRACE(std::string(c.name) + (form == Form::Hsm ? " HSM form" : " local form"));
            Put(c.version);
            EXPECT_EQ(Run(form, c.vendor), 0) << ::testing::PrintToString(Boxes());
            ExpectSequence(Sent(), c.wants);
            EXPECT_EQ(uid, 0x44332211u);
        }
    }
}

// In the HSM form, vendor 5 returns 31 once it has selected, read and authenticated, and it sends
// no key write.
TEST_F(VendorTrace, Vendor5IsRefusedInTheHsmFormAfterAuthentication) {
    Put(1);
    EXPECT_EQ(Run(Form::Hsm, 5), 31);
    ExpectSequence(Sent(), Open({Auth(0, kTransport, 8)}));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"目前发卡程序不支持该厂商的用户卡!"});

    // On a card that already holds the ID application the wallet keys are refused instead.
    Put(1, 'A');
    // Only the return code is checked here, not the commands sent.
    EXPECT_EQ(Run(Form::Hsm, 5, 'A', kKindWallet), 71);
}

// On a card marked 'A', adding the wallet authenticates with key id 1 under slot 2. Only slots 13,
// 8, 14 and 9 are written, then the files with the slot 32 and 33 MACs.
TEST_F(VendorTrace, Vendor3AddsAnApplicationWithTheExternalAuthenticationKey) {
    for (Form form : {Form::Hsm, Form::Local}) {
        SCOPED_TRACE(form == Form::Hsm ? "HSM form" : "local form");
        Put(1, 'A');
        EXPECT_EQ(Run(form, 3, 'A', kKindWallet), 0) << ::testing::PrintToString(Boxes());
        ExpectSequence(
            Sent(),
            Join({Open({Auth(1, 2)}),
                  {Key("84D400001C", "15 3F01010033", 13), Key("84D400001C", "15 3E01010088", 8),
                   Key("84D400001C", "15 3F02010033", 14), Key("84D400001C", "15 3E02010088", 9), Plain("00AB000000")},
                  Join({{File("04D6950022", kPublic, 32), File("04D696004F", kPersonal, 32)},
                        {File("04D6940084", Zeros(128), 32), File("04D6948084", Zeros(128), 32),
                         File("04D6990084", Zeros(128), 33), File("04D6998084", Zeros(128), 33)}})}));
    }
}

// Kept as the cards in the field were issued: a vendor-3 card that holds only the wallet is opened
// with the external-authentication key too, which only the ID application brings; a real card
// of that vendor then refuses the authentication (code 4).
TEST_F(VendorTrace, Vendor3AddsTheIdApplicationToAWalletCardWithTheExternalAuthenticationKey) {
    // With the wallet already present (mark 'B'), only the slot 2 key, 00AB000000 and the public
    // and personal files follow the authentication.
    Put(1, 'B');
    EXPECT_EQ(Run(Form::Local, 3, 'B', kKindId), 0);
    ExpectSequence(Sent(), Join({Open({Auth(1, 2)}),
                                 {Key("84D400001C", "15 0501010033", 2), Plain("00AB000000"),
                                  File("04D6950022", kPublic, 32), File("04D696004F", kPersonal, 32)}}));
}

// On the version 2 card, vendor 3's HSM form returns 3 after opening, and sends nothing after the
// two reads.
TEST_F(VendorTrace, CardOfVersion2StopsTheHsmFormOfVendor3) {
    Put(2);
    EXPECT_EQ(Run(Form::Hsm, 3), 3);
    ExpectSequence(Sent(), Open({}));
}

}  // namespace
}  // namespace cpuuser_test
