// Main window: the two maintenance handlers that send nothing. The maintenance commands themselves
// are rows of doorbench/commands/maintenance_commands.cpp, wired with the other tables.
#include "doorbench/base/handler_guard.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/window/main_window.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>

namespace doorbench {

namespace {

// Calls `on_click` when the watched picture is clicked (pressed and released with the left button).
class ClickFilter : public QObject {
public:
    ClickFilter(QObject* parent, std::function<void()> on_click) : QObject(parent), on_click_(std::move(on_click)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease) {
            on_click_();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> on_click_;
};

}  // namespace

void TfrmMain::WireMaintenance() {
    WireClick("CheckBox11", &TfrmMain::CheckBox11Click);
    ui_->Image3->installEventFilter(
        new ClickFilter(this, [this] { RunHandler([this] { Image3Click(); }); }));
}

// Select all: every box of the initialisation selection takes CheckBox11's state.
void TfrmMain::CheckBox11Click() {
    for (QCheckBox* box : ui_->init_flags) SetChecked(box, IsChecked(ui_->CheckBox11));
}

// From the 11th click on, the memory group shows.
void TfrmMain::Image3Click() {
    ++Image3Tag;
    if (Image3Tag > 10) ui_->GroupBox16->setVisible(true);
}

}  // namespace doorbench
