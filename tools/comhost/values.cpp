/*
 * Converts comhost's text tokens to VARIANTs and back. Tokenize splits a script line, then
 * ParseValue or ParseValues types each token by its prefix. FormatResult prints a result, and
 * ResultMatches checks it against an expectation written in the same forms. ParseAnswer and
 * AnswerName map message-box answers both ways through the one kAnswers table. Parsing and
 * matching share ParseInteger, so they accept the same number syntax.
 */
#include "tools/comhost/values.h"

#include "platform/msgbox/msgbox.h"
#include "platform/text/text.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>

namespace comhost {
namespace {

// A whole decimal integer, with an optional minus sign.
bool ParseInteger(std::string_view text, std::int64_t* out) {
    // The 20-character cap still fits the longest int64, "-9223372036854775808". The end check
    // rejects trailing text such as "12x", and from_chars rejects a leading '+' or blank.
    if (text.empty() || text.size() > 20) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
}

struct AnswerNameEntry {
    int answer;
    const char* name;
};
// clang-format off
constexpr AnswerNameEntry kAnswers[] = {
    {platform::IDOK, "IDOK"},       {platform::IDCANCEL, "IDCANCEL"}, {platform::IDABORT, "IDABORT"},
    {platform::IDRETRY, "IDRETRY"}, {platform::IDIGNORE, "IDIGNORE"}, {platform::IDYES, "IDYES"},
    {platform::IDNO, "IDNO"},
};
// clang-format on

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<com::VARIANT> ParseValue(std::string_view token, std::string* error) {
    std::int64_t n = 0;
    if (token.starts_with("u:") || token.starts_with("i:")) {
        const bool unsignedValue = token[0] == 'u';
        std::string_view digits = token.substr(2);
        // The accepted range is 0..4294967295 for u: and -2147483648..2147483647 for i:, so "u:-1"
        // and "i:3000000000" are errors.
        const std::int64_t low = unsignedValue ? 0 : std::numeric_limits<std::int32_t>::min();
        const std::int64_t high =
            unsignedValue ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::int32_t>::max();
        if (!ParseInteger(digits, &n) || n < low || n > high) {
            *error = "\"" + std::string(token) + "\" is not " + (unsignedValue ? "an unsigned" : "a signed") +
                     " 32-bit number";
            return std::nullopt;
        }
        return unsignedValue ? com::MakeUI4(static_cast<std::uint32_t>(n)) : com::MakeI4(static_cast<std::int32_t>(n));
    }
    if (token.starts_with("s:")) return com::MakeBstr(com::BstrFrom(platform::Utf8ToUtf16(token.substr(2))));
    // Only the exact word "null" gives a null BSTR; "s:null" was already taken above as the text
    // "null".
    if (token == "null") return com::MakeBstr(nullptr);
    // "5" becomes I4 5 and "3000000000" becomes UI4. "-3000000000", or a number too large for
    // int64, fits neither and falls through to BSTR text.
    if (ParseInteger(token, &n)) {
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
            return com::MakeI4(static_cast<std::int32_t>(n));
        }
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max())
            return com::MakeUI4(static_cast<std::uint32_t>(n));
    }
    return com::MakeBstr(com::BstrFrom(platform::Utf8ToUtf16(token)));
}

bool ParseValues(const std::vector<std::string>& tokens, std::vector<com::VARIANT>* values, std::string* error) {
    for (const auto& token : tokens) {
        auto value = ParseValue(token, error);
        if (!value) {
            // Clears every entry of *values, including any that were there before the call, so the
            // vector is empty on failure.
            for (auto& v : *values) com::VariantClear(&v);
            values->clear();
            return false;
        }
        values->push_back(*value);
    }
    return true;
}

std::string FormatResult(const com::VARIANT& value) {
    switch (value.vt) {
    case com::VT_BSTR:
        return value.bstrVal == nullptr ? "(null BSTR)" : platform::Utf16ToUtf8(com::BstrView(value.bstrVal));
    case com::VT_I4: return std::to_string(value.lVal);
    case com::VT_UI4: return std::to_string(value.ulVal);
    case com::VT_EMPTY: return "(no result)";
    default: return "(value of type " + std::to_string(value.vt) + ")";
    }
}

bool ResultMatches(const com::VARIANT& result, std::string_view expected) {
    // Tells a null BSTR apart from an empty one, which prints as "".
    const bool nullText = result.vt == com::VT_BSTR && result.bstrVal == nullptr;
    if (expected == "null") return nullText;
    if (expected.starts_with("s:")) {
        // A null BSTR never matches an s: form, not even "s:(null BSTR)".
        return result.vt == com::VT_BSTR && !nullText && FormatResult(result) == expected.substr(2);
    }
    if (expected.starts_with("u:") || expected.starts_with("i:")) {
        std::int64_t n = 0;
        // The prefix does not restrict the result type: "i:5" matches a UI4 of 5 as well as an I4.
        if (!ParseInteger(expected.substr(2), &n)) return false;
        if (result.vt == com::VT_I4) return result.lVal == n;
        if (result.vt == com::VT_UI4) return result.ulVal == n;
        return false;
    }
    // A bare word compares printed forms, so "5" matches I4 5, UI4 5 or the text "5", and "(no
    // result)" matches VT_EMPTY.
    return !nullText && FormatResult(result) == expected;
}

bool Tokenize(std::string_view line, std::vector<std::string>* tokens) {
    tokens->clear();
    std::string current;
    bool inToken = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                current += line[++i];
            } else {
                current += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inToken) tokens->push_back(std::move(current));
            current.clear();
            inToken = false;
        } else if (c == '"') {
            // Marking inToken lets "" yield an empty token, and a quote mid-token joins the parts,
            // so s:"a b" becomes s:a b.
            quoted = inToken = true;
        } else {
            current += c;
            inToken = true;
        }
    }
    // On an unterminated quote, tokens keep whatever was pushed before it.
    if (quoted) return false;
    if (inToken) tokens->push_back(std::move(current));
    return true;
}

int ParseAnswer(std::string_view text) {
    std::string name = Upper(text);
    // "ok" becomes "OK" and then "IDOK"; "idyes" is already "IDYES" after upper-casing.
    if (!name.starts_with("ID")) name = "ID" + name;
    for (const auto& a : kAnswers) {
        if (name == a.name) return a.answer;
    }
    std::int64_t n = 0;
    // A number is accepted only if it equals a listed answer; any other number, like any unknown
    // name, gives 0.
    if (ParseInteger(text, &n)) {
        for (const auto& a : kAnswers) {
            if (a.answer == n) return a.answer;
        }
    }
    return 0;
}

std::string AnswerName(int answer) {
    for (const auto& a : kAnswers) {
        if (a.answer == answer) return a.name;
    }
    // Answers missing from the table print as their decimal value.
    return std::to_string(answer);
}

}  // namespace comhost
