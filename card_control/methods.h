// The control's 19 automation methods as data: one table of {description, handler} (the
// description is also the type library's), one table of refusals per method, and the frame in
// CnorixctlCtrl that runs them.
#pragma once

#include "card_control/dialogs.h"
#include "platform/com/typelib.h"
#include "platform/com/variant.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace norixctl {

// What a method answers, before it becomes a VARIANT of the declared result type.
struct MethodResult {
    enum Kind { Number, Text, NullText } kind = Number;
    std::uint32_t number = 0;  // an I4 result as its bit pattern
    std::string text;          // 8-bit text of the ANSI code page

    static MethodResult Of(std::uint32_t value) { return {Number, value, {}}; }
    static MethodResult OfText(std::string value) { return {Text, 0, std::move(value)}; }
    static MethodResult Null() { return {NullText, 0, {}}; }
};

// One call as its handler sees it: the arguments in declared order, the texts converted into
// their buffers, the window, and the security mode and silent flag read when the call started.
struct MethodCall {
    CDistribCard* window = nullptr;  // null for the two methods that set process-wide state
    std::span<const com::VARIANT> args;
    std::vector<std::string> texts;  // per argument: its 8-bit text when it is a text, else ""
    std::uint32_t mode = 0;
    bool silent = false;

    std::uint32_t U4(std::size_t i) const { return args[i].ulVal; }
    std::int32_t I4(std::size_t i) const { return args[i].lVal; }
    const char* Text(std::size_t i) const { return texts[i].c_str(); }
};

using MethodHandler = MethodResult (*)(MethodCall& call);

struct ParamSpec {
    const char* name;
    com::VARTYPE vt;       // VT_UI4, VT_I4, VT_BSTR, or VT_LPWSTR (passed as a BSTR)
    std::uint16_t buffer;  // texts: the bytes of the method's buffer, terminator included
};

struct MethodDesc {
    com::DISPID id;
    const char* name;
    com::VARTYPE result;
    std::vector<ParamSpec> params;
    MethodHandler handler;
};

// The 19 methods, DISPIDs 1 to 19 in order.
const std::vector<MethodDesc>& Methods();
const MethodDesc* FindMethod(com::DISPID id);
// The type library norixctlLib built from the table.
const com::TypeLibDesc& TypeLib();

// --- refusals ---------------------------------------------------------------------------------

enum class Shown { Always, UnlessSilent, Never };

enum class Refuse {
    ModeArgAbove3BeforeWindow,  // the method's first argument (its mode) above 3, before any window
    ModeArgAbove3,              // the same, once the window exists
    Mode1,                      // security mode 1
    ModeNot0,                   // security mode other than 0
    Silent,                     // the silent flag set
    Mode2AndModeArgBelow3,      // security mode 2 and the method's first argument below 3
};

// The result of a refused, busy or windowless call.
enum class Answer { Empty, Null, Zero, MinusOne, MinusThousandOne };

struct Refusal {
    Refuse when;
    const char* message;  // GBK; null: refused without a message
};

struct Gate {
    com::DISPID id;
    Shown shown;
    std::vector<Refusal> refusals;  // tested in this order
    Answer refused;
    Answer busy;
    Answer noWindow;
};

// The gate of a method that runs in the frame; null for norix_set_security_model and
// norix_set_silent, which run without window and busy flag.
const Gate* GateOf(com::DISPID id);
bool Applies(Refuse when, const MethodCall& call);
// Why a refusal that shows no message refused the call (GBK), for the call's report.
std::string ReasonOf(Refuse when, const MethodDesc& method, const MethodCall& call);
MethodResult AnswerOf(Answer answer);

// Host texts written to the daily log: control characters (CR, LF, ...) as \xHH, so that a text
// cannot make a line of its own.
std::string EscapeForLog(const std::string& text);

}  // namespace norixctl
