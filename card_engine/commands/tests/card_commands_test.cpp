// The card command methods of CPCSC through the simulated readers: every method's exact bytes,
// accepted and refused statuses, result and recorded SW1 SW2 against a scripted card.
#include "card_engine/reader/cpcsc.h"
#include "platform/msgbox/scripted_driver.h"
#include "card_engine/commands/tests/command_test_bytes.h"
#include "sim/crypto/des.h"
#include "sim/readers/reader_rig.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace {

using sim::Bytes;
using namespace command_test;
namespace crypto = sim::crypto;

// Reader names of the W5181 family added in SetUp; the scripted card sits in the contact one.
const char* const kContact = "Watchdata W5181 Contact Reader";
const char* const kContactless = "Watchdata W5181 Contactless Reader";

// A card that answers from a script and keeps what it was sent.
class ScriptedCard : public sim::Card {
public:
    Bytes Atr() const override { return {0x3B, 0x80, 0x80, 0x01, 0x01}; }
    // Each command is logged before it is answered, and replies are served in script order.
    Bytes Transmit(const Bytes& command) override {
        sent.push_back(command);
        // Once the script runs out the card answers 6D 00, so an extra command is refused and
        // still shows up in sent, failing the row's sent check.
        if (replies.empty()) return {0x6D, 0x00};
        Bytes r = replies.front();
        replies.pop_front();
        return r;
    }
    std::deque<Bytes> replies;
    std::vector<Bytes> sent;
};

// kKey is the key being written and the MAC key of the secured updates, and kProtect the key that
// enciphers and MACs secured key writes.
const Bytes kKey = H("0123456789ABCDEF FEDCBA9876543210");
const Bytes kProtect = H("3FA9D20B7E816C54 A0E39B2D71C84F96");
// Every scripted GET CHALLENGE returns these 4 bytes, so the expected MACs below are computed over
// them.
const Bytes kChallenge = H("11223344");
const Bytes kName = H("4E4F52495843415244444631323334FF");

// The secured WRITE KEY as a terminal must send it after the challenge 11 22 33 44.
Bytes SecuredWrite(const std::string& header, const Bytes& record) {
    // Builds the expected secured write apart from CPCSC: header, Lc = record size + 4, the record
    // enciphered under kProtect, then the MAC over all of that with kChallenge. A 24-byte record
    // gives Lc 1C and 33 bytes in all.
    const Bytes cmd =
        Cat({H(header), {static_cast<std::uint8_t>(record.size() + 4)}, crypto::TripleDesEncrypt(K(kProtect), record)});
    return Cat({cmd, B(crypto::SecureMessagingMac(K(kProtect), kChallenge, cmd))});
}

// As SecuredWrite, but the data go in clear and the MAC is under kKey; 3 data bytes give Lc 07 and
// 12 bytes.
Bytes SecuredUpdate(const std::string& header, const Bytes& data) {
    const Bytes cmd = Cat({H(header), {static_cast<std::uint8_t>(data.size() + 4)}, data});
    return Cat({cmd, B(crypto::SecureMessagingMac(K(kKey), kChallenge, cmd))});
}

// The key record is head, the 16 key bytes, 80, then zeros up to size: a 4-byte head gives 21
// bytes and three zeros to reach 24.
Bytes Record(const Bytes& head, std::size_t size = 24) {
    Bytes r = Cat({head, kKey, {0x80}});
    r.resize(size, 0x00);
    return r;
}

class CardCommands : public ::testing::Test {
protected:
    // The W5181 family must be added before the rig starts, and the card inserted before the
    // connection is built.
    void SetUp() override {
        rig.Readers().AddFamily(sim::ReaderFamily::W5181);
        rig.Start();
        rig.Insert(kContact, card);
        // Built once the rig's PC/SC provider is in force.
        connection = std::make_unique<CPCSC>();
        // Every row runs on this one connection, so the test stops here unless Connect returns the
        // value that means a card is held.
        ASSERT_EQ(connection->Connect(kSlotContact), 0xFFFFFFFFu);
    }
    sim::ReaderRig rig{sim::ReaderRig::Mode::InProcess};
    // Shared, so the test can script replies and read the sent log while the rig holds the card.
    std::shared_ptr<ScriptedCard> card = std::make_shared<ScriptedCard>();
    std::unique_ptr<CPCSC> connection;
};

// One scripted case: replies are queued in order and sent must equal the card's log exactly, so a
// command sent that the row does not list, or listed but not sent, fails it.
struct Row {
    std::string name;
    std::function<int(CPCSC&, Bytes& out)> call;  // bool methods give 1 (true) or 0 (false)
    std::vector<Bytes> replies;
    std::vector<Bytes> sent;
    int result;
    Bytes sw;                       // SW1 SW2 afterwards; EE EE: left as it was
    std::optional<Bytes> out = {};  // the output, where checked
};

// All rows share one connection; the loop below resets the card script, the log and Sw1 Sw2 before
// each one.
TEST_F(CardCommands, EveryMethodByItsStatusRules) {
    CPCSC& pc = *connection;
    // 156 bytes, the size of the information record.
    const Bytes info(156, 0x5A);
    // 23 bytes, which the ReadRecord calls ask for with Le 17.
    const Bytes rec23 = H("0001 000000 000003E8 02 001122334455 20130601 123045");
    const Bytes d8 = H("0100000000000001");
    const Bytes key16 = H("00112233445566778899AABBCCDDEEFF");
    // 28 bytes, matching the Lc 1C of INIT SAM FOR PURCHASE.
    const Bytes data28 = H("11223344 0000 000001F4 06 20130601 123045 01 00 8600020123456789");
    // 16 bytes, the reply length INITIALIZE FOR LOAD requires.
    const Bytes load16 = H("00002710 0001 0100 A1A2A3A4 B1B2B3B4");
    const Bytes term = H("001122334455");
    const Bytes dt = H("20130601123045");
    // GET CHALLENGE with Le 4, the first command of every secured write and update row.
    const Bytes chal = H("0084000004");
    const Bytes chalOk = Cat({kChallenge, H("9000")});
    // The loop sets Sw1 Sw2 to EE EE before each row, so expecting this pair checks that the
    // method recorded no status.
    const Bytes untouched = H("EEEE");
    // The EXTERNAL AUTHENTICATE for kid 01: the 4-byte challenge padded with four zeros and
    // enciphered under kKey.
    const Bytes ea = Cat({H("0082000108"), crypto::TripleDesEncrypt(K(kKey), H("1122334400000000"))});

    // sw2 is seeded EE and handed back in out, so the rows check that it was written, refusals
    // included.
    auto select = [](std::uint16_t fid) {
        return [fid](CPCSC& c, Bytes& out) {
            std::uint8_t sw2 = 0xEE;
            const bool ok = c.SelectFile(fid, &sw2);
            out = {sw2};
            return ok ? 1 : 0;
        };
    };
    // The WriteKey rows give the bytes it must send: a challenge, then header 84 D4 00 00 and a
    // record headed 13 0F 03 80.
    auto writeKey = [&](CPCSC& c, Bytes&) { return c.WriteKey(0x0F, 0x03, 0x80, In<16>(kKey), In<16>(kProtect)); };
    auto updateMac = [&](CPCSC& c, Bytes&) { return c.UpdateBinaryMac(H("0A0B0C"), 0x15, 0x02, In<16>(kKey)); };
    // Rows built on this expect -4 for 90 00 with data, since only 61xx is accepted. The recorded
    // status stays 61 10 when GET RESPONSE comes back 90 00 but short, and becomes the GET
    // RESPONSE status when that is refused.
    auto diversify = [&](CPCSC& c, Bytes& out) { return c.DiversifyKey(0x03, In<8>(d8), Out<16>(out)); };
    // out is prefilled with CC and length seeded 99, then cut to length; a failed read leaves
    // length 0, so those rows expect an empty out.
    auto readRecord = [](CPCSC& c, Bytes& out) {
        out.assign(23, 0xCC);
        std::size_t length = 99;
        const bool ok = c.ReadRecord(0, 0x17, out, &length);
        out.resize(std::min<std::size_t>(length, out.size()));
        return ok ? 1 : 0;
    };
    // Rows built on this check that a reply one byte short of 16 is -4 even with 90 00.
    auto initForLoad = [&](CPCSC& c, Bytes& out) {
        return c.InitForLoad(In<4>(H("000003E8")), In<6>(term), Out<16>(out));
    };
    // Its rows expect 0 after 61 04 even when the receipt is refused or one byte short, while 93
    // 02 is -4.
    auto creditForLoad = [&](CPCSC& c, Bytes&) { return c.CreditForLoad(In<7>(dt), In<4>(H("A1B2C3D4"))); };
    // Its rows expect 0 with eight zero bytes when the receipt is lost or short, direct or
    // fetched.
    auto debit = [&](CPCSC& c, Bytes& out) {
        return c.DebitForPurchase(In<4>(H("34120050")), In<7>(dt), In<4>(H("A1B2C3D4")), Out<8>(out));
    };
    // Header, Lc 0B, 01, amount 000003E8, terminal, then Le 10.
    const Bytes initLoadCmd = Cat({H("805000020B01 000003E8"), term, H("10")});
    const Bytes creditCmd = Cat({H("805200000B"), dt, H("A1B2C3D4 04")});
    // Header with P1 01, Lc 0F, serial, date and time, MAC1, then Le 08.
    const Bytes debitCmd = Cat({H("805401000F 34120050"), dt, H("A1B2C3D4 08")});
    const Bytes samCryptIn = H("0102030405060708");

    // clang-format off
    const std::vector<Row> rows = {
        // --- ISO/IEC 7816-4 ---
        {"SelectFile 90 00", select(0x0015), {H("9000")}, {H("00A40000020015")}, 1, H("9000"), H("00")},
        {"SelectFile 6A 82", select(0x0015), {H("6A82")}, {H("00A40000020015")}, 0, H("6A82")},
        {"SelectFile 61 1C gives SW2", select(0xDF03), {H("611C")}, {H("00A4000002DF03")}, 1, H("611C"), H("1C")},
        {"SelectFile 90 01", select(0x3F00), {H("9001")}, {H("00A40000023F00")}, 1, H("9001"), H("01")},
        {"SelectDfName", [&](CPCSC& c, Bytes&) { return c.SelectDfName(In<16>(kName)) ? 1 : 0; }, {H("6112")},
         {Cat({H("00A4040010"), kName})}, 1, H("6112")},
        {"SelectDfName 6A 82", [&](CPCSC& c, Bytes&) { return c.SelectDfName(In<16>(kName)) ? 1 : 0; }, {H("6A82")},
         {Cat({H("00A4040010"), kName})}, 0, H("6A82")},
        {"ReadBinarySfi", [](CPCSC& c, Bytes& out) { out.assign(6, 0); return c.ReadBinarySfi(0x16, 6, out) ? 1 : 0; },
         {H("000001020304 9000")}, {H("00B0960006")}, 1, untouched, H("000001020304")},
        {"ReadBinarySfi answered short: a failed read", [](CPCSC& c, Bytes& out) { out.assign(6, 0); return c.ReadBinarySfi(0x16, 6, out) ? 1 : 0; },
         {H("0001 9000")}, {H("00B0960006")}, 0, untouched},
        {"ReadBinarySfi answered one byte short", [](CPCSC& c, Bytes& out) { out.assign(6, 0); return c.ReadBinarySfi(0x16, 6, out) ? 1 : 0; },
         {H("0000010203 9000")}, {H("00B0960006")}, 0, untouched},
        {"ReadBinarySfi probe takes a short reply and says its length",
         [](CPCSC& c, Bytes& out) { out.assign(8, 0); std::size_t n = 99; const bool ok = c.ReadBinarySfi(0x14, 0xFF, out, &n); out.resize(n); return ok ? 1 : 0; },
         {H("0A0B 9000")}, {H("00B09400FF")}, 1, untouched, H("0A0B")},
        {"ReadBinarySfi refused, not recorded", [](CPCSC& c, Bytes& out) { out.assign(6, 0); return c.ReadBinarySfi(0x16, 6, out) ? 1 : 0; },
         {H("6A82")}, {H("00B0960006")}, 0, untouched},
        {"ReadInfoFile", [](CPCSC& c, Bytes& out) { return c.ReadInfoFile(Out<156>(out)) ? 1 : 0; }, {Cat({info, H("9000")})},
         {H("00B000009C")}, 1, untouched, info},
        {"ReadInfoFile reply too short for the record", [](CPCSC& c, Bytes& out) { return c.ReadInfoFile(Out<156>(out)) ? 1 : 0; },
         {H("0102 9000")}, {H("00B000009C")}, 0, untouched},
        {"ReadInfoFile answered one byte short of the record", [](CPCSC& c, Bytes& out) { return c.ReadInfoFile(Out<156>(out)) ? 1 : 0; },
         {Cat({Bytes(155, 0x5A), H("9000")})}, {H("00B000009C")}, 0, untouched},
        {"WriteInfoFile", [&](CPCSC& c, Bytes&) { return c.WriteInfoFile(In<156>(info)); }, {H("9000")},
         {Cat({H("00D600009C"), info})}, 0, H("9000")},
        {"WriteInfoFile 69 82", [&](CPCSC& c, Bytes&) { return c.WriteInfoFile(In<156>(info)); }, {H("6982")},
         {Cat({H("00D600009C"), info})}, -4, H("6982")},
        {"ReadRecord index 0 is record 1", readRecord, {Cat({rec23, H("9000")})}, {H("00B201C417")}, 1, H("9000"), rec23},
        {"ReadRecord after 61 17", readRecord, {H("6117"), Cat({rec23, H("9000")})}, {H("00B201C417"), H("00C0000017")}, 1,
         H("6117"), rec23},
        {"ReadRecord 6A 83", readRecord, {H("6A83")}, {H("00B201C417")}, 0, H("6A83"), Bytes{}},
        {"ReadRecord whose GET RESPONSE fails", readRecord, {H("6117"), H("6F00")}, {H("00B201C417"), H("00C0000017")}, 0,
         H("6F00"), Bytes{}},
        {"ReadRecord whose GET RESPONSE brings one byte less than announced", readRecord,
         {H("6117"), Cat({Bytes(rec23.begin(), rec23.end() - 1), H("9000")})}, {H("00B201C417"), H("00C0000017")}, 0,
         H("6117"), Bytes{}},
        {"GetResponse", [](CPCSC& c, Bytes& out) { out.assign(8, 0); return c.GetResponse(8, out) ? 1 : 0; },
         {H("0102030405060708 9000")}, {H("00C0000008")}, 1, untouched, H("0102030405060708")},
        {"GetResponse refused", [](CPCSC& c, Bytes& out) { out.assign(8, 0); return c.GetResponse(8, out) ? 1 : 0; },
         {H("6985")}, {H("00C0000008")}, 0, untouched},
        {"GetChallenge", [](CPCSC& c, Bytes& out) { out.assign(4, 0); return c.GetChallenge(4, out) ? 1 : 0; }, {chalOk},
         {chal}, 1, H("9000"), kChallenge},
        {"GetChallenge refused", [](CPCSC& c, Bytes& out) { out.assign(4, 0); return c.GetChallenge(4, out) ? 1 : 0; },
         {H("6D00")}, {chal}, 0, H("6D00")},
        {"GetChallenge longer than 8 is not asked for",
         [](CPCSC& c, Bytes& out) { out.assign(16, 0); return c.GetChallenge(9, out) ? 1 : 0; }, {}, {}, 0, untouched},
        {"GetChallenge answered short", [](CPCSC& c, Bytes& out) { out.assign(4, 0); return c.GetChallenge(4, out) ? 1 : 0; },
         {H("1122 9000")}, {chal}, 0, H("9000")},
        {"GetChallenge answered one byte short", [](CPCSC& c, Bytes& out) { out.assign(4, 0); return c.GetChallenge(4, out) ? 1 : 0; },
         {H("112233 9000")}, {chal}, 0, H("9000")},
        {"ExternalAuthenticate", [&](CPCSC& c, Bytes&) { return c.ExternalAuthenticate(0x01, 4, In<16>(kKey)); },
         {chalOk, H("9000")}, {chal, ea}, 0, H("9000")},
        {"ExternalAuthenticate 63 00", [&](CPCSC& c, Bytes&) { return c.ExternalAuthenticate(0x01, 4, In<16>(kKey)); },
         {chalOk, H("6300")}, {chal, ea}, -4, H("6300")},
        {"ExternalAuthenticate, challenge refused",
         [&](CPCSC& c, Bytes&) { return c.ExternalAuthenticate(0x01, 4, In<16>(kKey)); }, {H("6985")}, {chal}, -2, H("6985")},
        {"ExternalAuthenticate, challenge of 9", [&](CPCSC& c, Bytes&) { return c.ExternalAuthenticate(0x01, 9, In<16>(kKey)); },
         {}, {}, -2, untouched},
        {"UpdateBinaryMac with 3 bytes: Lc 07, 12 bytes", updateMac, {chalOk, H("9000")},
         {chal, SecuredUpdate("04D69502", H("0A0B0C"))}, 0, H("9000")},
        {"UpdateBinaryMac 69 88", updateMac, {chalOk, H("6988")}, {chal, SecuredUpdate("04D69502", H("0A0B0C"))}, -4, H("6988")},
        {"UpdateBinaryMac, challenge refused", updateMac, {H("6D00")}, {chal}, -2, H("6D00")},
        {"UpdateBinaryMac of 252 bytes is not sent",
         [&](CPCSC& c, Bytes&) { return c.UpdateBinaryMac(Bytes(252, 0), 0x15, 0, In<16>(kKey)); }, {}, {}, -4, untouched},
        {"UpdateBinaryMacLong with 4 bytes", [&](CPCSC& c, Bytes&) { return c.UpdateBinaryMacLong(H("00000102"), In<16>(kKey)); },
         {chalOk, H("9000")}, {chal, SecuredUpdate("04D60000", H("00000102"))}, 0, H("9000")},
        {"DeleteFile", [](CPCSC& c, Bytes&) { return c.DeleteFile(0xDF03); }, {H("9000")}, {H("00E4000002DF03")}, 0, H("9000")},
        {"DeleteFile 6A 82", [](CPCSC& c, Bytes&) { return c.DeleteFile(0xDF03); }, {H("6A82")}, {H("00E4000002DF03")}, -4,
         H("6A82")},
        // --- vendor file creation ---
        {"CreateDF", [&](CPCSC& c, Bytes&) { return c.CreateDF(0xDF02, 0x067E, In<16>(kName)); }, {H("9000")},
         {Cat({H("80E0DF0218 38 067E EFEFFFFFFF"), kName})}, 0, H("9000")},
        {"CreateDF 6A 89", [&](CPCSC& c, Bytes&) { return c.CreateDF(0xDF02, 0x067E, In<16>(kName)); }, {H("6A89")},
         {Cat({H("80E0DF0218 38 067E EFEFFFFFFF"), kName})}, -4, H("6A89")},
        {"CreateKeyFile", [](CPCSC& c, Bytes&) { return c.CreateKeyFile(0x047E); }, {H("9000")}, {H("80E00000073F047E95F0FFFF")},
         0, H("9000")},
        {"CreateInfoFile", [](CPCSC& c, Bytes&) { return c.CreateInfoFile(0x0015); }, {H("9000")},
         {H("80E00015072800B4F1F1FFFF")}, 0, H("9000")},
        {"CreateFileA8", [](CPCSC& c, Bytes&) { return c.CreateFileA8(0x0019, 0x00, 0x14); }, {H("9000")},
         {H("80E0001907A80014F0F0FFFF")}, 0, H("9000")},
        {"CreateFile02", [](CPCSC& c, Bytes&) { return c.CreateFile02(0x0019, In<8>(H("200F0F0040010000"))); }, {H("9000")},
         {H("80E002000A0019200F0F0040010000")}, 0, H("9000")},
        {"CreateFile82", [](CPCSC& c, Bytes&) { return c.CreateFile82(0x0040, In<4>(H("05F0F021"))); }, {H("9000")},
         {H("80E082000A01004019001905F0F021")}, 0, H("9000")},
        {"EraseDF", [](CPCSC& c, Bytes&) { return c.EraseDF(); }, {H("9000")}, {H("800E000000")}, 0, H("9000")},
        {"EraseDF 69 82", [](CPCSC& c, Bytes&) { return c.EraseDF(); }, {H("6982")}, {H("800E000000")}, -4, H("6982")},
        // --- key writing ---
        {"WriteKey: 24-byte record", writeKey, {chalOk, H("9000")},
         {chal, SecuredWrite("84D40000", Record(H("130F0380")))}, 0, H("9000")},
        {"WriteKey 69 88", writeKey, {chalOk, H("6988")}, {chal, SecuredWrite("84D40000", Record(H("130F0380")))}, -4, H("6988")},
        {"WriteKey, challenge refused: nothing else sent", writeKey, {H("6985")}, {chal}, -2, H("6985")},
        {"WriteKeyF0F0",
         [&](CPCSC& c, Bytes&) { return c.WriteKeyF0F0(0x02, 0xF6, 0xFF, 0x33, In<16>(kKey), In<16>(kProtect)); },
         {chalOk, H("9000")}, {chal, SecuredWrite("84D40102", Record(H("15F6F0F0FF33")))}, 0, H("9000")},
        {"WriteKeyF0F0Ext",
         [&](CPCSC& c, Bytes&) { return c.WriteKeyF0F0Ext(0x01, 0xF6, 0xF0, 0x33, In<16>(kKey), In<16>(kProtect)); },
         {chalOk, H("9000")}, {chal, SecuredWrite("84D40101", Record(H("15F6F0F0F033")))}, 0, H("9000")},
        {"WriteKeyP1P2", [&](CPCSC& c, Bytes&) { return c.WriteKeyP1P2(In<5>(H("0400010033")), In<16>(kKey), In<16>(kProtect)); },
         {chalOk, H("9000")}, {chal, SecuredWrite("84D40000", Record(H("150400010033")))}, 0, H("9000")},
        {"WriteKeyP1P2Ext",
         [&](CPCSC& c, Bytes&) { return c.WriteKeyP1P2Ext(0x39, 0x00, In<5>(H("1401003300")), In<16>(kKey), In<16>(kProtect)); },
         {chalOk, H("9000")}, {chal, SecuredWrite("84D43900", Record(H("1401003300")))}, 0, H("9000")},
        {"WriteKeyP1P2Alt",
         [&](CPCSC& c, Bytes&) {
             return c.WriteKeyP1P2Alt(In<4>(H("84D40102")), In<6>(H("15F6F0AAFF33")), In<16>(kKey), In<16>(kProtect));
         },
         {chalOk, H("9000")}, {chal, SecuredWrite("84D40102", Record(H("15F6F0AAFF33")))}, 0, H("9000")},
        {"WriteKeyAtIndex", [&](CPCSC& c, Bytes&) { return c.WriteKeyAtIndex(0x26, 0x01, In<16>(kKey), In<16>(kProtect)); },
         {chalOk, H("9000")}, {chal, SecuredWrite("84D42601", Record(H("10")))}, 0, H("9000")},
        {"WriteKeyOfType", [&](CPCSC& c, Bytes&) { return c.WriteKeyOfType(0x39, In<16>(kKey), In<16>(kProtect)); },
         {chalOk, H("9000")}, {chal, SecuredWrite("84D43900", Record(H("10")))}, 0, H("9000")},
        {"WriteKeyLong: 32-byte record, 41 bytes sent",
         [&](CPCSC& c, Bytes&) { return c.WriteKeyLong(0x01, In<8>(H("000100080F0F0F88")), In<16>(kKey), In<16>(kProtect)); },
         {chalOk, H("9000")}, {chal, SecuredWrite("84D40100", Record(H("18000100080F0F0F88"), 32))}, 0, H("9000")},
        {"WriteKeyPlain", [&](CPCSC& c, Bytes&) { return c.WriteKeyPlain(In<16>(kKey)); }, {H("9000")},
         {Cat({H("80D4010015F9F0AA0A33"), kKey})}, 0, H("9000")},
        {"WriteKeyPlain21", [&](CPCSC& c, Bytes&) { return c.WriteKeyPlain21(In<5>(H("80D4390010")), In<16>(kKey)); },
         {H("6982")}, {Cat({H("80D4390010"), kKey})}, -4, H("6982")},
        {"CloseKeyWrite", [](CPCSC& c, Bytes&) { return c.CloseKeyWrite(); }, {H("9000")}, {H("00AB000000")}, 0, H("9000")},
        // --- key card, PSAM, e-purse ---
        {"DiversifyKey 61 10: 16 bytes fetched", diversify, {H("6110"), Cat({key16, H("9000")})},
         {Cat({H("80F6800308"), d8}), H("00C0000010")}, 0, H("6110"), key16},
        {"DiversifyKey with data and 90 00", diversify, {Cat({key16, H("9000")})}, {Cat({H("80F6800308"), d8})}, -4,
         H("9000")},
        {"DiversifyKey whose GET RESPONSE fails", diversify, {H("6110"), H("6A82")},
         {Cat({H("80F6800308"), d8}), H("00C0000010")}, -4, H("6A82")},
        {"DiversifyKey whose GET RESPONSE is short", diversify, {H("6110"), H("0102030405060708 9000")},
         {Cat({H("80F6800308"), d8}), H("00C0000010")}, -4, H("6110")},
        {"DiversifyKey 61 0F: 15 bytes are no key", diversify, {H("610F"), Cat({Bytes(key16.begin(), key16.end() - 1), H("9000")})},
         {Cat({H("80F6800308"), d8}), H("00C000000F")}, -4, H("610F")},
        {"DiversifyKey 6A 88", diversify, {H("6A88")}, {Cat({H("80F6800308"), d8})}, -4, H("6A88")},
        {"SamDesInit", [&](CPCSC& c, Bytes&) { return c.SamDesInit(0x27, 0x12, In<8>(d8)); }, {H("9000")},
         {Cat({H("801A271208"), d8})}, 0, H("9000")},
        {"SamDesInit 6A 88", [&](CPCSC& c, Bytes&) { return c.SamDesInit(0x27, 0x12, In<8>(d8)); }, {H("6A88")},
         {Cat({H("801A271208"), d8})}, -4, H("6A88")},
        {"SamDesCrypt 90 01", [&](CPCSC& c, Bytes& out) { out.assign(8, 0); return c.SamDesCrypt(0x00, samCryptIn, out); },
         {H("A0A1A2A3A4A5A6A7 9001")}, {Cat({H("80FA000008"), samCryptIn})}, 0, H("9001"), H("A0A1A2A3A4A5A6A7")},
        {"SamDesCrypt 61 08", [&](CPCSC& c, Bytes& out) { out.assign(8, 0); return c.SamDesCrypt(0x05, samCryptIn, out); },
         {H("6108"), H("A0A1A2A3A4A5A6A7 9000")}, {Cat({H("80FA050008"), samCryptIn}), H("00C0000008")}, 0, H("6108"),
         H("A0A1A2A3A4A5A6A7")},
        {"SamDesCrypt 61 08 whose GET RESPONSE brings 7 bytes", [&](CPCSC& c, Bytes& out) { out.assign(8, 0); return c.SamDesCrypt(0x05, samCryptIn, out); },
         {H("6108"), H("A0A1A2A3A4A5A6 9000")}, {Cat({H("80FA050008"), samCryptIn}), H("00C0000008")}, -4, H("6108")},
        {"SamDesCrypt 69 85", [&](CPCSC& c, Bytes& out) { out.assign(8, 0); return c.SamDesCrypt(0x00, samCryptIn, out); },
         {H("6985")}, {Cat({H("80FA000008"), samCryptIn})}, -4, H("6985")},
        {"SamDesCrypt of 128 bytes is not sent",
         [&](CPCSC& c, Bytes& out) { out.assign(128, 0); return c.SamDesCrypt(0x00, Bytes(128, 1), out); }, {}, {}, -4, untouched},
        {"EncryptWithSamKey", [&](CPCSC& c, Bytes& out) {
             // The 16 input bytes are samCryptIn then d8; the rows expect DES INIT to carry d8 and
             // DES CRYPT samCryptIn, and the result is read from SamResult.
             const int r = c.EncryptWithSamKey(0x12, In<16>(Cat({samCryptIn, d8})));
             out.assign(c.SamResult, c.SamResult + 8);
             return r;
         },
         {H("9000"), H("A0A1A2A3A4A5A6A7 9000")}, {Cat({H("801A271208"), d8}), Cat({H("80FA000008"), samCryptIn})}, 0,
         H("9000"), H("A0A1A2A3A4A5A6A7")},
        {"EncryptWithSamKey, DES INIT refused", [&](CPCSC& c, Bytes&) { return c.EncryptWithSamKey(0x12, In<16>(Cat({samCryptIn, d8}))); },
         {H("6A88")}, {Cat({H("801A271208"), d8})}, -1, H("6A88")},
        {"EncryptWithSamKey, DES CRYPT one byte short of its block",
         [&](CPCSC& c, Bytes&) { return c.EncryptWithSamKey(0x12, In<16>(Cat({samCryptIn, d8}))); },
         {H("9000"), H("A0A1A2A3A4A5A6 9000")}, {Cat({H("801A271208"), d8}), Cat({H("80FA000008"), samCryptIn})}, -1,
         H("9000")},
        {"SamInitForPurchase 90 00", [&](CPCSC& c, Bytes& out) { return c.SamInitForPurchase(In<28>(data28), Out<8>(out)); },
         {H("00000001 A1B2C3D4 9000")}, {Cat({H("807000001C"), data28})}, 0, H("9000"), H("00000001A1B2C3D4")},
        {"SamInitForPurchase 61 08", [&](CPCSC& c, Bytes& out) { return c.SamInitForPurchase(In<28>(data28), Out<8>(out)); },
         {H("6108"), H("00000001 A1B2C3D4 9000")}, {Cat({H("807000001C"), data28}), H("00C0000008")}, 0, H("6108"),
         H("00000001A1B2C3D4")},
        {"SamInitForPurchase answered one byte short", [&](CPCSC& c, Bytes& out) { return c.SamInitForPurchase(In<28>(data28), Out<8>(out)); },
         {H("00000001 A1B2C3 9000")}, {Cat({H("807000001C"), data28})}, -4, H("9000")},
        {"SamInitForPurchase 6A 88", [&](CPCSC& c, Bytes& out) { return c.SamInitForPurchase(In<28>(data28), Out<8>(out)); },
         {H("6A88")}, {Cat({H("807000001C"), data28})}, -4, H("6A88")},
        {"SamCreditForPurchase", [](CPCSC& c, Bytes&) { return c.SamCreditForPurchase(In<4>(H("56988A13"))); }, {H("9000")},
         {H("807200000456988A13")}, 0, H("9000")},
        {"SamCreditForPurchase 93 02", [](CPCSC& c, Bytes&) { return c.SamCreditForPurchase(In<4>(H("56988A13"))); },
         {H("9302")}, {H("807200000456988A13")}, -4, H("9302")},
        {"InitForLoad with data and 90 00", initForLoad, {Cat({load16, H("9000")})}, {initLoadCmd}, 0, H("9000"), load16},
        {"InitForLoad 61 10", initForLoad, {H("6110"), Cat({load16, H("9000")})}, {initLoadCmd, H("00C0000010")}, 0, H("6110"),
         load16},
        {"InitForLoad 94 03", initForLoad, {H("9403")}, {initLoadCmd}, -4, H("9403")},
        {"InitForLoad reply too short for its fields", initForLoad, {H("00002710 9000")}, {initLoadCmd}, -4, H("9000")},
        {"InitForLoad answered one byte short", initForLoad, {Cat({Bytes(load16.begin(), load16.end() - 1), H("9000")})},
         {initLoadCmd}, -4, H("9000")},
        {"CreditForLoad", creditForLoad, {H("9000")}, {creditCmd}, 0, H("9000")},
        {"CreditForLoad 61 04", creditForLoad, {H("6104"), H("A1A2A3A4 9000")}, {creditCmd, H("00C0000004")}, 0, H("6104")},
        {"CreditForLoad done though its receipt is lost", creditForLoad, {H("6104"), H("6F00")}, {creditCmd, H("00C0000004")},
         0, H("6104")},
        {"CreditForLoad done though its receipt comes one byte short", creditForLoad, {H("6104"), H("A1A2A3 9000")},
         {creditCmd, H("00C0000004")}, 0, H("6104")},
        {"CreditForLoad 93 02", creditForLoad, {H("9302")}, {creditCmd}, -4, H("9302")},
        {"InitForPurchase", [&](CPCSC& c, Bytes& out) { return c.InitForPurchase(In<4>(H("000001F4")), In<6>(term), Out<15>(out)); },
         {H("00002710 0003 000000 01 00 11223344 9000")}, {Cat({H("805001020B01 000001F4"), term, H("0F")})}, 0, H("9000"),
         H("00002710 0003 000000 01 00 11223344")},
        {"InitForPurchase 94 01", [&](CPCSC& c, Bytes& out) { return c.InitForPurchase(In<4>(H("000001F4")), In<6>(term), Out<15>(out)); },
         {H("9401")}, {Cat({H("805001020B01 000001F4"), term, H("0F")})}, -4, H("9401")},
        {"InitForPurchase answered one byte short", [&](CPCSC& c, Bytes& out) { return c.InitForPurchase(In<4>(H("000001F4")), In<6>(term), Out<15>(out)); },
         {H("00002710 0003 000000 01 00 112233 9000")}, {Cat({H("805001020B01 000001F4"), term, H("0F")})}, -4, H("9000")},
        {"DebitForPurchase", debit, {H("A1A2A3A4 B1B2B3B4 9000")}, {debitCmd}, 0, H("9000"), H("A1A2A3A4B1B2B3B4")},
        {"DebitForPurchase 61 08", debit, {H("6108"), H("A1A2A3A4 B1B2B3B4 9000")}, {debitCmd, H("00C0000008")}, 0, H("6108"),
         H("A1A2A3A4B1B2B3B4")},
        {"DebitForPurchase done though its receipt is lost", debit, {H("6108"), H("6A82")}, {debitCmd, H("00C0000008")}, 0,
         H("6108"), Bytes(8, 0)},
        {"DebitForPurchase done, its receipt one byte short: zeroed", debit, {H("A1A2A3A4 B1B2B3 9000")}, {debitCmd}, 0,
         H("9000"), Bytes(8, 0)},
        {"DebitForPurchase done, its GET RESPONSE one byte short: zeroed", debit, {H("6108"), H("A1A2A3A4 B1B2B3 9000")},
         {debitCmd, H("00C0000008")}, 0, H("6108"), Bytes(8, 0)},
        {"DebitForPurchase 93 02", debit, {H("9302")}, {debitCmd}, -4, H("9302")},
        {"GetBalance 00 00 27 10", [](CPCSC& c, Bytes& out) { return c.GetBalance(Out<4>(out)); }, {H("00002710 9000")},
         {H("805C000204")}, 0, H("9000"), H("00002710")},
        {"GetBalance refused", [](CPCSC& c, Bytes& out) { return c.GetBalance(Out<4>(out)); }, {H("6985")}, {H("805C000204")},
         -1, H("6985")},
        {"GetBalance 90 00 without its 4 bytes", [](CPCSC& c, Bytes& out) { return c.GetBalance(Out<4>(out)); }, {H("9000")},
         {H("805C000204")}, -1, H("9000")},
        {"GetBalance answered one byte short", [](CPCSC& c, Bytes& out) { return c.GetBalance(Out<4>(out)); },
         {H("002710 9000")}, {H("805C000204")}, -1, H("9000")},
    };
    // clang-format on

    auto messages = std::make_shared<platform::ScriptedMessageDriver>();
    // ShowMessage texts go to messages while scoped lives, so the loop's messages can be counted
    // after it.
    platform::ScopedMessageDriver scoped(messages);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row sees only its own replies, and only its own commands in the log.
        card->replies.assign(row.replies.begin(), row.replies.end());
        card->sent.clear();
        // Rows whose rule records no status, or that fail before any reply, expect these EE bytes
        // unchanged.
        pc.Sw1 = pc.Sw2 = 0xEE;
        Bytes out;
        EXPECT_EQ(row.call(pc, out), row.result);
        // Compares every command sent, bytes and order, including the GET RESPONSE that follows a
        // 61xx.
        EXPECT_EQ(card->sent, row.sent);
        EXPECT_EQ((Bytes{pc.Sw1, pc.Sw2}), row.sw);
        // Rows without an expected output leave out unchecked.
        if (row.out) {
            EXPECT_EQ(out, *row.out);
        }
    }
    // Only the failed PSAM encipherments show a message: the refused DES INIT, the short DES CRYPT.
    EXPECT_EQ(messages->Texts(), std::vector<std::string>(2, "使用维护密钥加密BIN文件失败，INIT_DES失败!"));
}

// With every transmit failing, the plain commands give -3 or false. The secured ones give -2
// because their challenge fails first, and GetBalance folds its failure to -1. RunCommand returns
// before recording a status, so the preset 6A 82 must survive.
TEST_F(CardCommands, TransportFailuresGiveMinusThreeAndKeepTheRecordedStatus) {
    CPCSC& pc = *connection;
    rig.Readers().SetKnobs(kContact, sim::ReaderKnobs{.transmitFails = true});
    pc.Sw1 = 0x6A;
    pc.Sw2 = 0x82;
    Bytes out(16);
    const Bytes name(16, 0x41);
    EXPECT_FALSE(pc.SelectFile(0x0015));
    EXPECT_FALSE(pc.SelectDfName(In<16>(name)));
    EXPECT_EQ(pc.WriteInfoFile(In<156>(Bytes(156, 0))), -3);
    EXPECT_EQ(pc.InitForLoad(In<4>(H("00000001")), In<6>(H("000000000001")), Out<16>(out)), -3);
    EXPECT_EQ(pc.DeleteFile(0xDF03), -3);
    // The secured commands stop at their challenge.
    EXPECT_EQ(pc.WriteKey(0, 0, 0, In<16>(kKey), In<16>(kProtect)), -2);
    EXPECT_EQ(pc.UpdateBinaryMac(H("01"), 0x15, 0, In<16>(kKey)), -2);
    EXPECT_EQ(pc.GetBalance(Out<4>(out)), -1);
    EXPECT_EQ(pc.Sw1, 0x6A);
    EXPECT_EQ(pc.Sw2, 0x82);
    // None of the failed transmits reached the card.
    EXPECT_TRUE(card->sent.empty());

    // A reply without a status word is a failed status.
    rig.Readers().SetKnobs(kContact, sim::ReaderKnobs{.shortReplyAt = 1});
    card->replies = {H("9000")};
    EXPECT_EQ(pc.DeleteFile(0xDF03), -4);

    // Without a connected card nothing is sent.
    CPCSC idle;
    EXPECT_EQ(idle.EraseDF(), -3);
    EXPECT_FALSE(idle.SelectFile(0x3F00));
}

}  // namespace
