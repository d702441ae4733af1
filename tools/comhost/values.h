// Typed values as comhost reads them from its command line and scripts, and results as it prints
// them.
//
//   u:N       UI4            i:N      I4
//   s:TEXT    BSTR (UTF-8)   null     a null BSTR
//   N         a bare integer: I4 when it fits, else UI4
//   TEXT      anything else: BSTR
#pragma once

#include "platform/com/variant.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace comhost {

// The value, or nothing (with `error` set) for a malformed typed form such as "u:-1" or "i:x".
std::optional<com::VARIANT> ParseValue(std::string_view token, std::string* error);

// Parses every token into `values` (appended); on the first malformed one, frees what it parsed,
// sets `error` and returns false.
bool ParseValues(const std::vector<std::string>& tokens, std::vector<com::VARIANT>* values, std::string* error);

// A result as printed: BSTR text as UTF-8, a null BSTR as "(null BSTR)", numbers in decimal.
std::string FormatResult(const com::VARIANT& value);

// Whether a result meets an expectation written in the value forms above: "null" wants a null
// BSTR, s:TEXT a text, u:N and i:N a number of that value, and a bare word the printed form.
bool ResultMatches(const com::VARIANT& result, std::string_view expected);

// Splits a script line at blanks; double quotes group (with \" and \\ inside) and are removed,
// so s:"two words" is one token. False for an unterminated quote.
bool Tokenize(std::string_view line, std::vector<std::string>* tokens);

// A message-box answer by name (OK, IDOK, cancel, IDYES, ...) or number; 0 when unknown.
int ParseAnswer(std::string_view text);
std::string AnswerName(int answer);

}  // namespace comhost
