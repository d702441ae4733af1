#include "doorbench/app/program.h"

#include "doorbench/base/handler_guard.h"
#include "platform/msgbox_qt/qt_driver.h"

#include <QApplication>

namespace doorbench {

DoorbenchForms CreateForms(const DoorbenchPaths& paths) {
    DoorbenchForms forms;
    forms.frmMain = std::make_unique<TfrmMain>(paths);
    forms.Form1 = std::make_unique<TForm1>();
    forms.Form2 = std::make_unique<TForm2>();
    forms.Form4 = std::make_unique<TForm4>(paths);
    forms.Form3 = std::make_unique<TForm3>();
    return forms;
}

int RunDoorbench(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    platform::InstallQtMessageDriver();
    DoorbenchForms forms = CreateForms(DoorbenchPaths::FromEnvironment());
    QObject::connect(forms.frmMain.get(), &TfrmMain::Closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    forms.frmMain->show();
    return app.exec();
}

}  // namespace doorbench
