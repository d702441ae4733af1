#include "platform/msgbox/console_driver.h"

#include <cctype>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

struct Choice {
    char key;
    const char* label;
    int answer;
};

std::vector<Choice> ChoicesFor(unsigned style) {
    switch (style & MB_BUTTONMASK) {
    case MB_OKCANCEL: return {{'o', "OK", IDOK}, {'c', "Cancel", IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{'a', "Abort", IDABORT}, {'r', "Retry", IDRETRY}, {'i', "Ignore", IDIGNORE}};
    case MB_YESNOCANCEL: return {{'y', "Yes", IDYES}, {'n', "No", IDNO}, {'c', "Cancel", IDCANCEL}};
    case MB_YESNO: return {{'y', "Yes", IDYES}, {'n', "No", IDNO}};
    case MB_RETRYCANCEL: return {{'r', "Retry", IDRETRY}, {'c', "Cancel", IDCANCEL}};
    default: return {{'o', "OK", IDOK}};
    }
}

}  // namespace

int ConsoleMessageDriver::Show(const MessageRequest& request) {
    std::fprintf(out_, "[%s] %s\n", request.caption.c_str(), request.text.c_str());
    const auto choices = ChoicesFor(request.style);
    if (choices.size() == 1 || in_ == nullptr || !isatty(fileno(in_))) {
        std::fflush(out_);
        return choices.size() == 1 ? choices.front().answer : DefaultAnswer(request.style);
    }
    for (;;) {
        for (const auto& c : choices) std::fprintf(out_, " (%c) %s", c.key, c.label);
        std::fprintf(out_, " ? ");
        std::fflush(out_);
        char line[64];
        if (!std::fgets(line, sizeof line, in_)) return DefaultAnswer(request.style);
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
        for (const auto& c : choices)
            if (c.key == key) return c.answer;
    }
}

}  // namespace platform
