/*
 * Converts the system's 8-bit text between code pages and UTF-16 with iconv, and cuts text to
 * fixed-size buffers without splitting a character. The ANSI and OEM settings are atomics read
 * from the environment on first use and changed only by setters that check IsSupportedCodePage
 * first. ToUtf16 and FromUtf16 name the code pages for iconv and pass the bytes to Convert, which
 * reuses this thread's cached descriptors.
 */
#include "platform/text/text.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace platform {

namespace {

// Accepts only a whole decimal number naming a supported code page. For "utf8", strtol stops at
// 'u', so the value is reported on stderr and fallback is returned; "936x" and "0" get the same
// treatment.
int CodePageFromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    const long cp = std::strtol(value, &end, 10);
    if (*end == '\0' && cp > 0 && cp < 65536 && IsSupportedCodePage(int(cp))) return int(cp);
    std::fprintf(stderr, "%s: \"%s\" is not a code page this system knows; the default %d is kept\n", name, value,
                 fallback);
    return fallback;
}

std::atomic<int>& AnsiSetting() {
    // Initialised once, on the first call, so the environment is read at most once per process. A
    // setter called before any read still triggers that read first.
    static std::atomic<int> cp{CodePageFromEnvironment("NORIX_ANSI_CODEPAGE", kCodePageGbk)};
    return cp;
}

std::atomic<int>& OemSetting() {
    static std::atomic<int> cp{CodePageFromEnvironment("NORIX_OEM_CODEPAGE", kCodePageGbk)};
    return cp;
}

std::string IconvName(int codePage) {
    switch (codePage) {
    case kCodePageUtf8: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    // Any other number is tried as iconv's CP-prefixed name; for example, 950 becomes "CP950", and
    // whether iconv knows that name decides support.
    default: return "CP" + std::to_string(codePage);
    }
}

const char* Utf16Name() { return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE"; }

// The conversion descriptors this thread opened, kept for its next conversions: opening one
// loads the code page's conversion module, and closing the last one unloads it again, which
// costs far more than a short conversion. A few pairs of code pages at most are in use; the
// descriptors are closed when the thread ends.
class Descriptors {
public:
    Descriptors() = default;
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() {
        for (const Entry& e : entries_) iconv_close(e.cd);
    }

    // A descriptor in its initial state, or (iconv_t)-1 when iconv has no such conversion.
    iconv_t Get(const char* to, const char* from) {
        for (const Entry& e : entries_) {
            if (e.to == to && e.from == from) {
                // Resets the cached descriptor's shift state so that a conversion cut short
                // earlier cannot affect this one.
                iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
                return e.cd;
            }
        }
        const iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
        // At most eight descriptors are kept per thread: the oldest is closed and dropped to make
        // room.
        if (entries_.size() == kMost) {
            iconv_close(entries_.front().cd);
            entries_.erase(entries_.begin());
        }
        entries_.push_back({to, from, cd});
        return cd;
    }

private:
    struct Entry {
        std::string to, from;
        iconv_t cd;
    };
    static constexpr size_t kMost = 8;
    std::vector<Entry> entries_;
};

// One conversion with iconv. An invalid or incomplete input sequence is replaced by
// `replacement` and skipped by `skipUnit` bytes; so is a character the target cannot hold.
std::string Convert(const char* to, const char* from, const char* input, size_t inputSize, std::string_view replacement,
                    size_t skipUnit) {
    static thread_local Descriptors descriptors;
    iconv_t cd = descriptors.Get(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out;
    char buffer[1024];
    char* in = const_cast<char*>(input);
    size_t inLeft = inputSize;
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        // Output is taken before the status is checked. On E2BIG the full buffer is kept, and the
        // loop converts the rest into an emptied buffer.
        out.append(buffer, outPtr);
        if (rc != size_t(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ (bad sequence, or no such character in the target) or EINVAL (cut off at the end).
        out.append(replacement);
        // Skips one unit past the bad spot, never more than remains. Code-page input skips 1 byte,
        // so "A", 0xFF, "B" yields A, U+FFFD, B; UTF-16 input skips 2 bytes, one code unit.
        const size_t skip = std::min(skipUnit, inLeft);
        in += skip;
        inLeft -= skip;
    }
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, outPtr);
    return out;
}

}  // namespace

size_t LeadByteLength(unsigned char lead, int codePage) {
    switch (codePage) {
    case 936:
    case 949:
    case 950: return (lead >= 0x81 && lead <= 0xFE) ? 2 : 1;
    case 932: return ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) ? 2 : 1;
    // Continuation bytes 0x80 to 0xBF and bytes from 0xF8 count as 1, so a stray byte advances by
    // one. 0xE5, the lead byte of 处, gives 3.
    case kCodePageUtf8: return lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    default: return 1;
    }
}

bool IsSupportedCodePage(int codePage) {
    if (codePage <= 0 || codePage >= 65536) return false;
    iconv_t cd = iconv_open(Utf16Name(), IconvName(codePage).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

int AnsiCodePage() { return AnsiSetting().load(); }
int OemCodePage() { return OemSetting().load(); }

bool SetAnsiCodePage(int codePage) {
    if (!IsSupportedCodePage(codePage)) return false;
    AnsiSetting().store(codePage);
    return true;
}

bool SetOemCodePage(int codePage) {
    if (!IsSupportedCodePage(codePage)) return false;
    OemSetting().store(codePage);
    return true;
}

std::u16string ToUtf16(int codePage, std::string_view text) {
    static const char16_t kReplacement = u'\uFFFD';
    const std::string bytes = Convert(Utf16Name(), IconvName(codePage).c_str(), text.data(), text.size(),
                                      std::string_view(reinterpret_cast<const char*>(&kReplacement), 2), 1);
    std::u16string out(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

std::string FromUtf16(int codePage, std::u16string_view text) {
    return Convert(IconvName(codePage).c_str(), Utf16Name(), reinterpret_cast<const char*>(text.data()),
                   text.size() * 2, "?", 2);
}

std::string_view FitToBuffer(std::string_view text, size_t bufferSize, int codePage) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    if (bufferSize <= 1) return text.substr(0, 0);
    const size_t room = bufferSize - 1;
    size_t end = 0;
    while (end < text.size()) {
        const size_t next = end + LeadByteLength(static_cast<unsigned char>(text[end]), codePage);
        // Stops before a character that would end past room. For "ab处理" with size 4, room is 3 and
        // 处 would end at byte 4, so only "ab" is kept.
        if (next > room) break;
        end = next;
    }
    // end can pass text.size() when the last lead byte's character runs past the end and room
    // allows it. For "ab" plus 0xB4 with size 100, end is 4, and the min keeps 3 bytes, that lead
    // byte included.
    return text.substr(0, std::min(end, text.size()));
}

size_t CopyToBuffer(char* buffer, size_t bufferSize, std::string_view text, int codePage) {
    if (bufferSize == 0) return 0;
    const std::string_view fit = FitToBuffer(text, bufferSize, codePage);
    std::memcpy(buffer, fit.data(), fit.size());
    // fit.size() is at most bufferSize - 1, so the NUL lands inside the buffer. Size 5 with "ab处理"
    // copies 4 bytes and writes the NUL at index 4.
    buffer[fit.size()] = '\0';
    return fit.size();
}

std::u16string GbkToDisplayUtf16(std::string_view gbk) {
    std::u16string text = GbkToUtf16(gbk);
    return OemCodePage() == kCodePageBig5 ? ToTraditional(text) : text;
}

}  // namespace platform
