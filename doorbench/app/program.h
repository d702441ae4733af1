// The program block: the forms in their order of creation, and the run of the message loop.
#pragma once

#include "doorbench/base/paths.h"
#include "doorbench/window/main_window.h"
#include "doorbench/window/other_forms.h"

#include <memory>

namespace doorbench {

// Members are destroyed in reverse order: the other forms go before the main window.
struct DoorbenchForms {
    std::unique_ptr<TfrmMain> frmMain;
    std::unique_ptr<TForm1> Form1;  // the cipher calculator, created and never shown
    std::unique_ptr<TForm2> Form2;
    std::unique_ptr<TForm4> Form4;
    std::unique_ptr<TForm3> Form3;
};

// Creates the forms in the order frmMain, Form1, Form2, Form4, Form3. An error in a form's create
// handler is shown once and the creation of that form and of the ones after it goes on.
DoorbenchForms CreateForms(const DoorbenchPaths& paths);

// Runs the tool: application title "LanScout", message boxes through Qt, the main window shown
// until it closes.
int RunDoorbench(int argc, char** argv);

}  // namespace doorbench
