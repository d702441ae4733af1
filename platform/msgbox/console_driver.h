// Console driver: prints each box to standard error; when the box offers a choice and standard
// input is a terminal, asks for the answer there, otherwise takes the default answer.
#pragma once

#include "platform/msgbox/msgbox.h"

#include <cstdio>

namespace platform {

class ConsoleMessageDriver : public MessageDriver {
public:
    explicit ConsoleMessageDriver(std::FILE* in = stdin, std::FILE* out = stderr) : in_(in), out_(out) {}
    int Show(const MessageRequest& request) override;

private:
    std::FILE* in_;
    std::FILE* out_;
};

}  // namespace platform
