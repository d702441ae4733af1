// Console driver: prints each box to standard error; when the box offers a choice and standard
// input is a terminal, asks for the answer there, otherwise takes the default answer. A window
// shows as a progress line (its banner's first line, its step and a bar) printed again whenever
// one of them changes while it is shown, from the moment its step is set on (until then it holds
// the texts left from before: the template's placeholders or the last operation's); a choice lists its options by number and, on a
// terminal, reads the number (an empty line keeps the checked option, 'c' cancels); without a
// terminal nobody can choose, so it is cancelled.
#pragma once

#include "platform/msgbox/msgbox.h"

#include <cstdio>
#include <string>

namespace platform {

class ConsoleMessageDriver : public MessageDriver {
public:
    explicit ConsoleMessageDriver(std::FILE* in = stdin, std::FILE* out = stderr) : in_(in), out_(out) {}
    // With `waitOnOk`, a box with only OK also waits on a terminal, for Enter: a host that runs a
    // control on the console gives the person time to do what the box asks (swap a card).
    ConsoleMessageDriver(std::FILE* in, std::FILE* out, bool waitOnOk) : in_(in), out_(out), waitOnOk_(waitOnOk) {}
    int Show(const MessageRequest& request) override;
    void UpdateWindow(const WindowView& view) override;
    int Choose(const ChoiceRequest& request) override;

private:
    std::FILE* in_;
    std::FILE* out_;
    bool waitOnOk_ = false;
    std::string lastLine_;
};

}  // namespace platform
