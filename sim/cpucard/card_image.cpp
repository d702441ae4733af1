/*
 * Turns a CpuCard into a line-based text image and rebuilds a card from one. SaveCardImage writes
 * a magic line, then profile, atr, uid, style and state lines, then the directory tree in
 * pre-order through WriteDirectory, then "end". LoadCardImage reads the same lines back through
 * Reader, which counts lines so that every error names one. A stack of the open directory at each
 * depth rebuilds the tree, so each key, ef, rec and purse line belongs to the directory opened
 * most recently. A blank card of the named profile is made first, and its profile state and the
 * rebuilt MF are installed only after "end" has been read.
 */
#include "sim/cpucard/card_image.h"

#include "sim/card/image_file.h"
#include "sim/cpucard/key_card.h"
#include "sim/cpucard/psam.h"
#include "sim/cpucard/user_card.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace sim::cpucard {
namespace {

constexpr const char* kMagic = "norix-cpu-card 1";

// Lowercase hex, two digits per byte, so {0x3F, 0x00} gives "3f00". An empty byte string becomes
// "-" so that every field stays one whitespace-separated word; ParseHex maps "-" back to empty.
std::string Hex(const Bytes& b) {
    if (b.empty()) return "-";
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// Fixed-size arrays such as key values are copied into Bytes so they get the same text form.
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& a) {
    return Hex(Bytes(a.begin(), a.end()));
}

// Inverse of Hex. It takes digits of either case, so "0A1b" gives {0x0A, 0x1B}. An odd length or
// any non-hex character gives nullopt.
std::optional<Bytes> ParseHex(const std::string& s) {
    if (s == "-") return Bytes{};
    if (s.size() % 2 != 0) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int v = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = s[j];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + d;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Writes one directory, then recurses into its children with depth + 1. The loader attaches key,
// file and purse lines to the directory opened last, so they must come before any child's dir
// line, as they do here.
void WriteDirectory(std::ostream& out, const Directory& d, int depth) {
    out << "dir " << depth << ' ' << std::hex << d.fid << std::dec << ' ' << Hex(d.name) << ' '
        << (d.hasKeyFile ? 1 : 0) << ' ' << Hex(d.attributes) << '\n';
    for (const auto& k : d.keys)
        out << "key " << int(k.type) << ' ' << int(k.index) << ' ' << Hex(k.attributes) << ' ' << Hex(k.value) << '\n';
    for (const auto& f : d.files) {
        // One word per stored record follows the fixed fields, so this line grows with the record
        // count.
        if (f.isRecordFile) {
            out << "rec " << std::hex << f.fid << std::dec << ' ' << int(f.sfi) << ' ' << f.recordLength << ' '
                << f.recordCapacity << ' ' << Hex(f.attributes);
            for (const auto& r : f.records) out << ' ' << Hex(r);
            out << '\n';
        } else {
            // The loader rejects a transparent file whose data is empty ("-").
            out << "ef " << std::hex << f.fid << std::dec << ' ' << int(f.sfi) << ' '
                << (f.access == WriteAccess::Free ? "free" : "mac") << ' ' << int(f.macKeyNumber) << ' ' << Hex(f.data)
                << ' ' << Hex(f.attributes) << '\n';
        }
    }
    // A purse line attaches to the directory being written, because its children's dir lines come
    // after it.
    if (d.purse)
        out << "purse " << d.purse->balance << ' ' << d.purse->onlineCounter << ' ' << d.purse->offlineCounter << ' '
            << d.purse->overdraftLimit << '\n';
    for (const auto& c : d.children) WriteDirectory(out, *c, depth + 1);
}

// Returns null for an unknown profile name, which LoadCardImage reports. The blank card's ATR, UID
// and MF are later replaced by Restore.
std::unique_ptr<CpuCard> BlankOfProfile(const std::string& profile) {
    if (profile == "keycard") return std::make_unique<KeyCard>(Key16{});
    if (profile == "psam") return std::make_unique<Psam>(Key16{});
    if (profile == "usercard") return std::make_unique<UserCard>(Bytes{0x00}, Key16{}, 1, Bytes{});
    return nullptr;
}

// Line reader over the image text. line_ holds the number of the last line consumed, so Fail can
// point at the line that caused the error.
class Reader {
public:
    // Reads the first line, which must be the image's magic text.
    Reader(std::string path, std::istream& in) : path_(std::move(path)), in_(in) {
        std::string magic;
        std::getline(in_, magic);
        line_ = 1;
        if (magic != kMagic) throw std::runtime_error("card image " + path_ + ": not a card image");
    }

    // Splits the next line that has any words into its words and returns false at end of input.
    // Blank lines still advance line_, so reported numbers match the file.
    bool Next(std::vector<std::string>& fields) {
        std::string line;
        while (std::getline(in_, line)) {
            ++line_;
            std::istringstream words(line);
            fields.clear();
            for (std::string w; words >> w;) fields.push_back(w);
            if (fields.empty()) continue;  // an empty line, or one of blanks only
            return true;
        }
        return false;
    }
    [[noreturn]] void Fail(const std::string& what) const {
        throw std::runtime_error("card image " + path_ + " line " + std::to_string(line_) + ": " + what);
    }
    // Decimal parse with an upper bound. stoul's exceptions become a Fail, and so do trailing
    // characters (used != size) and values above max.
    unsigned long Number(const std::string& s, unsigned long max) const {
        std::size_t used = 0;
        unsigned long v = 0;
        try {
            v = std::stoul(s, &used, 10);
        } catch (const std::exception&) {
            Fail("not a number: " + s);
        }
        if (used != s.size() || v > max) Fail("number out of range: " + s);
        return v;
    }
    // Same checks as Number, in base 16.
    unsigned long HexNumber(const std::string& s, unsigned long max) const {
        std::size_t used = 0;
        unsigned long v = 0;
        try {
            v = std::stoul(s, &used, 16);
        } catch (const std::exception&) {
            Fail("not a hexadecimal number: " + s);
        }
        if (used != s.size() || v > max) Fail("number out of range: " + s);
        return v;
    }
    Bytes HexBytes(const std::string& s) const {
        auto b = ParseHex(s);
        if (!b) Fail("not hexadecimal bytes: " + s);
        return *b;
    }

private:
    std::string path_;
    std::istream& in_;
    int line_ = 0;
};

}  // namespace

// The whole text is built in memory first and handed to WriteImageFile in one call.
void SaveCardImage(const CpuCard& card, const std::string& path) {
    std::ostringstream out;
    out << kMagic << '\n' << "profile " << card.Profile() << '\n';
    out << "atr " << Hex(card.Atr()) << '\n' << "uid " << Hex(card.Uid()) << '\n';
    out << "style " << (card.GetResponseStyle() == ResponseStyle::Direct ? "direct" : "getresponse") << '\n';
    // The profile fills a key/value map, which std::map writes in key order. Each value must be a
    // single word, because the loader expects exactly three fields on a state line.
    std::map<std::string, std::string> state;
    card.SaveProfileState(state);
    for (const auto& [k, v] : state) out << "state " << k << ' ' << v << '\n';
    WriteDirectory(out, card.Mf(), 0);
    out << "end\n";
    const std::string text = out.str();

    WriteImageFile(path, text, "card image");
}

std::unique_ptr<CpuCard> LoadCardImage(const std::string& path) {
    std::istringstream in(ReadImageFile(path, "card image"));
    Reader r(path, in);
    std::vector<std::string> f;

    std::unique_ptr<CpuCard> card;
    Bytes atr, uid;
    ResponseStyle style = ResponseStyle::Direct;
    std::map<std::string, std::string> state;
    std::unique_ptr<Directory> mf;
    // stack[i] is the directory open at depth i, and stack.back() receives key, ef, rec and purse
    // lines.
    std::vector<Directory*> stack;  // the open directory at each depth
    bool ended = false;

    // Reading stops at the "end" line; anything after it is never read.
    while (!ended && r.Next(f)) {
        const std::string& tag = f[0];
        auto need = [&](std::size_t n) {
            if (f.size() != n) r.Fail("wrong number of fields for " + tag);
        };
        // Taken before the line is handled, so a dir line does not use it.
        Directory* dir = stack.empty() ? nullptr : stack.back();
        if (tag == "profile") {
            need(2);
            card = BlankOfProfile(f[1]);
            if (!card) r.Fail("unknown profile " + f[1]);
        } else if (tag == "atr") {
            need(2);
            atr = r.HexBytes(f[1]);
        } else if (tag == "uid") {
            need(2);
            uid = r.HexBytes(f[1]);
        } else if (tag == "style") {
            need(2);
            if (f[1] != "direct" && f[1] != "getresponse") r.Fail("unknown style " + f[1]);
            style = f[1] == "direct" ? ResponseStyle::Direct : ResponseStyle::GetResponse;
        } else if (tag == "state") {
            need(3);
            state[f[1]] = f[2];
        } else if (tag == "dir") {
            need(6);
            const auto depth = r.Number(f[1], 16);
            auto d = std::make_unique<Directory>();
            d->fid = static_cast<std::uint16_t>(r.HexNumber(f[2], 0xFFFF));
            d->name = r.HexBytes(f[3]);
            if (d->name.size() > 16) r.Fail("DF name longer than 16 bytes");
            d->hasKeyFile = r.Number(f[4], 1) == 1;
            d->attributes = r.HexBytes(f[5]);
            // Depth 0 makes the MF and resets the stack to it. A second depth-0 line fails.
            if (depth == 0) {
                if (mf) r.Fail("second MF");
                stack = {d.get()};
                mf = std::move(d);
            } else {
                // A directory at depth d needs one open at depth d - 1. Example: with stack [MF,
                // A, B], a depth-1 line resizes the stack to [MF], takes MF as parent and leaves
                // [MF, C]; a depth-2 line with stack [MF] fails.
                if (depth > stack.size()) r.Fail("directory without a parent");
                stack.resize(depth);
                d->parent = stack.back();
                stack.push_back(d.get());
                // The raw pointer was stored before ownership moved into the parent's children;
                // the Directory itself does not move.
                stack[depth - 1]->children.push_back(std::move(d));
            }
        } else if (tag == "key") {
            need(5);
            if (!dir) r.Fail("key outside a directory");
            Key k;
            k.type = static_cast<std::uint8_t>(r.Number(f[1], 255));
            k.index = static_cast<std::uint8_t>(r.Number(f[2], 255));
            k.attributes = r.HexBytes(f[3]);
            const Bytes value = r.HexBytes(f[4]);
            // Exactly 16 bytes are needed to fill the fixed key array.
            if (value.size() != 16) r.Fail("key value must be 16 bytes");
            std::copy(value.begin(), value.end(), k.value.begin());
            dir->keys.push_back(std::move(k));
        } else if (tag == "ef") {
            need(7);
            if (!dir) r.Fail("file outside a directory");
            ElementaryFile e;
            e.fid = static_cast<std::uint16_t>(r.HexNumber(f[1], 0xFFFF));
            e.sfi = static_cast<std::uint8_t>(r.Number(f[2], 31));
            if (f[3] != "free" && f[3] != "mac") r.Fail("unknown access " + f[3]);
            e.access = f[3] == "free" ? WriteAccess::Free : WriteAccess::Mac;
            e.macKeyNumber = static_cast<std::uint8_t>(r.Number(f[4], 255));
            e.data = r.HexBytes(f[5]);
            e.attributes = r.HexBytes(f[6]);
            if (e.data.empty()) r.Fail("empty file");
            dir->files.push_back(std::move(e));
        } else if (tag == "rec") {
            // Six fixed fields, then any number of records, so the field count is only bounded
            // below.
            if (f.size() < 6) r.Fail("wrong number of fields for rec");
            if (!dir) r.Fail("file outside a directory");
            ElementaryFile e;
            e.isRecordFile = true;
            e.fid = static_cast<std::uint16_t>(r.HexNumber(f[1], 0xFFFF));
            e.sfi = static_cast<std::uint8_t>(r.Number(f[2], 31));
            e.recordLength = r.Number(f[3], 255);
            e.recordCapacity = r.Number(f[4], 255);
            e.attributes = r.HexBytes(f[5]);
            for (std::size_t i = 6; i < f.size(); ++i) {
                Bytes rec = r.HexBytes(f[i]);
                if (rec.size() != e.recordLength) r.Fail("record of the wrong length");
                e.records.push_back(std::move(rec));
            }
            // Every record must have recordLength bytes, and there must be no more records than
            // recordCapacity.
            if (e.records.size() > e.recordCapacity) r.Fail("more records than the file holds");
            dir->files.push_back(std::move(e));
        } else if (tag == "purse") {
            need(5);
            if (!dir) r.Fail("purse outside a directory");
            Purse p;
            p.balance = static_cast<std::uint32_t>(r.Number(f[1], 0xFFFFFFFFul));
            p.onlineCounter = static_cast<std::uint16_t>(r.Number(f[2], 0xFFFF));
            p.offlineCounter = static_cast<std::uint16_t>(r.Number(f[3], 0xFFFF));
            // The balance may use 32 bits, but the overdraft limit is bounded to 24 bits.
            p.overdraftLimit = static_cast<std::uint32_t>(r.Number(f[4], 0xFFFFFF));
            dir->purse = p;
        } else if (tag == "end") {
            need(1);
            ended = true;
        } else {
            r.Fail("unknown entry " + tag);
        }
    }
    // The profile, atr, uid and style lines may appear anywhere before "end". Only a missing end,
    // profile or MF is checked here.
    if (!ended) throw std::runtime_error("card image " + path + ": truncated");
    if (!card) throw std::runtime_error("card image " + path + ": no profile");
    if (!mf) throw std::runtime_error("card image " + path + ": no MF");
    // Errors from the profile's state are rethrown with the file path in front.
    try {
        card->LoadProfileState(state);
    } catch (const std::exception& e) {
        throw std::runtime_error("card image " + path + ": " + e.what());
    }
    // Restore installs the tree and clears selection and authentication. The response style is set
    // after it.
    card->Restore(std::move(atr), std::move(uid), std::move(mf));
    card->SetResponseStyle(style);
    return card;
}

}  // namespace sim::cpucard
