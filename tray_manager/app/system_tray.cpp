#include "tray_manager/app/system_tray.h"

#include "tray_manager/app/resources.h"

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <QWidget>

namespace orv {
namespace {

constexpr int kBalloonMs = 10000;

}  // namespace

CSystemTray::CSystemTray(QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()), icon_(new QSystemTrayIcon(this)) {
    const struct {
        int id;
        const QString& text;
    } items[] = {{ID_TRAY_STATUS, text::kMenuStatus},
                 {0, QString()},
                 {ID_TRAY_ABOUT, text::kMenuAbout},
                 {ID_TRAY_EXIT, text::kMenuExit}};
    for (const auto& item : items) {
        if (item.id == 0) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(item.text);
        action->setData(item.id);
        connect(
            action, &QAction::triggered, this, [this, id = item.id] { emit Command(id); }, Qt::QueuedConnection);
    }
    menu_->setDefaultAction(DefaultAction());
    // A right click opens the menu (the icon's context menu), with its default item in bold.
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this, &CSystemTray::OnIconNotify);
}

CSystemTray::~CSystemTray() {
    if (!removed_) icon_->hide();
    hidden_ = removed_ = true;
}

QAction* CSystemTray::DefaultAction() const {
    const QList<QAction*> actions = menu_->actions();
    if (defaultByPosition_) return defaultItem_ >= 0 && defaultItem_ < actions.size() ? actions[defaultItem_] : nullptr;
    for (QAction* a : actions)
        if (a->data().toInt() == defaultItem_) return a;
    return nullptr;
}

int CSystemTray::PlaceIcon(const QIcon& icon) {
    icon_->setIcon(icon);
    icon_->setToolTip(text::kTip.left(kStatusTextMax));
    // Without a tray now, the icon is never shown: a later tray does not bring it.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        hidden_ = removed_ = true;
        return 0;
    }
    hidden_ = removed_ = false;
    icon_->show();
    // The balloon is shown when the event loop runs, so that it stays up for its full time even when
    // the start-up keeps the program busy first. Only this first add has one.
    QTimer::singleShot(0, this, [this] {
        icon_->showMessage(text::kBalloonTitle.left(63), text::kBalloonText.left(255), QSystemTrayIcon::Warning,
                           kBalloonMs);
        ++balloons_;
    });
    return 1;
}

int CSystemTray::SetDefaultItem() {
    if (!defaultByPosition_ && defaultItem_ == ID_TRAY_STATUS) return 1;
    defaultItem_ = ID_TRAY_STATUS;
    defaultByPosition_ = false;
    menu_->setDefaultAction(DefaultAction());
    return 1;
}

void CSystemTray::OnIconNotify(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::DoubleClick:
        if (QAction* action = DefaultAction())
            QMetaObject::invokeMethod(
                this, [this, id = action->data().toInt()] { emit Command(id); }, Qt::QueuedConnection);
        break;
    default: break;
    }
}

void CSystemTray::HideWindowToTray(QWidget* window) { window->hide(); }

void CSystemTray::ShowWindowFromTray(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace orv
