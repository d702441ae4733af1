// Main window: the two maintenance handlers that send nothing, and the firmware upgrade with its
// file list. The maintenance and memory commands themselves are rows of
// doorbench/commands/maintenance_commands.cpp and memory_commands.cpp, wired with the other tables.
#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/commands/memory_commands.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/window/main_window.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>

#include <algorithm>
#include <filesystem>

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

// The upgrade's file list: the files of the working folder whose names end in ".mmm", in any case,
// as the list has always matched them.
QStringList UpgradeFiles(const std::string& folder) {
    QStringList names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error)) continue;
        const QString name = FromSystemText(entry.path().filename().string());
        if (name.endsWith(QStringLiteral(".mmm"), Qt::CaseInsensitive)) names << name;
    }
    names.sort(Qt::CaseInsensitive);
    return names;
}

}  // namespace

void TfrmMain::WireMaintenance() {
    WireClick("CheckBox11", &TfrmMain::CheckBox11Click);
    WireClick("Button11", &TfrmMain::Button11Click);
    ui_->Image3->installEventFilter(new ClickFilter(this, [this] { RunHandler([this] { Image3Click(); }); }));
    ui_->FileListBox2->clear();
    ui_->FileListBox2->addItems(UpgradeFiles(paths_.work_dir));
    connect(ui_->FileListBox2, &QListWidget::itemClicked, this,
            [this] { RunHandler([this] { FileListBox2Click(); }); });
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

// The full path of the file picked goes to Label40.
void TfrmMain::FileListBox2Click() {
    const QListWidgetItem* item = ui_->FileListBox2->currentItem();
    if (item == nullptr) return;
    const std::filesystem::path path = std::filesystem::path(paths_.work_dir) / ToSystemText(item->text());
    SetControlText(ui_->Label40, FromSystemText(path.string()));
}

void TfrmMain::Button11Click() { RunFirmwareUpgrade(*commands_, {FLOWNUM, UpgradeEndWaitMs}); }

}  // namespace doorbench
