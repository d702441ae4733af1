/*
 * Converts a module's network-parameter block between hexadecimal digits and comma-joined text,
 * and computes an XOR check over digit pairs. NetParaHexToText walks the digits from the front
 * with a DigitReader, where each field takes a fixed number of digits, and joins the decoded
 * fields with ",". NetParaTextToHex splits the text into 14 fields and appends each field's digits
 * in the same order. Baud and parity codes map to texts through small tables in both directions,
 * and unmatched codes or texts fall back to code 0 ("9600", "N").
 */
#include "lanscout/NetPara.h"

#include "lanscout/hex_text.h"

#include <cctype>
#include <vector>

namespace lanscout {
namespace {

// Reads the block's digits from the front.
class DigitReader {
public:
    explicit DigitReader(std::string_view digits) : rest_(digits) {}

    // When fewer than count digits remain, this fails without consuming any, so a short block
    // stops the whole decode.
    bool Take(size_t count, std::string_view& part) {
        if (rest_.size() < count) return false;
        part = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return true;
    }
    bool Number(size_t count, uint32_t& value) {
        std::string_view part;
        return Take(count, part) && HexValue(part, value);
    }
    bool Decimal(size_t count, std::string& text) {
        uint32_t value = 0;
        if (!Number(count, value)) return false;
        text = std::to_string(value);
        return true;
    }
    bool Address(std::string& text) {
        text.clear();
        for (int i = 0; i < 4; ++i) {
            uint32_t value = 0;
            if (!Number(2, value)) return false;
            if (i > 0) text += '.';
            text += std::to_string(value);
        }
        return true;
    }
    // Each pair is re-encoded with ToHex, so "001a2b3c4d5e" gives "00-1A-2B-3C-4D-5E" in upper
    // case whatever case came in.
    bool Mac(std::string& text) {
        text.clear();
        for (int i = 0; i < 6; ++i) {
            std::string_view pair;
            uint32_t value = 0;
            if (!Take(2, pair) || !HexValue(pair, value)) return false;
            if (i > 0) text += '-';
            const auto byte = static_cast<uint8_t>(value);
            text += ToHex(&byte, 1);
        }
        return true;
    }

private:
    std::string_view rest_;
};

// Splits a NetParaText: each of the first 13 fields ends at the next ","; the 14th is the rest.
// A missing "," leaves that field empty and removes nothing.
std::vector<std::string_view> SplitFields(std::string_view text) {
    // Always yields exactly 14 fields, so NetParaTextToHex can index f[0] to f[13]; "1,2" gives
    // "1", twelve empty fields, then "2".
    std::vector<std::string_view> fields;
    for (int i = 0; i < 13; ++i) {
        const auto comma = text.find(',');
        if (comma == std::string_view::npos) {
            fields.emplace_back();
            continue;
        }
        fields.push_back(text.substr(0, comma));
        text.remove_prefix(comma + 1);
    }
    fields.push_back(text);
    return fields;
}

// An empty or non-decimal field fails; otherwise at least `digits` hex digits are appended.
bool AppendNumber(std::string_view field, int digits, std::string& out) {
    int32_t value = 0;
    if (!ParseInt(field, value)) return false;
    out += HexNumber(value, digits);
    return true;
}

}  // namespace

std::string BaudText(int code) {
    switch (code) {
    case 1: return "19200";
    case 2: return "38400";
    case 3: return "115200";
    default: return "9600";
    }
}

// Any text not listed, including "9600", gives code 0, which BaudText turns back into "9600".
int BaudCode(std::string_view text) {
    if (text == "115200") return 3;
    if (text == "38400") return 2;
    if (text == "19200") return 1;
    return 0;
}

std::string ParityText(int code) {
    switch (code) {
    case 1: return "O";
    case 2: return "E";
    case 3: return "M";
    case 4: return "S";
    default: return "N";
    }
}

// Compares in upper case, so "e" gives 2 just as "E" does.
int ParityCode(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "S") return 4;
    if (upper == "M") return 3;
    if (upper == "E") return 2;
    if (upper == "O") return 1;
    return 0;
}

// The fields take 2+24+4+8+12+8+8+4+8+2+2+2+2+4 = 90 digits (45 bytes); digits after them are
// ignored.
bool NetParaHexToText(std::string_view digits, std::string& text) {
    text.clear();
    DigitReader reader(digits);
    std::string ver;
    if (!reader.Decimal(2, ver)) return false;
    // ver is the hex pair read as decimal, so "01" gives "1"; any other version returns true with
    // the text left empty.
    if (ver != "1") return true;

    std::string_view serial;
    std::string port, ip, mac, mask, gateway, host_port, host_ip, udp_flag, timeout, rfu;
    uint32_t baud = 0, parity = 0;
    if (!reader.Take(24, serial)) return false;
    std::vector<uint8_t> serial_bytes;
    // The serial number is only checked as hexadecimal here, and ToHex below rewrites it in upper
    // case.
    if (!HexToBytes(serial, serial_bytes)) return false;
    if (!reader.Decimal(4, port) || !reader.Address(ip) || !reader.Mac(mac) || !reader.Address(mask) ||
        !reader.Address(gateway) || !reader.Decimal(4, host_port) || !reader.Address(host_ip) ||
        !reader.Decimal(2, udp_flag) || !reader.Decimal(2, timeout) || !reader.Number(2, baud) ||
        !reader.Number(2, parity) || !reader.Decimal(4, rfu)) {
        return false;
    }
    // This order matches the field order that SplitFields and NetParaTextToHex expect.
    const std::string fields[] = {ver,
                                  ToHex(serial_bytes),
                                  port,
                                  ip,
                                  mac,
                                  mask,
                                  gateway,
                                  host_port,
                                  host_ip,
                                  udp_flag,
                                  timeout,
                                  BaudText(static_cast<int>(baud)),
                                  ParityText(static_cast<int>(parity)),
                                  rfu};
    for (const auto& field : fields) {
        if (!text.empty()) text += ',';
        text += field;
    }
    return true;
}

std::string IPToHex(std::string_view dotted) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const auto dot = dotted.find('.');
        if ((dot == std::string_view::npos) != (i == 3)) return {};
        if (!AppendNumber(dotted.substr(0, dot), 2, out)) return {};
        // With no dot left, the whole remaining part has been consumed.
        dotted.remove_prefix(dot == std::string_view::npos ? dotted.size() : dot + 1);
    }
    return out;
}

namespace {

bool AppendAddress(std::string_view field, std::string& out) {
    const std::string hex = IPToHex(field);
    out += hex;
    // An empty result from IPToHex means failure, and nothing was appended in that case.
    return !hex.empty();
}

}  // namespace

std::string NetParaTextToHex(std::string_view text) {
    const auto f = SplitFields(text);
    // Only the exact text "1" passes; "01" does not.
    if (f[0] != "1") return {};

    std::string out = "01";
    out += f[1];
    if (!AppendNumber(f[2], 4, out) || !AppendAddress(f[3], out)) return {};
    // The MAC's digit pairs stand at fixed places; the separators between them are not looked at.
    for (size_t at : {0u, 3u, 6u, 9u, 12u, 15u}) {
        // Pairs starting past the end of the field are skipped, so a short MAC gives fewer digits.
        if (at < f[4].size()) out += f[4].substr(at, 2);
    }
    if (!AppendAddress(f[5], out) || !AppendAddress(f[6], out) || !AppendNumber(f[7], 4, out) ||
        !AppendAddress(f[8], out) || !AppendNumber(f[9], 2, out) || !AppendNumber(f[10], 2, out)) {
        return {};
    }
    // Unmatched baud or parity texts become code 0.
    out += HexNumber(BaudCode(f[11]), 2);
    out += HexNumber(ParityCode(f[12]), 2);
    if (!AppendNumber(f[13], 4, out)) return {};
    return out;
}

// e.g. "0102" gives 01 XOR 02 = "03"; an empty text gives "00".
std::optional<std::string> XorCheckHex(std::string_view digits) {
    if (digits.size() % 2 != 0) return std::nullopt;
    uint8_t check = 0;
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint32_t value = 0;
        if (HexValue(digits.substr(i, 2), value)) check ^= static_cast<uint8_t>(value);
    }
    return ToHex(&check, 1);
}

}  // namespace lanscout
