// The key-card DIVERSIFY, the PSAM commands and the e-purse load and purchase commands of CPCSC.
#include "card_engine/commands/command_rules.h"
#include "card_engine/message/show_message.h"
#include "card_engine/reader/cpcsc.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace {

// Copies the parts one after another into out; returns the end.
std::uint8_t* Put(std::uint8_t* out, std::span<const std::uint8_t> part) {
    // Because it returns the end of what it wrote, calls nest, each part landing right after the
    // last; indexing the result [0] writes the byte that follows.
    return std::copy(part.begin(), part.end(), out);
}

}  // namespace

// The rule accepts only a 61xx answer, so 90 00 with data is -4. GET RESPONSE must then bring
// exactly SW2 bytes and at least 16, so 61 0F with 15 bytes fails.
int CPCSC::DiversifyKey(std::uint8_t index, std::span<const std::uint8_t, 8> data, std::span<std::uint8_t, 16> out) {
    std::uint8_t command[5 + 8] = {0x80, 0xF6, 0x80, index, 0x08};
    Put(command + 5, data);
    return RunCommand(card_rules::kDiversifyKey, command, out);
}

// Only 90 00 is accepted; the 8 data bytes follow Lc 08.
int CPCSC::SamDesInit(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t, 8> data) {
    std::uint8_t command[5 + 8] = {0x80, 0x1A, p1, p2, 0x08};
    Put(command + 5, data);
    return RunCommand(card_rules::kSamDesInit, command);
}

// length starts at 0, so it stays 0 for a refused or unsent command.
int CPCSC::SamDesCrypt(std::uint8_t p1, std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
                       std::size_t* length) {
    if (length != nullptr) *length = 0;
    // Empty input or input of 128 bytes or more is refused before anything is sent; otherwise Lc
    // is the input size.
    if (data.empty() || data.size() >= 128) return -4;
    std::uint8_t command[5 + 128] = {0x80, 0xFA, p1, 0x00, static_cast<std::uint8_t>(data.size())};
    Put(command + 5, data);
    const int result = RunCommand(card_rules::kSamDesCrypt, std::span(command, 5 + data.size()), out, length);
    // The command held the input bytes; it is cleared whatever the result.
    explicit_bzero(command, sizeof command);
    return result;
}

// DES INIT gets the last 8 input bytes with P1 27 and P2 v, and only when it succeeds is DES CRYPT
// sent with the first 8. The block comes back in SamResult, and its rule needs all 8 bytes. Either
// failure shows the same message and gives -1.
int CPCSC::EncryptWithSamKey(std::uint8_t v, std::span<const std::uint8_t, 16> input) {
    std::uint8_t crypt[5 + 8] = {0x80, 0xFA, 0x00, 0x00, 0x08};
    Put(crypt + 5, input.subspan<0, 8>());
    if (SamDesInit(0x27, v, input.subspan<8, 8>()) != 0 ||
        RunCommand(card_rules::kSamDesCryptBlock, crypt, std::span(SamResult)) != 0) {
        ShowMessage("使用维护密钥加密BIN文件失败，INIT_DES失败!");
        return -1;
    }
    return 0;
}

// Lc 1C carries the 28 bytes. The 8 output bytes come with 90 00 or through GET RESPONSE after
// 61xx, and a reply with fewer than 8 bytes is -4.
int CPCSC::SamInitForPurchase(std::span<const std::uint8_t, 28> data, std::span<std::uint8_t, 8> out) {
    std::uint8_t command[5 + 28] = {0x80, 0x70, 0x00, 0x00, 0x1C};
    Put(command + 5, data);
    return RunCommand(card_rules::kSamInitForPurchase, command, out);
}

// Only 90 00 is accepted; the 4 bytes follow Lc 04.
int CPCSC::SamCreditForPurchase(std::span<const std::uint8_t, 4> mac2) {
    std::uint8_t command[5 + 4] = {0x80, 0x72, 0x00, 0x00, 0x04};
    Put(command + 5, mac2);
    return RunCommand(card_rules::kSamCreditForPurchase, command);
}

// The data are 01, amount and terminal: 1 + 4 + 6 = 11 bytes, so Lc 0B. Le follows at byte 16, and
// the reply must bring the 16 bytes it asks for.
int CPCSC::InitForLoad(std::span<const std::uint8_t, 4> amount, std::span<const std::uint8_t, 6> terminal,
                       std::span<std::uint8_t, 16> out) {
    std::uint8_t command[5 + 11 + 1] = {0x80, 0x50, 0x00, 0x02, 0x0B, 0x01};
    // The inner Put starts at byte 6, after the 01 already in the initializer; the outer one ends
    // at byte 16, where Le 10 goes.
    Put(Put(command + 6, amount), terminal)[0] = 0x10;
    return RunCommand(card_rules::kInitForLoad, command, out);
}

// Lc 0B is 7 + 4 bytes and Le is 04. Through kFetch61AfterDone, a failed or short receipt fetch
// after 61 04 still returns 0, with tac zeroed.
int CPCSC::CreditForLoad(std::span<const std::uint8_t, 7> dateTime, std::span<const std::uint8_t, 4> mac2) {
    std::uint8_t command[5 + 11 + 1] = {0x80, 0x52, 0x00, 0x00, 0x0B};
    Put(Put(command + 5, dateTime), mac2)[0] = 0x04;
    std::uint8_t tac[4];  // the card's receipt, not used here
    return RunCommand(card_rules::kCreditForLoad, command, tac);
}

// Differs from InitForLoad only in P1 01 and Le 0F, so the reply must bring 15 bytes.
int CPCSC::InitForPurchase(std::span<const std::uint8_t, 4> amount, std::span<const std::uint8_t, 6> terminal,
                           std::span<std::uint8_t, 15> out) {
    std::uint8_t command[5 + 11 + 1] = {0x80, 0x50, 0x01, 0x02, 0x0B, 0x01};
    Put(Put(command + 6, amount), terminal)[0] = 0x0F;
    return RunCommand(card_rules::kInitForPurchase, command, out);
}

// Lc 0F is 4 + 7 + 4 bytes and Le is 08. A receipt shorter than 8 bytes, fetched or direct, leaves
// out zeroed and the result 0.
int CPCSC::DebitForPurchase(std::span<const std::uint8_t, 4> serial, std::span<const std::uint8_t, 7> dateTime,
                            std::span<const std::uint8_t, 4> mac1, std::span<std::uint8_t, 8> out) {
    std::uint8_t command[5 + 15 + 1] = {0x80, 0x54, 0x01, 0x00, 0x0F};
    Put(Put(Put(command + 5, serial), dateTime), mac1)[0] = 0x08;
    return RunCommand(card_rules::kDebitForPurchase, command, out);
}

// Every failure, -3 or -4, becomes -1, and a 90 00 without its 4 balance bytes is one of them.
int CPCSC::GetBalance(std::span<std::uint8_t, 4> out) {
    const std::uint8_t command[] = {0x80, 0x5C, 0x00, 0x02, 0x04};
    return RunCommand(card_rules::kGetBalance, command, out) == 0 ? 0 : -1;
}
