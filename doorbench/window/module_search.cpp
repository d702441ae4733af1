// Main window: the Ethernet module search, the pick of a module as the TCP target, and the change of
// a module's network and serial parameters, all through the module library's exports.
#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/window/lanscout_imports.h"
#include "doorbench/window/main_window.h"
#include "doorbench/window/other_forms.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QThread>
#include <QTreeWidget>

#include <array>
#include <cstring>
#include <vector>

namespace doorbench {

namespace {

// Every library operation gets a buffer of this size for its text.
constexpr std::size_t kBufferSize = 200;
// The dialog's changes go to the modules' port 3000 from the tool's port 3001, whatever the search
// port.
constexpr char kModifyPortSpec[] = "UDP255.255.255.255,3000,3001";
// While a search finds nothing, it looks again after this pause instead of polling without one.
constexpr unsigned long kSearchPollPauseMs = 5;
// The longest search time in seconds: a search holds the window's handler until it ends.
constexpr std::int64_t kMaxSearchSeconds = 300;

// The 14 texts of a module record, in record order.
// clang-format off
constexpr QString TIPAttribute::*kFields[] = {
    &TIPAttribute::ver,      &TIPAttribute::SerialNo,  &TIPAttribute::IPPort,    &TIPAttribute::IPAddr,
    &TIPAttribute::IPMac,    &TIPAttribute::SubMask,   &TIPAttribute::GateWay,   &TIPAttribute::HostPort,
    &TIPAttribute::HostIP,   &TIPAttribute::c_udpflag, &TIPAttribute::c_timeout, &TIPAttribute::c_combps,
    &TIPAttribute::c_comcrc, &TIPAttribute::c_rfu,
};
// clang-format on

// An open port slot of the library, closed when it goes.
class PortSlot {
public:
    // 0 when the slot opened (as the library answers).
    std::int32_t Open(const std::string& spec) { return Ether_ConnectPort(spec.c_str(), &slot_); }
    ~PortSlot() { Ether_DisConnectPort(slot_); }
    PortSlot() = default;
    PortSlot(const PortSlot&) = delete;
    PortSlot& operator=(const PortSlot&) = delete;
    std::int32_t id() const { return slot_; }

private:
    std::int32_t slot_ = -1;
};

}  // namespace

TIPAttribute GetNetFormat(const QString& net_para_text) {
    TIPAttribute record;
    QString rest = net_para_text;
    constexpr std::size_t kCount = std::size(kFields);
    for (std::size_t i = 0; i + 1 < kCount; ++i) {
        const qsizetype comma = rest.indexOf(u',');
        // A missing comma: the field is empty and nothing is removed.
        record.*kFields[i] = comma < 0 ? QString() : rest.left(comma);
        if (comma >= 0) rest.remove(0, comma + 1);
    }
    record.*kFields[kCount - 1] = rest;
    return record;
}

void TfrmMain::WireModuleSearch() {
    WireClick("Button3", &TfrmMain::Button3Click);
    WireClick("Button26", &TfrmMain::Button26Click);
    WireMenu("N3", &TfrmMain::N3Click);
    WireMenu("N4", &TfrmMain::N4Click);
    WireMenu("N7", &TfrmMain::N7Click);
    WireDoubleClick("ListView1", &TfrmMain::N7Click);
    connect(ui_->ListView1, &QTreeWidget::itemClicked, this, [this] { RunHandler([this] { ListView1Click(); }); });
}

void TfrmMain::Button3Click() {
    QTreeWidget* list = ui_->ListView1;
    if (IsChecked(ui_->CheckBox1)) list->clear();
    if (auto* panel = ui_->StatusBar1->findChild<QLabel*>(QStringLiteral("StatusPanel1"))) panel->clear();
    ui_->Button3->setEnabled(false);
    // Every way out, a conversion error included, closes the slot (when it was opened), releases
    // the buffer and enables the button again.
    struct Enable {
        QAbstractButton* button;
        ~Enable() { button->setEnabled(true); }
    } enable{ui_->Button3};

    const auto port = static_cast<std::uint32_t>(StrToInt64(ToSystemText(ControlText(ui_->Edit19))));
    // A search time beyond the limit is refused before anything is sent; one that is no number is
    // the conversion error after the request went out, as always.
    const std::string seconds_text = ToSystemText(ControlText(ui_->Edit20));
    try {
        if (StrToInt64(seconds_text) > kMaxSearchSeconds) {
            ShowMessage(QStringLiteral("搜索时间不能超过%1秒").arg(kMaxSearchSeconds));
            return;
        }
    } catch (const ConvertError&) {
    }
    const std::string spec = "UDP255.255.255.255," + std::to_string(port) + "," + std::to_string(port + 1ULL);
    std::vector<char> buffer(kBufferSize);
    PortSlot slot;
    if (slot.Open(spec) != 0) {
        ShowMessage(QStringLiteral("打开端口失败") + QString::fromStdString(spec));
        return;
    }
    const std::string id_text = ToSystemText(ControlText(ui_->Edit3));
    const Bytes id = HexToBytes(id_text);
    if (id.size() < 12) ThrowNotInteger("$" + id_text);
    if (Ether_NetFind_Start(slot.id(), id.data()) != 0) {
        ShowMessage(QStringLiteral("启动查找失败"));
        return;
    }

    const std::int64_t limit = StrToInt64(seconds_text) * 1000;
    ui_->ProgressBar1->setMaximum(static_cast<int>(std::clamp<std::int64_t>(limit, 0, INT32_MAX)));
    QElapsedTimer elapsed;
    elapsed.start();
    // Closing the window (by the user or SIGTERM) ends the search too.
    while (elapsed.elapsed() <= limit && !closed_) {
        QCoreApplication::processEvents();
        ui_->ProgressBar1->setValue(static_cast<int>(std::min<qint64>(elapsed.elapsed(), INT32_MAX)));
        std::fill(buffer.begin(), buffer.end(), '\0');
        const std::int32_t result = Ether_NetFind_Read(slot.id(), buffer.data());
        buffer.back() = '\0';
        if (result != 0 || buffer[0] == '\0') {
            QThread::msleep(kSearchPollPauseMs);
            continue;
        }
        const TIPAttribute found = GetNetFormat(FromSystemText(buffer.data()));
        QStringList sub_items;
        for (const auto field : kFields) sub_items << found.*field;
        AddListRow(ui_->ListView1, found.IPAddr + u'[' + found.IPPort + u']', sub_items, 0);
        // Columns as wide as what they hold: the caption with its check box, the module's ID, ...
        for (int column = 0; column < ui_->ListView1->columnCount(); ++column)
            ui_->ListView1->resizeColumnToContents(column);
    }
}

void TfrmMain::ListView1Click() {
    QTreeWidget* list = ui_->ListView1;
    QTreeWidgetItem* row = list->currentItem();
    if (list->topLevelItemCount() == 0 || row == nullptr || !row->isSelected()) return;
    for (std::size_t i = 0; i < std::size(kFields); ++i)
        DoorbenchAttr.*kFields[i] = RowSubItem(row, static_cast<int>(i));
    MySelect = DoorbenchAttr;
    SetControlText(ui_->Edit107, DoorbenchAttr.HostIP);
    SetControlText(ui_->Edit108, DoorbenchAttr.HostPort);
    SetControlText(ui_->Edit1, DoorbenchAttr.IPAddr);
    SetControlText(ui_->Edit2, DoorbenchAttr.IPPort);
    SetControlText(ui_->Edit12, DoorbenchAttr.SerialNo.mid(2, 22));
    DeviceSelect = {QStringLiteral("1"), QStringLiteral("Tcp"), DoorbenchAttr.IPAddr, DoorbenchAttr.IPPort, {}};
    g_ReaderNo = 1;
}

void TfrmMain::N7Click() {
    ListView1Click();
    if (DoorbenchAttr.ver.isEmpty()) return;
    std::unique_ptr<TForm2> own;
    TForm2* dialog = Form2;
    if (dialog == nullptr) {
        own = std::make_unique<TForm2>(this);
        dialog = own.get();
    }
    const std::string serial = ToSystemText(DoorbenchAttr.SerialNo);
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const std::string name = "EditIP" + std::to_string(i + 1);
        QWidget* edit = FindControl(dialog, name.c_str());
        SetControlText(edit, DoorbenchAttr.*kFields[i]);
        edit->setEnabled(i >= 2);  // the version and the serial number are not changed
    }
    dialog->Tag = 0;
    dialog->exec();
    if (dialog->Tag != 1) return;

    std::vector<char> buffer(kBufferSize);
    PortSlot slot;
    if (slot.Open(kModifyPortSpec) != 0) {
        ShowMessage(QStringLiteral("打开设备的IP错误！"));
        return;
    }
    QStringList fields;
    for (std::size_t i = 0; i < std::size(kFields); ++i)
        fields << ControlText(FindControl(dialog, ("EditIP" + std::to_string(i + 1)).c_str()));
    const std::string text = ToSystemText(fields.join(u','));
    // The library reads the text from a buffer of 200 bytes: a longer one is refused here.
    if (text.size() >= buffer.size()) {
        ShowMessage(QStringLiteral("参数过长 (%1字符,最多%2)").arg(text.size()).arg(buffer.size() - 1));
        return;
    }
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    // The module password is the maintenance password Edit16, as the modules in the field expect.
    const std::string password = ToSystemText(ControlText(ui_->Edit16));
    if (Ether_Modify_NetPara(slot.id(), serial.c_str(), buffer.data(), password.c_str()) != 0)
        ShowMessage(QStringLiteral("设置设备的IP属性失败！"));
    else ShowMessage(QStringLiteral("设置设备的IP属性成功！"));
}

void TfrmMain::N3Click() {
    for (QTreeWidgetItem* row : ui_->ListView1->selectedItems()) delete row;
}

void TfrmMain::N4Click() { ui_->ListView1->clear(); }

void TfrmMain::Button26Click() {
    if (Form3 != nullptr) Form3->show();
}

}  // namespace doorbench
