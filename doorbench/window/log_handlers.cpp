// Main window: start-up, the main log, the clock, the device-number edit, the device-list menu
// and stray key presses.
#include "doorbench/base/date_time.h"
#include "doorbench/base/handler_guard.h"
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/window/main_window.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QThread>
#include <QTreeWidget>

namespace doorbench {

namespace {
const QString kLogDateTime = QStringLiteral("yyyy-mm-dd hh:nn:ss");
}  // namespace

void TfrmMain::WireMainAndLog() {
    WireTimer("Timer4", &TfrmMain::Timer4Timer);
    WireDoubleClick("Memo5", &TfrmMain::Memo5DblClick);
    // The change handler runs for typed and for programmatic changes alike.
    connect(ui_->Edit12, &QLineEdit::textChanged, this, [this] { RunHandler([this] { Edit12Change(); }); });
    WireMenu("N1", &TfrmMain::N1Click);
    WireMenu("N6", &TfrmMain::N6Click);
    WireMenu("N9", &TfrmMain::N9Click);
    WireMenu("N12", &TfrmMain::N12Click);
    WireMenu("N13", &TfrmMain::N13Click);
}

void TfrmMain::FormCreate() {
    SetControlText(ui_->Edit22, QStringLiteral("123"));
    SetControlText(ui_->Edit20, QStringLiteral("10"));

    FLOWNUM = 256;
    const std::string key = PlatformKeySetting();
    platform_->Locked([&key](PlatformFields& f) {
        f.g_GdCommFlow = 1;
        f.g_GdCommPwd = key;
    });
    g_GdZhudongMode = false;

    ui_->Memo11->clear();
    ui_->Memo12->clear();
    SetControlText(ui_->Label40, QString());
    ui_->ComboBox4->setCurrentIndex(0);
    ui_->ComboBox9->setCurrentIndex(0);

    g_iCounterForTishi = 0;

    ReadSettings();
    LoadListFiles();
    Load_para();

    for (QLabel* image : ui_->door_images) image->setPixmap(DoorPicture(false));
}

void TfrmMain::Tishi(const QString& text) {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, text] { Tishi(text); }, Qt::QueuedConnection);
        return;
    }
    // A blank keeps the counter apart from the year ("12 2015-03-05 ...", not "122015-03-05 ...").
    const QString line = QString::number(g_iCounterForTishi) + u' ' + FormatDateTime(kLogDateTime, Now()) +
                         QStringLiteral("::") + text;
    ui_->Memo5->appendPlainText(line);
    // The counter numbers the lines since start-up or since the log was last cleared.
    ++g_iCounterForTishi;
}

void TfrmMain::Memo5DblClick() {
    ui_->Memo5->clear();
    g_iCounterForTishi = 0;
}

void TfrmMain::Timer4Timer() {
    const QString now = FormatDateTime(kLogDateTime, Now());
    SetControlText(ui_->Label13, now);
    for (QLabel* label : ui_->clock_copies) SetControlText(label, ControlText(ui_->Label13));
}

void TfrmMain::Edit12Change() {
    const QString text = ui_->Edit12->text();
    if (text.size() <= 21) return;
    // Byte by byte: the bytes before a pair that is not hexadecimal are kept.
    platform_->Locked([&text](PlatformFields& f) {
        for (int i = 0; i < 11; ++i) {
            const QChar high = text[2 * i], low = text[2 * i + 1];
            if (high.unicode() > 0x7F || low.unicode() > 0x7F) ThrowNotInteger("$" + text.mid(2 * i, 2).toStdString());
            f.g_GdCommSnr[static_cast<std::size_t>(i)] = HexPairToByte(high.toLatin1(), low.toLatin1());
            f.target_device[static_cast<std::size_t>(i)] = f.g_GdCommSnr[static_cast<std::size_t>(i)];
        }
    });
    SetControlText(ui_->Edit17, text);
}

void TfrmMain::FormKeyPress(const QString& key) { ShowMessage(key); }

void TfrmMain::N1Click() {
    auto* list = ui_->ListView2;
    list->selectAll();
    for (int i = 0; i < list->topLevelItemCount(); ++i) list->topLevelItem(i)->setCheckState(0, Qt::Checked);
}

void TfrmMain::N6Click() {
    auto* list = ui_->ListView2;
    list->clearSelection();
    for (int i = 0; i < list->topLevelItemCount(); ++i) list->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
}

void TfrmMain::N9Click() {
    // Deleting rows never changes the target device.
    ignore_selection_ = true;
    ui_->ListView2->clear();
    ignore_selection_ = false;
}

void TfrmMain::N12Click() {}
void TfrmMain::N13Click() {}

}  // namespace doorbench
