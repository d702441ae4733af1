// Every window handler runs through RunHandler: an exception ends the handler where it was raised
// and is shown in the error box with its own text; it never reaches Qt's event loop, and the window
// keeps the state the handler left. Boxes go through the process's message layer.
#pragma once

#include <QString>

#include <functional>

namespace doorbench {

// The application title, the caption of the tool's message and error boxes.
inline constexpr char kApplicationTitle[] = "LanScout";

// Runs the handler; false when it ended by an exception (which has then been shown).
bool RunHandler(const std::function<void()>& handler);

// A plain message box with an OK button.
void ShowMessage(const QString& text);

// The error box of a handler that failed.
void ShowErrorBox(const QString& text);

}  // namespace doorbench
