#pragma once
// CAboutDlg: the About box of orv_scs.

#include <QDialog>

namespace orv {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace orv
