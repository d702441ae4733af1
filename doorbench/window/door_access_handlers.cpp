// Door-access data and platform client commands: the reads of the page "读平台设置的参数", the
// door data and door control of "门禁系统", the platform commands of "公用接口[主动]" (rows of the
// tables in doorbench/commands), and the list builders and small handlers of those pages. Platform
// requests are built from the window's platform fields and go to the target over its own link.
#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/commands/door_read_commands.h"
#include "doorbench/commands/door_write_commands.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/window/main_window.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <cstdio>

namespace doorbench {

namespace {

constexpr int kWeekLines = 7;
constexpr int kHolidayLines = 10;
constexpr int kGroupLines = 10;

int Lines(const QWidget* list) { return static_cast<int>(ControlLines(list).size()); }

}  // namespace

void TfrmMain::WireDoorAccess() {
    door_ = std::make_unique<DoorControls>(this);
    platform_side_ = std::make_unique<PlatformSide>();
    PlatformSide& p = *platform_side_;
    p.set_caption = [this](const QString& caption) { g_CommSndTishi = ToSystemText(caption); };
    p.current_key = [this] {
        return platform_->Locked([](const PlatformFields& f) { return KeyOf(f, f.target_device); });
    };
    // The target's number, the client's sequence and that device's key, taken together.
    p.build = [this](std::uint16_t command, const std::string& data) {
        std::string key;
        BuiltTelFrame frame = platform_->Locked([&](PlatformFields& f) {
            const RequestParts parts = TargetRequest(f);
            BuiltTelFrame built = BuildTelFrame(command, data, parts.sequence, parts.device, parts.key);
            f.g_GdCommSndCmd = command;
            key = parts.key;
            return built;
        });
        g_CommSndStr = frame.text;
        return std::pair(std::move(frame), key);
    };
    // Queue mode: the request goes into ListView3 for a controller's own connection to the platform
    // server (a TCP target only; nothing at all for another).
    p.queue = [this](std::uint16_t command, const std::string& data) {
        if (!g_GdZhudongMode) return false;
        char code[8];
        std::snprintf(code, sizeof code, "%.4X", static_cast<unsigned>(command));
        Tel_Send(code, data);
        return true;
    };
    p.adopt_key = [this](const DeviceNumber& device, const std::string& key) {
        platform_->Locked([&](PlatformFields& f) { f.device_keys[device] = key; });
        SaveDeviceKeys();  // at once: the device no longer answers under the old key
    };
    commands_->door = door_.get();
    commands_->platform = platform_side_.get();

    WireCommands(DoorReadCommands());
    WireCommands(DoorWriteCommands());
    const auto click = [this](QAbstractButton* button, std::function<void()> handler) {
        connect(button, &QAbstractButton::clicked, this, [handler] { RunHandler(handler); });
    };
    const DoorControls& d = *door_;
    click(Control<QAbstractButton>("Button21"), [this] { RunPlanReads(*commands_, false); });
    click(Control<QAbstractButton>("Button22"), [this] { RunPlanReads(*commands_, true); });
    // Button14: doors 0 and 3 closed, 1 and 2 open.
    click(Control<QAbstractButton>("Button14"), [this] {
        for (std::size_t k = 0; k < 4; ++k) ui_->door_images[k]->setPixmap(DoorPicture(k == 1 || k == 2));
    });
    // The list builders; the week, holiday and multi-card lists take only so many lines.
    click(Control<QAbstractButton>("Button65"), [&d] { AddControlLine(d.Memo16, CardLine(d)); });
    click(Control<QAbstractButton>("Button62"), [&d] {
        if (Lines(d.Memo17) < kWeekLines) AddControlLine(d.Memo17, DayLine(d));
    });
    click(Control<QAbstractButton>("Button61"), [&d] {
        if (Lines(d.Memo1) < kHolidayLines) AddControlLine(d.Memo1, HolidayLine(d));
    });
    click(Control<QAbstractButton>("Button66"), [&d] {
        if (Lines(d.ListBox3) < kGroupLines) AddControlLine(d.ListBox3, d.Edit72->text());
    });
    click(Control<QAbstractButton>("Button2"), [] {
        ShowMessage(QStringLiteral("0=刷卡开门 \r2=常闭（刷卡不开门）\r3=常开（效果同刷卡开门）\r4-卡+密码\r1-多卡"));
    });
    click(Control<QAbstractButton>("Button25"), [&d] { SetControlText(d.Edit54, QStringLiteral("0800120018002300")); });
    // Edit79 follows the number of card lines; a count typed afterwards is sent as typed.
    connect(d.Memo16, &QPlainTextEdit::textChanged, this,
            [&d] { SetControlText(d.Edit79, QString::number(Lines(d.Memo16))); });
    for (QWidget* list : std::initializer_list<QWidget*>{d.Memo4, d.Memo16, d.Memo17, d.Memo1, d.Memo13, d.ListBox3}) {
        QWidget* target = list;
        if (auto* area = qobject_cast<QAbstractScrollArea*>(list)) target = area->viewport();
        target->installEventFilter(this);
        double_clicks_[target] = [list] { RunHandler([list] { SetControlLines(list, {}); }); };
    }
}

}  // namespace doorbench
