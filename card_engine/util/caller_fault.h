// The utility layer's one way to tell a person something: a caller's fault that it can only refuse
// (a hexadecimal text longer than any caller passes). The layer has no user interface behind it:
// the engine's message layer (card_engine/message) points these reports at ShowMessage, a message
// box, wherever it is linked in; without it they go to standard error.
#pragma once

// Takes a GBK text.
using CallerFaultReport = void (*)(const char* gbkText);

// Sets where reports go (null: standard error) and returns what was set before.
CallerFaultReport SetCallerFaultReport(CallerFaultReport report);

// Reports the GBK text where SetCallerFaultReport said.
void ReportCallerFault(const char* gbkText);
