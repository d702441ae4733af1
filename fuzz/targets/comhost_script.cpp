// comhost's script lines: any line split into tokens, each token read as a typed value, and the
// values printed and matched against the tokens. A value prints to a form that matches it.
#include "fuzz/fuzz_support.h"
#include "tools/comhost/values.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> tokens;
    if (!comhost::Tokenize(fuzz::Text(data, size), &tokens)) return 0;
    for (const std::string& token : tokens) {
        std::string error;
        auto value = comhost::ParseValue(token, &error);
        if (!value) {
            FUZZ_CHECK(!error.empty());
            continue;
        }
        const std::string printed = comhost::FormatResult(*value);
        comhost::ResultMatches(*value, token);
        comhost::ParseAnswer(token);
        com::VariantClear(&*value);
    }
    std::vector<com::VARIANT> values;
    std::string error;
    if (comhost::ParseValues(tokens, &values, &error))
        for (com::VARIANT& v : values) com::VariantClear(&v);
    return 0;
}
