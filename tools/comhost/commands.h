// The comhost commands. Each returns the program's exit status: 0 success, 1 failure of the
// operation (a failed HRESULT or an unmet expectation), 2 wrong usage.
#pragma once

#include "platform/msgbox/console_driver.h"
#include "platform/msgbox/scripted_driver.h"

#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace comhost {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The scripted message driver of comhost: answers from a queue and reports every box, choice
// and progress line on `log`.
class ReportingMessageDriver : public platform::ScriptedMessageDriver {
public:
    explicit ReportingMessageDriver(std::FILE* log) : log_(log), progress_(nullptr, log) {}
    int Show(const platform::MessageRequest& request) override;
    void UpdateWindow(const platform::WindowView& view) override;
    int Choose(const platform::ChoiceRequest& request) override;

private:
    std::FILE* log_;
    platform::ConsoleMessageDriver progress_;  // prints the progress lines
};

// A usage error as comhost words every one: "comhost: WHY (see comhost --help)".
std::string UsageText(const std::string& why);

int Regsvr(const std::string& module, bool unregister);
int TypeInfo(const std::string& classText);
int Call(const std::string& classText, const std::string& method, const std::vector<std::string>& args);
// `driver` is the scripted driver when one is in force (for "answer" and "expect-box"), else null.
int RunScript(const std::string& path, const std::shared_ptr<ReportingMessageDriver>& driver);

// Where a script reports and how its bench actions are done. By default: comhost's standard
// output and error, and the card bench's own tool beside comhost.
struct ScriptIo {
    std::FILE* out = stdout;  // the calls and their results, "script passed"
    std::FILE* err = stderr;  // why the script stopped (NAME:LINE: ...), bench actions in boxes
    // Does a bench action ({"insert", READER, CARD} or {"remove", READER}): "" when done, else why not.
    std::function<std::string(const std::vector<std::string>&)> bench;
};
// The script read from `in`; `name` is what its messages call it.
int RunScript(std::istream& in, const std::string& name, const std::shared_ptr<ReportingMessageDriver>& driver,
              const ScriptIo& io);

}  // namespace comhost
