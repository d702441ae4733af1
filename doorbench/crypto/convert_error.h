// The error that a strict text-to-number conversion raises. A window handler that meets it ends at
// that step and the error box shows its text, as the tool has always reported a bad edit text.
#pragma once

#include <stdexcept>
#include <string>

namespace doorbench {

class ConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "'abc' is not a valid integer value": the wording of the conversion error for a decimal text.
[[noreturn]] void ThrowNotInteger(const std::string& text);

}  // namespace doorbench
