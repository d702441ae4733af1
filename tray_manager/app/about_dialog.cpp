/*
 * Builds the About box: the main icon spans three rows at the left, the product, version and
 * notice are stacked beside it, and a default OK button at the top right accepts the dialog.
 */
#include "tray_manager/app/about_dialog.h"

#include "tray_manager/app/resources.h"
#include "tray_manager/app/status_dialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace orv {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    // Object names let the dialog and its controls be found with findChild.
    setObjectName(QStringLiteral("IDD_ABOUT_DIALOG"));
    setWindowTitle(text::kAboutCaption);
    auto* layout = new QGridLayout(this);
    auto* icon = new QLabel(this);
    icon->setPixmap(MainIcon().pixmap(32, 32));
    layout->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
    layout->addWidget(new QLabel(text::kProduct, this), 0, 1);
    layout->addWidget(new QLabel(text::kVersion, this), 1, 1);
    auto* notice = new QLabel(text::kAboutNotice, this);
    notice->setObjectName(QStringLiteral("notice"));
    layout->addWidget(notice, 2, 1);
    auto* ok = new QPushButton(text::kOk, this);
    ok->setObjectName(QStringLiteral("IDOK"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok, 0, 2, Qt::AlignTop);
}

}  // namespace orv
