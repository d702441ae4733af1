// The program block: the forms in their order of creation, and the run of the message loop.
#pragma once

#include "doorbench/base/paths.h"
#include "doorbench/window/main_window.h"
#include "doorbench/window/other_forms.h"

#include <QScrollArea>

#include <memory>

namespace doorbench {

// The main window as a person meets it: the main form inside a scroll area that fits the screen,
// so that the whole form can be reached on a screen smaller than it (the form keeps its own size
// and every place in it). Closing the window closes the form, which may refuse (its close
// handler keeps it open when saving fails); the form goes back to its owner when the window is destroyed.
class MainWindowFrame : public QScrollArea {
public:
    explicit MainWindowFrame(TfrmMain& form);
    ~MainWindowFrame() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    TfrmMain& form_;
};

// Members are destroyed in reverse order: the other forms go before the main window.
struct DoorbenchForms {
    std::unique_ptr<TfrmMain> frmMain;
    std::unique_ptr<TForm1> Form1;  // the cipher calculator, created and never shown
    std::unique_ptr<TForm2> Form2;
    std::unique_ptr<TForm4> Form4;
    std::unique_ptr<TForm3> Form3;
    std::unique_ptr<MainWindowFrame> window;  // holds frmMain; destroyed first, giving it back
};

// Creates the forms in the order frmMain, Form1, Form2, Form4, Form3, and the window that shows the
// main form. An error in a form's create handler is shown once and the creation of that form and of
// the ones after it goes on.
DoorbenchForms CreateForms(const DoorbenchPaths& paths);

// Runs the tool: application title "LanScout", message boxes through Qt, the main window shown
// until it closes.
int RunDoorbench(int argc, char** argv);

}  // namespace doorbench
