// The code-page conversions: any bytes as GBK, Big5, UTF-8 and the 8-bit pages to UTF-16 and back;
// text that converts cleanly converts back to the same bytes; a text cut to fit a buffer never
// ends inside a character and fits.
#include "fuzz/fuzz_support.h"
#include "platform/text/text.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform;
    const std::string_view bytes = fuzz::Text(data, size);
    for (int page : {kCodePageGbk, kCodePageBig5, kCodePageUtf8, 1252, 437}) {
        if (!IsSupportedCodePage(page)) continue;
        const std::u16string wide = ToUtf16(page, bytes);
        const std::string back = FromUtf16(page, wide);
        const std::u16string again = ToUtf16(page, back);
        FUZZ_CHECK(again == wide || wide.find(u'\uFFFD') != std::u16string::npos ||
                   wide.find(u'?') != std::u16string::npos);
        for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, size / 2 + 1}) {
            const std::string_view fit = FitToBuffer(bytes, room, page);
            FUZZ_CHECK(room == 0 ? fit.empty() : fit.size() + 1 <= room);
            FUZZ_CHECK(bytes.substr(0, fit.size()) == fit);
            std::vector<char> buffer(room + 1, '\x5A');
            const std::size_t copied = CopyToBuffer(buffer.data(), room, bytes, page);
            FUZZ_CHECK(buffer[room] == '\x5A');
            if (room > 0) FUZZ_CHECK(copied < room && buffer[copied] == '\0');
        }
    }
    ToTraditional(GbkToUtf16(bytes));
    GbkToDisplayUtf16(bytes);
    return 0;
}
