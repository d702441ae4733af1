// cardbench: looks after the card bench of the simulated readers (sim/bench): lists its readers
// and cards, puts cards in, swaps them and takes them out, makes blank cards and shows a card.
#include "platform/cli/command_line.h"
#include "platform/pcsc/pcsc.h"
#include "sim/bench/bench_folder.h"
#include "platform/text/text.h"
#include "sim/cpucard/card_image.h"
#include "sim/cpucard/card_image_tool.h"
#include "sim/mifare/access_bits.h"
#include "sim/mifare/mifare_image.h"
#include "sim/mifare/mifare_image_tool.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The description handed to the command-line parser in main; it names the setting under which the
// host reads its readers from this bench.
constexpr char kAbout[] =
    "The card bench: the simulated readers and the cards in them, kept as files in a folder, which the\n"
    "control's host uses when NORIX_PCSC_PROVIDER=sim. A fresh bench is made on first use.";

// The help epilog. The command names, argument counts and ranges given here are the ones that
// main, Set and the setters check, so a change on either side needs the other.
constexpr char kCommands[] = R"TEXT(Commands:
  list                     the readers with the card in each, then the cards at hand
  insert READER CARD       put CARD into READER; a card already there goes back to hand
  swap READER CARD         the same: take out what READER holds and put CARD in
  remove READER            take the card out of READER
  new KIND NAME            make a blank card at hand: KIND keycard, psam, m1, or a CPU user
                           card of the vendor dialog's maker 1, 3, 4, 5 or 6: cpu, cpu3, cpu4,
                           cpu5, cpu6 (newer cards), cpu5old, cpu6old (older cards); cpub (the
                           wallet directory with transport key B), cpuid (the ID-only
                           directory), cpuv2 (a faulty version-2 card: only file 0014),
                           cpunoapp (a CPU card without the platform's application)
  show CARD                what the card holds (keys are never shown)
  set CARD block N readonly
                           make block N (1 to 63, no trailer) of a Mifare card refuse writes, as
                           its sector's access bits do for a read-only block (read with key A
                           or B, write never); the other blocks keep their conditions
  set CARD sector N foreign
                           give sector N (0 to 15) of a Mifare card keys of another system
                           (key A and key B A1B2C3D4E5F6), access bits kept: the platform's keys
                           no longer open it
  set CARD record N HEX    put a chosen record N (1 = the newest, up to the file's 10) of HEX
                           into the record file 0018 of a CPU user card's application (23
                           bytes, as the card's purse writes them); records before it must be
                           there already
  apdu READER HEX          send one command to the card in READER, as a PC/SC client does
                           (connect, transmit, disconnect: the card is saved after), and print
                           the reply in hexadecimal

READER is the reader's name, its number in the list, or contact, contactless or sam for the
readers of the first family listed (the family the control works with). An unknown command,
reader, card or kind is wrong usage (exit status 2).)TEXT";

// Prints each reader slot with its index, which is the number FindReader accepts as READER, and
// then the cards that are in no reader; always exit status 0.
int List(const sim::bench::BenchFolder& bench) {
    const auto slots = bench.Readers();
    std::printf("readers of the bench in %s:\n", bench.Folder().c_str());
    // %-40s pads each reader name to 40 columns so that the card names line up; a longer name
    // pushes its card to the right.
    for (std::size_t i = 0; i < slots.size(); ++i)
        std::printf("  %zu  %-40s %s\n", i, slots[i].reader.c_str(),
                    slots[i].card.empty() ? "(empty)" : slots[i].card.c_str());
    std::printf("cards at hand:");
    for (const auto& card : bench.CardsAtHand()) std::printf(" %s", card.c_str());
    std::printf("\n");
    return 0;
}

// --- what the platform wrote on a card, decoded by the bench's own reading of the layouts ---

std::string HexOf(const sim::Bytes& b, std::size_t from, std::size_t count) {
    std::string s;
    // Stops at from + count or at the end of b, whichever comes first, so a short file gives fewer
    // digits rather than a read past its end; from 6 with count 4 gives 8 hex digits for bytes 6
    // to 9.
    for (std::size_t i = from; i < from + count && i < b.size(); ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b[i]);
        s += two;
    }
    return s;
}

// A GBK text field padded with zero bytes, as UTF-8.
std::string TextOf(const sim::Bytes& b, std::size_t from, std::size_t count) {
    std::string gbk;
    // Collects bytes up to the first zero byte (the padding), the field's end or the end of b, and
    // converts them to UTF-8 in one call so that no multi-byte character is split.
    for (std::size_t i = from; i < from + count && i < b.size() && b[i] != 0; ++i) gbk += static_cast<char>(b[i]);
    return platform::GbkToUtf8(gbk);
}

std::uint32_t Little32(const sim::Bytes& b, std::size_t at) {
    // Little-endian, lowest byte first: bytes 01 02 00 00 give 0x201 = 513. Gives 0 when fewer
    // than 4 bytes remain from at. The top byte is widened to uint32 first, so shifting it by 24
    // cannot overflow a signed int.
    return b.size() < at + 4 ? 0 : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Searches one directory only, not its children, and skips record files that share the identifier;
// nullptr when no transparent file matches.
const sim::cpucard::ElementaryFile* FileOf(const sim::cpucard::Directory& d, std::uint16_t fid) {
    for (const auto& f : d.files)
        if (f.fid == fid && !f.isRecordFile) return &f;
    return nullptr;
}

// Picks the decoding from the card's profile and the directory's file 0015, then recurses into
// every child so that applications below the master file are decoded too; a file of an unexpected
// size prints nothing.
void Decode(const sim::cpucard::Directory& d, const std::string& profile) {
    const auto* info = FileOf(d, 0x0015);
    // The key card layout read here: issuer text in bytes 0-35, kind at 36, validity from and to
    // at 44 and 48, enterprise at 52, application id at 56. The last field ends at byte 59, hence
    // the 60-byte minimum.
    if (profile == "keycard" && info != nullptr && info->data.size() >= 60 && !d.name.empty()) {
        const sim::Bytes& r = info->data;
        static const char* const kKinds[] = {"root card (根卡)", "enterprise mother card (客户母卡)",
                                             "enterprise user mother card (用户母卡)"};
        // Read as signed, so the bytes 0x80 to 0xFF become negative and join the values above 2 as
        // an unknown kind.
        const int kind = static_cast<std::int8_t>(r[36]);
        std::printf("key card: %s, enterprise %u, application id %u, valid %u to %u, issued by \"%s\"\n",
                    kind >= 0 && kind <= 2 ? kKinds[kind] : "of an unknown kind", Little32(r, 52), Little32(r, 56),
                    Little32(r, 44), Little32(r, 48), TextOf(r, 0, 36).c_str());
    }
    // A PSAM's file 0015 is recognized by its first byte 0x88; the terminal number is bytes 6 to
    // 9, shown as 8 hex digits.
    if (profile == "psam" && info != nullptr && info->data.size() >= 14 && info->data[0] == 0x88)
        std::printf("PSAM: terminal number %s\n", HexOf(info->data, 6, 4).c_str());
    // Only a file of exactly 30 bytes is read as the application's file; its last byte marks what
    // the platform put on the card.
    if (profile == "usercard" && info != nullptr && info->data.size() == 30) {
        const sim::Bytes& r = info->data;
        const std::uint8_t mark = r[29];
        // 'A' is ID only, 'B' wallet only and 'C' both; any other byte, the zeros of a blank file
        // included, means no platform application yet.
        if (mark == 'A' || mark == 'B' || mark == 'C') {
            // The card number is bytes 12-19 and the validity dates are bytes 20-23 and 24-27, all
            // printed as hex; the application is named by up to 16 bytes of its directory name.
            std::printf("user card %s: application %s, card number %s, valid %s to %s\n", HexOf(d.name, 0, 16).c_str(),
                        mark == 'A' ? "ID" : mark == 'B' ? "wallet" : "ID and wallet", HexOf(r, 12, 8).c_str(),
                        HexOf(r, 20, 4).c_str(), HexOf(r, 24, 4).c_str());
            // The holder file 0016 must be exactly 75 bytes: class at 0, sub-class at 1, name in
            // 2-21, certificate text in 22-53, certificate type at 54, further text in 55-74.
            if (const auto* person = FileOf(d, 0x0016); person != nullptr && person->data.size() == 75)
                std::printf("holder \"%s\", certificate %u \"%s\", class %u, sub-class %u, further \"%s\"\n",
                            TextOf(person->data, 2, 20).c_str(), person->data[54], TextOf(person->data, 22, 32).c_str(),
                            person->data[0], person->data[1], TextOf(person->data, 55, 20).c_str());
        } else {
            std::printf("user card %s: no platform application yet\n", HexOf(d.name, 0, 16).c_str());
        }
    }
    // Children come after their parent, so the output follows the directory tree depth-first.
    for (const auto& child : d.children) Decode(*child, profile);
}

// The sector map of a Mifare card: which sectors are still in the transport state and which the
// platform has given keys of its own, with the access bytes it wrote.
void DecodeSectors(const sim::mifare::MifareClassic1K& card) {
    std::printf("sector map:");
    for (int sector = 0; sector < 16; ++sector) {
        // Block 4 * sector + 3 is the sector's trailer, with key A in bytes 0-5 and the access
        // bytes in 6-8; sector 2's trailer is block 11.
        const auto trailer = card.BlockAt(4 * sector + 3);
        const bool transportKey = std::all_of(trailer.begin(), trailer.begin() + 6, [](auto b) { return b == 0xFF; });
        const bool transportAccess = trailer[6] == 0xFF && trailer[7] == 0x07 && trailer[8] == 0x80;
        // A sector counts as transport only when both its key A and its access bytes are still in
        // the transport state. Otherwise its three access bytes are printed, with "own-keys/" in
        // front when key A has changed.
        if (transportKey && transportAccess) std::printf(" %d:transport", sector);
        else std::printf(" %d:%s%02X%02X%02X", sector, transportKey ? "" : "own-keys/", trailer[6], trailer[7], trailer[8]);
    }
    std::printf("\n");
}

// Puts a chosen record into the record file 0018 of a CPU user card's application.
void SetRecord(sim::cpucard::CpuCard& card, const std::string& name, int n, const std::string& hex) {
    // Exactly 46 hex digits in either case; the invalid_argument reaches main's handler as wrong
    // usage.
    if (hex.size() != 46 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("a record is 23 bytes, 46 hexadecimal digits");
    sim::Bytes record;
    // Each pair of digits becomes one byte; the check above ensures that stoi only sees two valid
    // hex digits.
    for (std::size_t i = 0; i < hex.size(); i += 2)
        record.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // Only the applications directly under the master file are searched, and the first record file
    // 0018 found is the one changed.
    for (auto& app : card.Mf().children) {
        for (auto& f : app->files) {
            if (f.fid != 0x0018 || !f.isRecordFile) continue;
            // n must lie from 1 to the file's capacity and be at most one past the records held,
            // so records fill without gaps. With 3 of 10 held, n 4 appends, n 2 overwrites and n 5
            // is refused; Set's failed parse (-1) is refused here too.
            if (n < 1 || static_cast<std::size_t>(n) > f.recordCapacity || static_cast<std::size_t>(n) > f.records.size() + 1)
                throw std::invalid_argument("record " + std::to_string(n) + " cannot be set: the file holds " +
                                            std::to_string(f.records.size()) + " of " +
                                            std::to_string(f.recordCapacity) + " records");
            // Record n sits at index n - 1; when n is one past the count, the record is appended
            // instead.
            if (static_cast<std::size_t>(n) == f.records.size() + 1) f.records.push_back(record);
            else f.records[static_cast<std::size_t>(n) - 1] = record;
            return;
        }
    }
    // Reached when no application holds a record file 0018, for example on a key card or PSAM.
    throw std::invalid_argument(name + " has no record file 0018 (no CPU user card)");
}

// Makes a data block of a Mifare card refuse writes through its sector's access bits.
void SetBlockReadOnly(sim::mifare::MifareClassic1K& card, int n, const std::string& text) {
    // Block 0 and the trailers (n % 4 == 3: blocks 3, 7, ... 63) are refused as wrong usage.
    if (n < 1 || n > 63 || n % 4 == 3) throw std::invalid_argument("block " + text + " is no data block (1 to 63, no trailer)");
    // For block 9 the trailer is 9 / 4 * 4 + 3 = 11 (sector 2), and the block's place in its
    // sector, used as the index below, is 9 % 4 = 1.
    auto trailer = card.BlockAt(n / 4 * 4 + 3);
    auto conditions = sim::mifare::DecodeAccessBits(trailer.data() + 6);
    // Bits that do not decode are a runtime_error, which main reports as a failure, not as wrong
    // usage.
    if (!conditions) throw std::runtime_error("the access bits of sector " + std::to_string(n / 4) + " are damaged");
    (*conditions)[n % 4] = 2;  // C1 C2 C3 = 0 1 0: read with key A or B, write never
    const auto bytes = sim::mifare::EncodeAccessBits(*conditions);
    // Only the access bytes from trailer byte 6 on are replaced; the keys are kept, and Program
    // writes the whole trailer back.
    std::copy(bytes.begin(), bytes.end(), trailer.begin() + 6);
    card.Program(n / 4 * 4 + 3, trailer);
}

// Gives a sector of a Mifare card keys of another system, access bits kept.
void SetSectorForeign(sim::mifare::MifareClassic1K& card, int n, const std::string& text) {
    // A number that failed to parse arrives as -1 and is refused here as wrong usage.
    if (n < 0 || n > 15) throw std::invalid_argument("sector " + text + " is no sector (0 to 15)");
    auto trailer = card.BlockAt(n * 4 + 3);
    static const std::uint8_t kForeign[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    // Key A fills trailer bytes 0-5 and key B bytes 10-15, both with the same key, while bytes 6-9
    // keep the access bits; sector 5's trailer is block 23.
    std::copy(kForeign, kForeign + 6, trailer.begin());
    std::copy(kForeign, kForeign + 6, trailer.begin() + 10);
    card.Program(n * 4 + 3, trailer);
}

// Changes a card as a card programmer would (`set`), holding it as a host holds a card it is
// connected to, so that no other process uses it meanwhile.
int Set(const sim::bench::BenchFolder& bench, const std::vector<std::string>& words) {
    // main has already checked that words holds exactly four entries: card, what, N and the last
    // word.
    const std::string& name = words[0];
    const auto cards = bench.Cards();
    if (std::find(cards.begin(), cards.end(), name) == cards.end())
        throw std::invalid_argument("no card \"" + name + "\" on the bench");
    // n stays -1 when words[2] is not a whole decimal number ("3x" or "x"), and the setters' range
    // checks reject that.
    int n = -1;
    try {
        std::size_t used = 0;
        n = std::stoi(words[2], &used);
        if (used != words[2].size()) n = -1;
    } catch (const std::exception&) {
    }
    // The hold keeps the card file to this process until Set returns, waiting at most the bench's
    // lock limit, so that loading, changing and saving happen without another process in between.
    const auto hold = bench.TakeCard(name, sim::bench::kBenchLockLimitMs);
    const std::shared_ptr<sim::Card> card = sim::bench::LoadBenchCard(hold->Path());
    // At most one cast succeeds; a request that does not fit the card, such as a block on a CPU
    // card, falls to the final else.
    auto* m1 = dynamic_cast<sim::mifare::MifareClassic1K*>(card.get());
    auto* cpu = dynamic_cast<sim::cpucard::CpuCard*>(card.get());
    std::string done;
    if (words[1] == "record" && cpu != nullptr) {
        SetRecord(*cpu, name, n, words[3]);
        done = "record " + words[2] + " of " + name + " is set";
    } else if (words[1] == "block" && words[3] == "readonly" && m1 != nullptr) {
        SetBlockReadOnly(*m1, n, words[2]);
        done = "block " + words[2] + " of " + name + " refuses writes";
    } else if (words[1] == "sector" && words[3] == "foreign" && m1 != nullptr) {
        SetSectorForeign(*m1, n, words[2]);
        done = "sector " + words[2] + " of " + name + " has keys of another system";
    } else {
        throw std::invalid_argument("set takes CARD block N readonly or CARD sector N foreign (Mifare cards), or "
                                    "CARD record N HEX (CPU user cards)");
    }
    // Saved only after the change succeeded, with the stamp that the hold carries; an exception
    // above leaves the file as it was.
    sim::bench::SaveBenchCard(*card, hold->Path(), hold->Stamp());
    std::printf("%s\n", done.c_str());
    return 0;
}

// The first line of the card file decides its kind. A failure of the image tool gives exit status
// 1, and the decoding is only done after it succeeds.
int Show(const sim::bench::BenchFolder& bench, const std::string& card) {
    const std::string path = bench.CardPath(card);
    std::ifstream in(path);
    std::string first;
    // A missing, unreadable or empty file counts as an unknown card, which is wrong usage.
    if (!in || !std::getline(in, first)) throw std::invalid_argument("no card \"" + card + "\" on the bench");
    // rfind with position 0 tests only for a prefix: the line must begin with the Mifare image's
    // header.
    const bool mifare = first.rfind("norix-mifare-card", 0) == 0;
    const int rc = mifare ? sim::mifare::RunMifareImageTool({"show", path}, std::cout, std::cerr)
                          : sim::cpucard::RunCardImageTool({"show", path}, std::cout, std::cerr);
    if (rc != 0) return 1;
    // The image tools write through std::cout but the decoders use printf, so flushing first keeps
    // the two outputs in order.
    std::cout.flush();
    if (mifare) {
        DecodeSectors(*sim::mifare::LoadMifareImage(path));
    } else {
        const auto cpu = sim::cpucard::LoadCardImage(path);
        Decode(cpu->Mf(), cpu->Profile());
    }
    return 0;
}

// Shows a PC/SC result code as 0x followed by at least 8 zero-padded uppercase hex digits.
std::string StatusText(LONG rc) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(rc));
    return text;
}

// Sends one command to the card of a reader through the bench's own provider (the provider of
// NORIX_PCSC_PROVIDER=sim on this folder), so the card is loaded, held and saved as for any host.
int Apdu(const sim::bench::BenchFolder& bench, const std::string& readerSpec, const std::string& hex) {
    std::vector<BYTE> command;
    // An even number of hex digits and at least 8 of them, so the command has at least the 4
    // header bytes.
    if (hex.size() % 2 != 0 || hex.size() < 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("the command \"" + hex + "\" is not at least 4 bytes in hexadecimal");
    for (std::size_t i = 0; i < hex.size(); i += 2)
        command.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // The reader is resolved by the same FindReader as insert and remove, so a name, a list number
    // or contact, contactless or sam all work.
    const std::string reader = bench.Readers().at(bench.FindReader(readerSpec)).reader;
    ::setenv("NORIX_SIM_BENCH", bench.Folder().c_str(), 1);
    ::setenv("NORIX_PCSC_PROVIDER", "sim", 1);
    // The provider is chosen, and its bench found, from the environment, so both settings are put
    // into this process's environment before this call.
    const std::shared_ptr<platform::PcscApi> api = platform::PcscApiFromSetting();
    SCARDCONTEXT context = 0;
    if (api->EstablishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS)
        throw std::runtime_error("the bench in " + bench.Folder() + " serves no readers");
    // The service lists the reader under its name as PC/SC gives it (the bench's name and more).
    std::vector<std::string> listed;
    // The result is not checked: if listing fails, listed stays empty and the bench's own name is
    // used as it is.
    api->ListReaders(context, &listed);
    std::string name = reader;
    // When several listed names begin with the bench name, the last one wins.
    for (const std::string& l : listed)
        if (l.rfind(reader, 0) == 0) name = l;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Exclusive sharing keeps other clients out while the command runs; either protocol is
    // accepted, and the chosen one goes to Transmit.
    LONG rc = api->Connect(context, name, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol);
    if (rc != SCARD_S_SUCCESS) {
        api->ReleaseContext(context);
        throw std::runtime_error("no card to connect to in " + reader + " (" + StatusText(rc) + ")");
    }
    // 258 bytes hold 256 data bytes plus the two status bytes; length goes in as the room and
    // comes back as the reply's size.
    BYTE reply[258];
    DWORD length = sizeof reply;
    rc = api->Transmit(card, protocol, command.data(), static_cast<DWORD>(command.size()), reply, &length);
    // The disconnect, which unpowers the card and so saves it, runs even after a failed transmit,
    // and the context is released before any throw, so nothing stays held.
    const LONG end = api->Disconnect(card, SCARD_UNPOWER_CARD);
    api->ReleaseContext(context);
    // A failed transmit is reported before a failed save, because the reply would be worthless.
    if (rc != SCARD_S_SUCCESS) throw std::runtime_error("the command failed: " + StatusText(rc));
    if (end != SCARD_S_SUCCESS) throw std::runtime_error("the card was not saved: " + StatusText(end));
    // The reply, status bytes included, is printed as one line of uppercase hex.
    for (DWORD i = 0; i < length; ++i) std::printf("%02X", reply[i]);
    std::printf("\n");
    return 0;
}

}  // namespace

// Parses options and operands, checks the command and its argument count, then runs it on the
// bench. Unknown input ends with status 2, other failures go through cli.Failure, and success ends
// with 0.
int main(int argc, char** argv) {
    platform::cli::CommandLine cli("cardbench", kAbout);
    std::string folder;
    cli.Custom("--bench", "FOLDER",
               "the bench folder (default: $NORIX_SIM_BENCH, else $XDG_DATA_HOME/norix/bench, else\n"
               "~/.local/share/norix/bench)",
               [&folder](const std::string& name) -> std::string {
                   // An empty folder is refused by the parser; an empty return text accepts the
                   // value.
                   if (name.empty()) return "needs a folder";
                   folder = name;
                   return "";
               })
        .EnvNote("NORIX_SIM_BENCH", "the bench folder when --bench is not given")
        .Operands({"list", "insert READER CARD", "swap READER CARD", "remove READER", "new KIND NAME", "show CARD",
                   "set CARD block N readonly", "set CARD sector N foreign", "set CARD record N HEX",
                   "apdu READER HEX"})
        .Epilog(kCommands);
    // Parse gives an exit status when it has finished the run itself, as for help or a malformed
    // option.
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    if (folder.empty()) folder = sim::bench::DefaultBenchFolder();
    auto Usage = [&cli](const std::string& why) { return cli.UsageError(why); };
    const std::vector<std::string>& args = cli.operands();
    if (args.empty()) return Usage("no command");
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // wants prints the usage message but only returns false; each caller then returns 2 itself.
    auto wants = [&](std::size_t n, const char* form) -> bool {
        if (rest.size() == n) return true;
        Usage(std::string(command) + " takes " + form);
        return false;
    };
    // An unknown command is refused before the bench is constructed, so no folder is made for it.
    if (command != "list" && command != "insert" && command != "swap" && command != "remove" && command != "new" &&
        command != "show" && command != "apdu" && command != "set")
        return Usage("unknown command " + command);
    sim::bench::BenchFolder bench(folder);
    try {
        // Made before every command, so the first run of any command creates a fresh bench.
        bench.EnsureExists();
        if (command == "list") return wants(0, "no arguments") ? List(bench) : 2;
        if (command == "insert" || command == "swap") {
            if (!wants(2, "READER CARD")) return 2;
            bench.Insert(rest[0], rest[1]);
            // The reader is looked up again so that the message gives its full name even when
            // READER was a number or a family word.
            std::printf("%s is in %s\n", rest[1].c_str(), bench.Readers().at(bench.FindReader(rest[0])).reader.c_str());
            return 0;
        }
        if (command == "remove") {
            if (!wants(1, "READER")) return 2;
            bench.Remove(rest[0]);
            std::printf("%s is empty\n", bench.Readers().at(bench.FindReader(rest[0])).reader.c_str());
            return 0;
        }
        if (command == "new") {
            if (!wants(2, "KIND NAME")) return 2;
            bench.NewCard(rest[0], rest[1]);
            std::printf("blank %s card %s is at hand\n", rest[0].c_str(), rest[1].c_str());
            return 0;
        }
        if (command == "set") return wants(4, "CARD block N readonly, CARD sector N foreign or CARD record N HEX") ? Set(bench, rest) : 2;
        if (command == "apdu") return wants(2, "READER HEX") ? Apdu(bench, rest[0], rest[1]) : 2;
        // Only show is left by now: the check above let through no other command.
        return wants(1, "CARD") ? Show(bench, rest[0]) : 2;
    } catch (const std::invalid_argument& e) {
        // A reader, card, kind or name that the bench does not know: wrong usage.
        return Usage(e.what());
    } catch (const std::exception& e) {
        // A failure about the bench's folder or files says which settings choose the folder.
        const std::string what = e.what();
        // The hint is added only when the message contains the folder path.
        if (what.find(bench.Folder()) != std::string::npos)
            return cli.Failure(what + " (the bench folder is chosen with --bench or NORIX_SIM_BENCH)");
        return cli.Failure(what);
    }
}
