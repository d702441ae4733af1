/*
 * Implements the norix_mifare_image command. "new" builds a blank MifareClassic1K from a parsed
 * UID and saves it with SaveMifareImage, and "show" loads an image and prints it.
 * RunMifareImageTool lets CommandLine parse the words first, then dispatches on the operands
 * inside one try block. std::invalid_argument, which ParseUid throws, becomes a usage error, while
 * any other exception, such as a failed load or save, becomes a failure. Show prints the UID, then
 * for each sector its trailer's access bytes, their decoded conditions and its data blocks.
 */
#include "sim/mifare/mifare_image_tool.h"

#include "platform/cli/command_line.h"
#include "sim/mifare/access_bits.h"
#include "sim/mifare/mifare_image.h"

#include <ostream>
#include <stdexcept>

namespace sim::mifare {
namespace {

// Needs exactly 8 hex digits in either case, read as 4 bytes with the high nibble first; e.g.
// "A1B2C3D4" gives {0xA1, 0xB2, 0xC3, 0xD4}. It throws std::invalid_argument so the caller reports
// a usage error, not a failure.
std::array<std::uint8_t, 4> ParseUid(const std::string& text) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::array<std::uint8_t, 4> uid{};
    // The length is checked before any indexing, so text[2 * i + 1] stays in range.
    if (text.size() != 8) throw std::invalid_argument("the UID must be 8 hexadecimal digits");
    for (std::size_t i = 0; i < uid.size(); ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("the UID is not hexadecimal: " + text);
        uid[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return uid;
}

// Uppercase, with the separator only between bytes; e.g. bytes 78 77 88 69 with " " give "78 77 88
// 69".
std::string Hex(const std::uint8_t* bytes, std::size_t n, const char* separator = "") {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) s += separator;
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// Prints the condition's three bits from bit 2 down to bit 0; e.g. condition 3 gives "011" and
// condition 6 gives "110".
std::string Bits(std::uint8_t condition) {
    return {char('0' + (condition >> 2 & 1)), char('0' + (condition >> 1 & 1)), char('0' + (condition & 1))};
}

void Show(const MifareClassic1K& card, std::ostream& out) {
    const Memory memory = card.Contents();
    // The first 4 bytes of block 0 are printed as the UID.
    out << "UID " << Hex(memory[0].data(), 4) << "\n";
    for (int s = 0; s < kSectors; ++s) {
        // The last block of each 4-block sector is its trailer; e.g. sector 1 uses block 7.
        const Block& trailer = memory[s * 4 + 3];
        // Bytes 6 to 9 lie between the two 6-byte keys of a trailer, so this prints the access
        // bytes and the byte after them but no key.
        out << "sector " << s << ": access " << Hex(trailer.data() + 6, 4, " ");
        // When DecodeAccessBits returns nothing, the sector is reported as blocked instead of
        // showing its conditions.
        if (auto conditions = DecodeAccessBits(trailer.data() + 6)) {
            out << " (blocks " << Bits((*conditions)[0]) << " " << Bits((*conditions)[1]) << " "
                << Bits((*conditions)[2]) << ", trailer " << Bits((*conditions)[3]) << ")";
        } else {
            out << " (malformed: the sector is blocked)";
        }
        out << "\n";
        // Only the sector's three data blocks are listed; block 0 is always shown and other blocks
        // only when not all zero, so a blank card lists just block 0.
        for (int b = s * 4; b < s * 4 + 3; ++b) {
            if (b == 0 || memory[b] != Block{}) out << "  block " << b << " " << Hex(memory[b].data(), 16) << "\n";
        }
    }
}

}  // namespace

int RunMifareImageTool(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    platform::cli::CommandLine cli(
        "norix_mifare_image",
        "Makes a blank simulated Mifare Classic 1K card as an image file (for the reader server's\n"
        "\"insert N m1 FILE\") and shows what an image holds. Keys are never shown.");
    cli.Output(out, err)
        .Operands({"new UID FILE", "show FILE"})
        .Epilog(
            "Commands:\n  new    a blank card in the transport state; UID is 8 hexadecimal digits. An existing FILE\n"
            "         is replaced whole; the file is readable by its owner only.\n"
            "  show   the access bytes and conditions of each sector and its data blocks");
    // An exit code from Parse ends the run here; otherwise the operands are dispatched below.
    if (auto exit = cli.Parse(words)) return *exit;
    const std::vector<std::string>& args = cli.operands();
    try {
        if (args.size() == 2 && args[0] == "show") {
            Show(*LoadMifareImage(args[1]), out);
            return 0;
        }
        if (args.size() == 3 && args[0] == "new") {
            // ParseUid runs before the file is touched, so a bad UID leaves an existing FILE as it
            // was.
            SaveMifareImage(MifareClassic1K(ParseUid(args[1])), args[2]);
            return 0;
        }
        // Any other operand shape, such as "new" with only a UID, is a usage error naming the
        // first word.
        return cli.UsageError(args.empty() ? "no command" : "wrong arguments for \"" + args[0] + "\"");
    } catch (const std::invalid_argument& e) {
        return cli.UsageError(e.what());
    } catch (const std::exception& e) {
        return cli.Failure(e.what());
    }
}

}  // namespace sim::mifare
