/*
 * Renders message boxes, progress windows and choices as text on the streams given to
 * ConsoleMessageDriver. Show maps the style's button bits to keyed choices through ChoicesFor. It
 * then waits for Enter, returns at once, or reads lines until one's first letter matches a key.
 * UpdateWindow builds one progress line and prints it only when it differs from the last one
 * printed, and Choose prints numbered options and reads an index.
 */
#include "platform/msgbox/console_driver.h"

#include <algorithm>

#include <cctype>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// One button of the console prompt: the letter typed to pick it, its printed label and the
// MessageAnswer it returns.
struct Choice {
    char key;
    const char* label;
    int answer;
};

std::vector<Choice> ChoicesFor(unsigned style) {
    // MB_OK and any unknown button value fall through to a single OK.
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
    const bool terminal = in_ != nullptr && isatty(fileno(in_));
    // On end of input a newline is printed so later output starts on its own line; the answer is
    // IDOK whatever was typed.
    if (choices.size() == 1 && waitOnOk_ && terminal) {
        std::fprintf(out_, " (Enter) OK ? ");
        std::fflush(out_);
        char line[64];
        if (std::fgets(line, sizeof line, in_) == nullptr) std::fputc('\n', out_);
        return IDOK;
    }
    // A single button answers itself; without a terminal, a box with several buttons takes
    // DefaultAnswer, so MB_YESNO gives IDNO.
    if (choices.size() == 1 || !terminal) {
        std::fflush(out_);
        return choices.size() == 1 ? choices.front().answer : DefaultAnswer(request.style);
    }
    for (;;) {
        for (const auto& c : choices) std::fprintf(out_, " (%c) %s", c.key, c.label);
        std::fprintf(out_, " ? ");
        std::fflush(out_);
        char line[64];
        if (!std::fgets(line, sizeof line, in_)) return DefaultAnswer(request.style);
        // Only the first character counts, case-folded, so "Yes" and "y" both pick Yes; an
        // unmatched key prompts again.
        const char key = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
        for (const auto& c : choices)
            if (c.key == key) return c.answer;
    }
}

void ConsoleMessageDriver::UpdateWindow(const WindowView& view) {
    if (!view.visible) {
        lastLine_.clear();
        return;
    }
    // The banner's first line names the operation; the other texts are the step and the labels.
    std::string banner;
    std::string step;
    for (const auto& [id, text] : view.texts) {
        if (id == view.bannerControl) banner = text.substr(0, text.find('\n'));
        if (id == view.stepControl) step = text;
    }
    if (std::find(view.setSinceShown.begin(), view.setSinceShown.end(), view.stepControl) == view.setSinceShown.end())
        return;
    // An empty or inverted range uses span 1. With range 0..200 and position 50, percent is 25, so
    // filled is 5: five '#' and fifteen '.'.
    const int span = view.rangeMax > view.rangeMin ? view.rangeMax - view.rangeMin : 1;
    int percent = (view.position - view.rangeMin) * 100 / span;
    // The clamp keeps filled within 0..20, so 20 - filled never goes negative.
    percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    const int filled = percent / 5;
    std::string line = "[" + view.title + "] " + banner + " | " + step + " [" + std::string(filled, '#') +
                       std::string(20 - filled, '.') + "] " + std::to_string(percent) + "%";
    // An update with the same texts and percent prints nothing again.
    if (line == lastLine_) return;
    lastLine_ = line;
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

int ConsoleMessageDriver::Choose(const ChoiceRequest& request) {
    std::fprintf(out_, "[%s] %s\n%s\n", request.title.c_str(), request.instruction.c_str(), request.group.c_str());
    for (std::size_t i = 0; i < request.options.size(); ++i)
        std::fprintf(out_, " %c%zu) %s\n", static_cast<int>(i) == request.initial ? '*' : ' ', i,
                     request.options[i].c_str());
    if (in_ == nullptr || !isatty(fileno(in_))) {
        std::fprintf(out_, " (no terminal to choose on: cancelled)\n");
        std::fflush(out_);
        return kChoiceCancelled;
    }
    for (;;) {
        std::fprintf(out_, " number, Enter for the checked one, c to cancel ? ");
        std::fflush(out_);
        char line[64];
        if (!std::fgets(line, sizeof line, in_)) return kChoiceCancelled;
        if (line[0] == '\n') return request.initial;
        if (std::tolower(static_cast<unsigned char>(line[0])) == 'c') return kChoiceCancelled;
        char* end = nullptr;
        // strtol must read at least one digit and stop at the newline or end: "2\n" picks 2, while
        // "2x" or "-1" prompts again.
        const long index = std::strtol(line, &end, 10);
        if (end != line && (*end == '\n' || *end == '\0') && index >= 0 &&
            index < static_cast<long>(request.options.size()))
            return static_cast<int>(index);
    }
}

}  // namespace platform
