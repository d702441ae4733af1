/*
 * Builds and wires the main window. The constructor binds the window's reference members to the
 * device session's fields, builds the form, and creates the timers, communication components and
 * popup menus. It then connects every handler through RunHandler and starts the platform server
 * with its event queue, and runs FormCreate last. Double clicks go through a map of per-object
 * callbacks read by eventFilter. A close saves first and only then stops the server and accepts.
 */
#include "doorbench/window/main_window.h"

#include "doorbench/base/handler_guard.h"
#include "doorbench/commands/maintenance_commands.h"
#include "doorbench/commands/memory_commands.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/window/server_event_queue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTreeWidget>

#include <stdexcept>

namespace doorbench {

namespace {

// One timer the form creates: the object name that Timer() finds it by, its interval, and whether
// it starts running at once.
struct TimerSetting {
    const char* name;
    int interval_ms;
    bool enabled;
};

// The form's timers as stored: Timer4 runs the clock. Timer3, which ends a reply wait, is the
// device session's.
constexpr TimerSetting kTimers[] = {
    {"Timer1", 1000, false},
    {"Timer2", 1000, false},
    {"Timer4", 1000, true},
    {"Timer5", 1000, true},
};

// One popup-menu entry: the menu's object name, the action's object name that WireMenu looks up,
// and its caption as UTF-16.
struct MenuSetting {
    const char* menu;
    const char* item;
    const char16_t* caption;
};

// Popup menus: PopupMenu1 on the module list, PopupMenu3 on the device list, PopupMenu2 and
// PopupMenu4 attached to no control.
// clang-format off
constexpr MenuSetting kMenuItems[] = {
    {"PopupMenu1", "N3", u"删除"},      {"PopupMenu1", "N4", u"清空"},
    {"PopupMenu1", "N7", u"修改"},      {"PopupMenu2", "N2", u"N2"},
    {"PopupMenu3", "N1", u"选中所有"},  {"PopupMenu3", "N6", u"清除选择"},
    {"PopupMenu3", "N9", u"清空[全部删除]"}, {"PopupMenu3", "N5", u"初始化回到注册前"},
    {"PopupMenu3", "N8", u"检查是否在线"},   {"PopupMenu3", "N10", u"添加"},
    {"PopupMenu3", "N11", u"修改"},     {"PopupMenu4", "N12", u"删除"},
    {"PopupMenu4", "N13", u"清空"},
};
// clang-format on

}  // namespace

// The reference members are bound to the session's fields, so link_ must exist first; its
// declaration ahead of them in the class guarantees that, whatever order this list is written in.
TfrmMain::TfrmMain(DoorbenchPaths paths, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      link_(std::make_unique<DeviceLink>(this)),
      DeviceSelect(link_->Fields().target),
      g_commPwd(link_->Fields().mac_key),
      g_CommSndBuffer(link_->Fields().send_buffer),
      g_CommSndLen(link_->Fields().send_length),
      g_CommSndStr(link_->Fields().send_text),
      g_CommRecvbuf(link_->Fields().receive_buffer),
      g_CommRecvLen(link_->Fields().receive_length),
      g_CommRecvStr(link_->Fields().receive_text),
      paths_(std::move(paths)) {
    // Controls must exist before any wiring below, because Control() throws std::logic_error for a
    // name it cannot find.
    BuildForm(this, MainFormDescription());
    ui_ = std::make_unique<const MainControls>(this);
    commands_ = std::make_unique<CommandContext>(
        CommandContext{*link_, *ui_, g_ReaderNo, [this](const QString& text) { Tishi(text); }});
    // CreateComponents must precede WireMainAndLog: Timer4 and the menu actions N1, N6, N9, N12
    // and N13 wired there are created here.
    CreateComponents();
    WireMainAndLog();
    WireSettingsAndDevices();
    WireCommands(MaintenanceCommands());
    WireCommands(MemoryCommands());
    WireMaintenance();
    // The queue is made before server_ because the server's callback keeps its raw pointer; events
    // from the server's threads reach the window only through Post.
    server_events_ = std::make_unique<ServerEventQueue>(this);
    server_ = std::make_unique<PlatformServer>(
        *platform_,
        [queue = server_events_.get()](std::vector<ServerEvent>&& events) { queue->Post(std::move(events)); });
    WirePlatform();
    WireDoorAccess();
    WireModuleSearch();
    // Start-up runs after every handler is connected, so changes it makes to controls already fire
    // their handlers.
    RunHandler([this] { FormCreate(); });
}

TfrmMain::~TfrmMain() { StopPlatformServer(); }

void TfrmMain::ThrowNoControl(const char* name) { throw std::logic_error(std::string("no control ") + name); }

QMenu* TfrmMain::PopupMenu(const char* name) const { return Control<QMenu>(name); }
QTimer* TfrmMain::Timer(const char* name) const { return Control<QTimer>(name); }

void TfrmMain::CreateComponents() {
    // The timers are children of the window and are deleted with it; only entries marked enabled
    // start here.
    for (const TimerSetting& t : kTimers) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QString::fromLatin1(t.name));
        timer->setInterval(t.interval_ms);
        if (t.enabled) timer->start();
    }
    // Communication components of the platform protocol; nothing opens them here. The device
    // link's own (TcpClient1, IdUDPServer1, Comm1) are the device session's.
    auto name = [](QObject* o, const char* n) { o->setObjectName(QString::fromLatin1(n)); };
    name(new QTcpServer(this), "TcpServer1");
    name(new QTcpSocket(this), "ClientSocket1");
    name(new QTcpServer(this), "ServerSocket1");
    name(new QObject(this), "IdIPWatch1");

    // The first entry of a menu creates it and later entries append, so actions keep table order.
    // PopupMenu2 and PopupMenu4 still exist for WireMenu although no list shows them.
    std::map<std::string, QMenu*> menus;
    for (const MenuSetting& m : kMenuItems) {
        QMenu*& menu = menus[m.menu];
        if (menu == nullptr) {
            menu = new QMenu(this);
            menu->setObjectName(QString::fromLatin1(m.menu));
        }
        QAction* action = menu->addAction(QString::fromUtf16(m.caption));
        action->setObjectName(QString::fromLatin1(m.item));
    }
    auto attach = [this](const char* list_name, QMenu* menu) {
        auto* list = Control<QTreeWidget>(list_name);
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        // The requested position is in viewport coordinates, hence the mapping through the
        // viewport; the menu is the connection's context object.
        connect(list, &QWidget::customContextMenuRequested, menu,
                [list, menu](const QPoint& pos) { menu->popup(list->viewport()->mapToGlobal(pos)); });
    };
    attach("ListView1", menus["PopupMenu1"]);
    attach("ListView2", menus["PopupMenu3"]);
}

// Rows are captured by reference, so the table behind the span must outlive the connections. A
// control that is neither a button nor an action throws std::logic_error.
void TfrmMain::WireCommands(std::span<const DeviceCommand> table) {
    for (const DeviceCommand& row : table) {
        auto run = [this, &row] { RunHandler([this, &row] { RunDeviceCommand(row, *commands_); }); };
        QObject* source = findChild<QObject*>(QString::fromLatin1(row.control));
        if (auto* button = qobject_cast<QAbstractButton*>(source))
            connect(button, &QAbstractButton::clicked, this, run);
        else if (auto* item = qobject_cast<QAction*>(source)) connect(item, &QAction::triggered, this, run);
        else ThrowNoControl(row.control);
    }
}

void TfrmMain::WireClick(const char* control, void (TfrmMain::*handler)()) {
    connect(Control<QAbstractButton>(control), &QAbstractButton::clicked, this,
            [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); });
}

// For a scroll area such as Memo5 or ListView1, double clicks arrive at the viewport, so the
// filter and the map key are the viewport. Wiring the same control again replaces its handler.
void TfrmMain::WireDoubleClick(const char* control, void (TfrmMain::*handler)()) {
    QWidget* w = Control(control);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) w = area->viewport();
    w->installEventFilter(this);
    double_clicks_[w] = [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); };
}

void TfrmMain::WireMenu(const char* item, void (TfrmMain::*handler)()) {
    connect(Control<QAction>(item), &QAction::triggered, this,
            [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); });
}

void TfrmMain::WireTimer(const char* timer, void (TfrmMain::*handler)()) {
    connect(Timer(timer), &QTimer::timeout, this,
            [this, handler] { RunHandler([this, handler] { (this->*handler)(); }); });
}

// Only registered objects have their double click consumed; returning true keeps the control's own
// double-click handling from running.
bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick) {
        const auto it = double_clicks_.find(watched);
        if (it != double_clicks_.end()) {
            it->second();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    // A close whose saving fails shows the error and leaves the window open, so nothing typed is lost.
    if (RunHandler([this] { FormClose(); })) {
        // Setting closed_ also ends a module search that is looping in processEvents inside its
        // handler.
        StopPlatformServer();
        closed_ = true;
        event->accept();
        emit Closed();
    } else {
        event->ignore();
    }
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
    // Only keys that reach the window itself, with no control holding the focus.
    const QWidget* focus = QApplication::focusWidget();
    if ((focus == nullptr || focus == this) && !event->text().isEmpty()) {
        // Only the first character is passed on; keys with no text, such as arrows or modifiers,
        // go to the base class.
        const QString key = event->text().left(1);
        RunHandler([this, key] { FormKeyPress(key); });
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace doorbench
