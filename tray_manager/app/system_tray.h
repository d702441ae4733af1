#pragma once
// CSystemTray: the notification-area icon of orv_scs, its menu, and moving a window into the
// notification area and back. Where the desktop's tray goes away and comes back (its host
// restarted), the icon is added to the new tray by itself, without a balloon; an icon whose first
// add failed is never added.

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

class QAction;
class QMenu;
class QWidget;

namespace orv {

class CSystemTray : public QObject {
    Q_OBJECT
public:
    explicit CSystemTray(QObject* parent = nullptr);
    ~CSystemTray() override;  // removes the icon when it was added

    // Adds the icon with its tip; the first add also shows the warning balloon once the event loop
    // runs. 1 on success; 0 when the desktop has no tray (the icon then stays hidden for good).
    int PlaceIcon(const QIcon& icon);
    // Makes "服务状态" the default item (bold; the double click's command). Always 1.
    int SetDefaultItem();
    void HideWindowToTray(QWidget* window);
    void ShowWindowFromTray(QWidget* window);

    QSystemTrayIcon* Icon() const { return icon_; }
    QMenu* Menu() const { return menu_.get(); }
    bool IsHidden() const { return hidden_; }
    int BalloonsShown() const { return balloons_; }

signals:
    // A menu item chosen, or the default item on a double click; delivered through the event loop.
    void Command(int id);

private:
    void OnIconNotify(QSystemTrayIcon::ActivationReason reason);
    QAction* DefaultAction() const;

    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_;
    bool hidden_ = true;   // not shown: before the first add, and for good after a failed one
    bool removed_ = true;  // not in the tray (never added, or taken away)
    int defaultItem_ = 0;  // a command id, or a position in the menu while defaultByPosition_
    bool defaultByPosition_ = true;
    int balloons_ = 0;
};

}  // namespace orv
