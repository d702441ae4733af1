/*
 * Command-line tool for card images. It parses operands with the shared CommandLine helper, then
 * either loads an image and prints its tree, or builds a KeyCard, Psam or UserCard from hex
 * arguments and saves it. Bad arguments raise std::invalid_argument and become usage errors; any
 * other exception, such as from loading or saving, becomes a failure.
 */
#include "sim/cpucard/card_image_tool.h"

#include "platform/cli/command_line.h"
#include "sim/cpucard/card_image.h"
#include "sim/cpucard/key_card.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/user_card.h"

#include <iomanip>
#include <ostream>
#include <stdexcept>

namespace sim::cpucard {
namespace {

// Strict form of hex parsing: it needs exactly 2 * size digits, so a 4-byte UID needs 8. It throws
// invalid_argument, which RunCardImageTool turns into a usage error.
Bytes ParseHex(const std::string& text, std::size_t size, const char* what) {
    if (text.size() != 2 * size)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(2 * size) + " hexadecimal digits");
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (char c : text.substr(i, 2)) {
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) throw std::invalid_argument(std::string(what) + " is not hexadecimal: " + text);
            v = v * 16 + d;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Always 16 bytes, checked by ParseHex, so the copy fills the key exactly.
Key16 ParseKey(const std::string& text) {
    const Bytes b = ParseHex(text, 16, "a key");
    Key16 k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Uppercase, for display only. Empty input prints nothing rather than "-".
std::string Hex(const Bytes& b) {
    std::string s;
    static const char* digits = "0123456789ABCDEF";
    for (auto x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// Prints one directory and its files indented two spaces per depth, then recurses into its
// children. Keys appear only as a count, never as values.
void Show(const Directory& d, int depth, std::ostream& out) {
    const std::string indent(2 * static_cast<std::size_t>(depth), ' ');
    // setw applies only to the next output, so each fid is padded to four hex digits, e.g. 3F00 or
    // 0015. std::dec then restores decimal for the counts that follow.
    out << indent << "DF " << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << d.fid << std::dec;
    if (!d.name.empty()) out << " name " << Hex(d.name);
    out << ", " << (d.hasKeyFile ? std::to_string(d.keys.size()) + " keys" : std::string("no key file")) << "\n";
    for (const auto& f : d.files) {
        out << indent << "  EF " << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << f.fid
            << std::dec;
        if (f.isRecordFile) out << ", " << f.records.size() << " of " << f.recordCapacity << " records\n";
        else out << ", " << f.data.size() << " bytes\n";
    }
    if (d.purse)
        out << indent << "  purse balance " << d.purse->balance << ", online counter " << d.purse->onlineCounter
            << ", offline counter " << d.purse->offlineCounter << "\n";
    for (const auto& c : d.children) Show(*c, depth + 1, out);
}

}  // namespace

int RunCardImageTool(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    platform::cli::CommandLine cli(
        "norix_cpucard_image",
        "Makes blank simulated CPU cards as image files (for the reader server's \"insert N cpu FILE\")\n"
        "and shows what an image holds. Keys are never shown.");
    cli.Output(out, err)
        .Operands({"new keycard TRANSPORT FILE", "new psam TRANSPORT FILE",
                   "new usercard AID TRANSPORT VERSION UID FILE", "show FILE"})
        .Epilog(
            "Commands:\n  new keycard    a blank key card whose MF key is TRANSPORT\n"
            "  new psam       a blank PSAM whose MF key is TRANSPORT, with an empty DF03\n"
            "  new usercard   a user card as its vendor delivers it\n"
            "  show           profile, UID, directories, files and purse of an image\n"
            "Keys and the AID are 32 hexadecimal digits, VERSION is 1 (newer card with files 0014 and\n"
            "0019) or 0, UID 8 hexadecimal digits. An existing FILE is replaced whole; the file is\n"
            "readable by its owner only.");
    // A non-empty result means the helper has already handled help or a parse error; its exit code
    // is returned as it is.
    if (auto exit = cli.Parse(words)) return *exit;
    const std::vector<std::string>& args = cli.operands();
    try {
        if (args.size() == 2 && args[0] == "show") {
            const auto card = LoadCardImage(args[1]);
            out << "profile " << card->Profile() << "\n";
            // The UID line is left out when the card has none.
            if (!card->Uid().empty()) out << "UID " << Hex(card->Uid()) << "\n";
            Show(card->Mf(), 0, out);
            return 0;
        }
        if (args.size() == 4 && args[0] == "new" && args[1] == "keycard") {
            SaveCardImage(KeyCard(ParseKey(args[2])), args[3]);
            return 0;
        }
        if (args.size() == 4 && args[0] == "new" && args[1] == "psam") {
            SaveCardImage(Psam(ParseKey(args[2])), args[3]);
            return 0;
        }
        // Seven words: new usercard AID TRANSPORT VERSION UID FILE. The AID must be 16 bytes and
        // the UID 4 bytes.
        if (args.size() == 7 && args[0] == "new" && args[1] == "usercard") {
            if (args[4] != "0" && args[4] != "1") throw std::invalid_argument("VERSION must be 0 or 1");
            SaveCardImage(UserCard(ParseHex(args[2], 16, "the AID"), ParseKey(args[3]), args[4] == "1" ? 1 : 0,
                                   ParseHex(args[5], 4, "the UID")),
                          args[6]);
            return 0;
        }
        // Any other count or combination of words ends up here.
        return cli.UsageError(args.empty() ? "no command" : "wrong arguments for \"" + args[0] + "\"");
    } catch (const std::invalid_argument& e) {
        return cli.UsageError(e.what());
    } catch (const std::exception& e) {
        return cli.Failure(e.what());
    }
}

}  // namespace sim::cpucard
