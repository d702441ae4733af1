// The CPU card image loader: any bytes as the image file. It loads a card or throws
// std::runtime_error; a card that loads saves and loads again to the same image.
#include "fuzz/fuzz_support.h"
#include "sim/cpucard/card_image.h"
#include "sim/cpucard/cpu_card.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::ImageRoundTrip(data, size, sim::cpucard::LoadCardImage, sim::cpucard::SaveCardImage);
    return 0;
}
