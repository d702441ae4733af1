// The Mifare Classic image loader: any bytes as the image file. It loads a card or throws
// std::runtime_error; a card that loads saves and loads again to the same image.
#include "fuzz/fuzz_support.h"
#include "sim/mifare/mifare_card.h"
#include "sim/mifare/mifare_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ImageRoundTrip(data, size, sim::mifare::LoadMifareImage, sim::mifare::SaveMifareImage);
    return 0;
}
