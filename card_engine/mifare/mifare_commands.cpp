// The Mifare Classic commands of CPCSC, one frame table per reader family:
//
//   operation     W5181 (model 0)            EastRiver (model 1)          D5 (model 2)
//   reset         80 11 09 00 00             80 11 09 00 00               FF 71 10 00 00
//   authenticate  80 11 02 00 08 kt blk key  FF 82 00 00 06 key,          FF 82 00 00 06 key,
//                                            FF 88 00 blk 60|61 00        FF 86 00 00 05 01 00 blk 60|61 00
//   read          80 11 03 00 01 blk         FF B0 00 blk 10              FF B0 00 blk 10
//   write         80 11 04 00 11 blk data    FF D6 00 blk 10 data         FF D6 00 blk 10 data
//
// kt is the caller's key-type code (0 key A, any other key B), carried as it is by the W5181
// frame; the PC/SC pseudo-APDUs of the other families name key A as 60 and key B as 61, and use
// the reader's key number 00, which LOAD KEY (FF 82) fills first.
#include "card_engine/reader/cpcsc.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace {

constexpr std::uint8_t kMifareReset[3][5] = {
    {0x80, 0x11, 0x09, 0x00, 0x00},  // W5181
    {0x80, 0x11, 0x09, 0x00, 0x00},  // EastRiver
    {0xFF, 0x71, 0x10, 0x00, 0x00},  // D5
};

constexpr std::size_t kKeyLength = 6;
constexpr std::size_t kBlockLength = 16;

bool KnownFamily(std::int32_t model) { return model >= kModelW5181 && model <= kModelD5; }

std::uint8_t PcscKeyType(std::uint8_t keyTypeCode) { return keyTypeCode == 0 ? 0x60 : 0x61; }

// The EastRiver and D5 authentication: LOAD KEY into the reader's key number 00, then the
// family's `authenticate` command, which names that key. A refused or failed load ends it there.
// `run` sends one command and gives its result code.
template <typename Run>
int LoadKeyThenAuthenticate(Run run, std::span<const std::uint8_t, 6> key, std::span<const std::uint8_t> authenticate) {
    std::uint8_t loadKey[5 + kKeyLength] = {0xFF, 0x82, 0x00, 0x00, 0x06};
    std::copy(key.begin(), key.end(), loadKey + 5);
    const int loaded = run(std::span<const std::uint8_t>(loadKey));
    explicit_bzero(loadKey, sizeof loadKey);
    if (loaded != 0) return loaded;
    return run(authenticate);
}

}  // namespace

int CPCSC::RunMifareCommand(std::span<const std::uint8_t> command, std::span<std::uint8_t, 16>* block) {
    ApduReply reply = Exchange(command.data(), command.size());
    int result = 0;
    if (!reply.transmitted) {
        result = -3;
    } else {
        RecordStatus(reply);
        // A read must bring exactly one block: more would not fit the caller's 16 bytes, fewer
        // would hand back stale bytes as if they were read.
        if (!reply.StatusIs(0x90, 0x00) || (block && reply.DataLength() != kBlockLength)) {
            result = -4;
        } else if (block) {
            std::copy_n(reply.Data(), kBlockLength, block->begin());
        }
    }
    explicit_bzero(reply.bytes.data(), reply.bytes.size());
    return result;
}

int CPCSC::MifareReset() {
    if (!KnownFamily(ReaderModel)) return -3;
    return SendMifareReset(kMifareReset[ReaderModel]);
}

int CPCSC::SendMifareReset(std::span<const std::uint8_t, 5> command) { return RunMifareCommand(command); }

int CPCSC::MifareAuthW5181(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key) {
    if (!KnownFamily(ReaderModel)) return -3;
    std::uint8_t command[7 + kKeyLength] = {0x80, 0x11, 0x02, 0x00, 0x08, keyType, block};
    std::copy(key.begin(), key.end(), command + 7);
    const int result = RunMifareCommand(command);
    explicit_bzero(command, sizeof command);
    return result;
}

int CPCSC::MifareAuthEastRiver(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key) {
    if (!KnownFamily(ReaderModel)) return -3;
    const std::uint8_t authenticate[6] = {0xFF, 0x88, 0x00, block, PcscKeyType(keyType), 0x00};
    return LoadKeyThenAuthenticate([this](auto command) { return RunMifareCommand(command); }, key, authenticate);
}

int CPCSC::MifareAuthD5(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key) {
    if (!KnownFamily(ReaderModel)) return -3;
    const std::uint8_t authenticate[10] = {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, block, PcscKeyType(keyType), 0x00};
    return LoadKeyThenAuthenticate([this](auto command) { return RunMifareCommand(command); }, key, authenticate);
}

int CPCSC::MifareRead(std::uint8_t block, std::span<std::uint8_t, 16> out) {
    if (!KnownFamily(ReaderModel)) return -3;
    std::span<std::uint8_t, 16> target = out;
    if (ReaderModel == kModelW5181) {
        const std::uint8_t command[6] = {0x80, 0x11, 0x03, 0x00, 0x01, block};
        return RunMifareCommand(command, &target);
    }
    const std::uint8_t command[5] = {0xFF, 0xB0, 0x00, block, 0x10};
    return RunMifareCommand(command, &target);
}

int CPCSC::MifareWrite(std::uint8_t block, std::span<const std::uint8_t, 16> data) {
    if (!KnownFamily(ReaderModel)) return -3;
    std::uint8_t command[6 + kBlockLength];
    std::size_t length = 0;
    if (ReaderModel == kModelW5181) {
        const std::uint8_t head[6] = {0x80, 0x11, 0x04, 0x00, 0x11, block};
        std::copy_n(head, 6, command);
        length = 6;
    } else {
        const std::uint8_t head[5] = {0xFF, 0xD6, 0x00, block, 0x10};
        std::copy_n(head, 5, command);
        length = 5;
    }
    std::copy(data.begin(), data.end(), command + length);
    const int result = RunMifareCommand(std::span(command, length + kBlockLength));
    explicit_bzero(command, sizeof command);
    return result;
}
