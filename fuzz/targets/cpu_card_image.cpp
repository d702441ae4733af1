// The CPU card image loader: any bytes as the image file. It loads a card or throws
// std::runtime_error; a card that loads saves and loads again to the same image.
#include "fuzz/fuzz_support.h"
#include "sim/cpucard/card_image.h"
#include "sim/cpucard/cpu_card.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = fuzz::InputFile(data, size);
    std::unique_ptr<sim::cpucard::CpuCard> card;
    try {
        card = sim::cpucard::LoadCardImage(path);
    } catch (const std::runtime_error&) {
        return 0;
    }
    FUZZ_CHECK(card != nullptr);
    const std::string saved = path + ".saved";
    sim::cpucard::SaveCardImage(*card, saved);
    const std::string first = Read(saved);
    auto again = sim::cpucard::LoadCardImage(saved);
    sim::cpucard::SaveCardImage(*again, saved);
    FUZZ_CHECK(Read(saved) == first);
    std::remove(saved.c_str());
    return 0;
}
