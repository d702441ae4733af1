// What the fuzz targets share: the input as a file for the loaders that read one, and a check
// that stops the run when a target finds its parser disagreeing with the reference.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fuzz {

// Writes the input to a file of this process (in /dev/shm when there is one) and returns its path.
inline const std::string& InputFile(const std::uint8_t* data, std::size_t size, const char* suffix = "") {
    static std::string path;
    const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path = folder + "/norix-fuzz-" + std::to_string(getpid()) + suffix;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A disagreement with the reference: reported and the run stopped (libFuzzer keeps the input).
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

}  // namespace fuzz

#include "platform/msgbox/msgbox.h"

#include <memory>

namespace fuzz {

// Message boxes answered at once and shown nowhere: parsers that report through a box run
// without a console full of them.
class QuietMessages : public platform::MessageDriver {
public:
    int Show(const platform::MessageRequest& request) override {
        ++shown;
        return platform::DefaultAnswer(request.style);
    }
    int shown = 0;
};

inline QuietMessages& InstallQuietMessages() {
    static std::shared_ptr<QuietMessages> driver = [] {
        auto d = std::make_shared<QuietMessages>();
        platform::SetMessageDriver(d);
        return d;
    }();
    return *driver;
}

}  // namespace fuzz

namespace fuzz {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A card image loader over any bytes: the card loads or std::runtime_error is thrown; a card that
// loads saves, loads and saves again to the same image.
template <typename Load, typename Save>
void ImageRoundTrip(const std::uint8_t* data, std::size_t size, Load load, Save save) {
    const std::string& path = InputFile(data, size);
    decltype(load(path)) card;
    try {
        card = load(path);
    } catch (const std::runtime_error&) {
        return;
    }
    FUZZ_CHECK(card != nullptr);
    const std::string saved = path + ".saved";
    save(*card, saved);
    const std::string first = ReadFile(saved);
    auto again = load(saved);
    save(*again, saved);
    FUZZ_CHECK(ReadFile(saved) == first);
    std::remove(saved.c_str());
}

}  // namespace fuzz
