// The Mifare Classic commands of CPCSC. Each takes its frame from the attached family's record
// (card_engine/reader/reader_family.h, which lists the frames of every family); the commands
// themselves are the same for every family: build the frame, send it once, judge the status.
#include "card_engine/reader/cpcsc.h"
#include "card_engine/reader/reader_family.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

namespace {

constexpr std::size_t kBlockLength = 16;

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

int CPCSC::RunMifareFrame(const FrameTemplate& frame, const FrameInputs& inputs, std::span<std::uint8_t, 16>* block) {
    std::uint8_t command[FrameTemplate::kMaxBytes];
    const std::size_t length = frame.Build(inputs, command);
    // Every frame of the table builds; one that did not would be sent as nothing.
    const int result = length == 0 ? -3 : RunMifareCommand(std::span(command, length), block);
    // Key loads, authentications and writes carry keys and card data.
    explicit_bzero(command, sizeof command);
    return result;
}

int CPCSC::MifareReset() {
    if (family_ == nullptr) return -3;
    std::uint8_t command[FrameTemplate::kMaxBytes];
    if (family_->mifareReset.Build({}, command) != 5) return -3;
    return SendMifareReset(std::span<const std::uint8_t, 5>(command, 5));
}

int CPCSC::SendMifareReset(std::span<const std::uint8_t, 5> command) { return RunMifareCommand(command); }

// The key load, where the family has one, then the authentication naming the block and key
// type. A refused or failed load ends it there.
int CPCSC::MifareAuthWith(const ReaderFamilyRecord& family, std::uint8_t keyType, std::uint8_t block,
                          std::span<const std::uint8_t, 6> key) {
    FrameInputs inputs;
    inputs.block = block;
    inputs.keyTypeCode = keyType;
    inputs.key = key;
    if (!family.mifareLoadKey.empty()) {
        const int loaded = RunMifareFrame(family.mifareLoadKey, inputs);
        if (loaded != 0) return loaded;
    }
    return RunMifareFrame(family.mifareAuthenticate, inputs);
}

int CPCSC::MifareAuth(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key) {
    if (family_ == nullptr) return -3;
    return MifareAuthWith(*family_, keyType, block, key);
}

int CPCSC::MifareAuthW5181(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key) {
    if (family_ == nullptr) return -3;
    return MifareAuthWith(*FindReaderFamily(kModelW5181), keyType, block, key);
}

int CPCSC::MifareAuthEastRiver(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key) {
    if (family_ == nullptr) return -3;
    return MifareAuthWith(*FindReaderFamily(kModelEastRiver), keyType, block, key);
}

int CPCSC::MifareAuthD5(std::uint8_t keyType, std::uint8_t block, std::span<const std::uint8_t, 6> key) {
    if (family_ == nullptr) return -3;
    return MifareAuthWith(*FindReaderFamily(kModelD5), keyType, block, key);
}

int CPCSC::MifareRead(std::uint8_t block, std::span<std::uint8_t, 16> out) {
    if (family_ == nullptr) return -3;
    FrameInputs inputs;
    inputs.block = block;
    std::span<std::uint8_t, 16> target = out;
    return RunMifareFrame(family_->mifareRead, inputs, &target);
}

int CPCSC::MifareWrite(std::uint8_t block, std::span<const std::uint8_t, 16> data) {
    if (family_ == nullptr) return -3;
    FrameInputs inputs;
    inputs.block = block;
    inputs.data = data;
    return RunMifareFrame(family_->mifareWrite, inputs);
}
