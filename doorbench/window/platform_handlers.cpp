// Platform protocol and platform server: the request routines of the client side (Tel_Tcp_Send,
// Tel_Tcp_Recv and their dispatch by transport), the queue mode, and the window's part of the
// server: starting and stopping it, the settings snapshot it answers with, and what its events
// show (log lines, record rows, the records left, the queued commands answered).
#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/window/main_window.h"
#include "doorbench/window/other_forms.h"
#include "doorbench/window/server_event_queue.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTcpSocket>
#include <QTextDocument>
#include <QTreeWidget>

#include <cstdlib>

namespace doorbench {

namespace {

// The event-type help: a title and one line per event type, separated by CR.
// clang-format off
constexpr const char16_t* kEventTypeHelp[] = {
    u"#define IDREC_CARD        0x01//1-刷卡正常事件    ",
    u"#define IDREC_DOOR_DET    0X02//2-门磁事件\t\t",
    u"#define IDREC_READER_ERR  0X03//3-读头连接断开事件 ",
    u"#define IDREC_BUTTON      0X04//4-按钮开门事件  ",
    u"#define IDREC_REMOTE      0X05//5-远程事件   ",
    u"#define IDREC_DIAG_MAN    0X06//6-手动诊断事件 ",
    u"#define IDREC_OFFLINE     0X07//7-网络断开事件 ",
    u"#define IDREC_FIRE        0X08//8火警   ",
    u"#define IDREC_TOU         0X09//9匪警 \t",
};
// clang-format on

constexpr int kRecordListLimit = 50;
// The main log keeps its last lines only: every frame the server receives adds two, and a tool
// that serves controllers for days must not grow without end.
constexpr int kMainLogLines = 5000;

int LineCount(const QPlainTextEdit* memo) { return memo->document()->isEmpty() ? 0 : memo->document()->blockCount(); }

bool IsHexDigits(const std::string& text, std::size_t count) {
    if (text.size() != count) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

QString EventTypeHelpText() {
    QString text = QStringLiteral("事件类型解释 ");
    for (const char16_t* line : kEventTypeHelp) text += u'\r' + QString::fromUtf16(line);
    return text;
}

void TfrmMain::WirePlatform() {
    connect(ui_->CheckBox25, &QAbstractButton::toggled, this, [this] { RunHandler([this] { CheckBox25Click(); }); });
    WireClick("Button72", &TfrmMain::Button72Click);
    WireClick("Button73", &TfrmMain::Button73Click);
    WireClick("CheckBox4", &TfrmMain::CheckBox4Click);
    WireClick("Button75", &TfrmMain::Button75Click);
    WireClick("Button77", &TfrmMain::Button77Click);
    WireDoubleClick("ListView7", &TfrmMain::ListView7DblClick);

    // Each log memo is emptied as soon as a line takes it over its limit; a double click empties it.
    const std::pair<QPlainTextEdit*, int> limits[] = {
        {ui_->Memo11, 20}, {ui_->Memo12, 30}, {ui_->Memo15, 10}, {ui_->Memo3, 10}, {ui_->Memo6, 10}};
    for (const auto& [memo, limit] : limits) {
        connect(memo, &QPlainTextEdit::textChanged, this, [memo, limit] {
            if (LineCount(memo) > limit) memo->clear();
        });
        memo->viewport()->installEventFilter(this);
        double_clicks_[memo->viewport()] = [memo] { memo->clear(); };
    }
    ui_->Memo5->setMaximumBlockCount(kMainLogLines);

    // The server answers with a copy of the settings, renewed whenever one of them changes.
    for (QLineEdit* edit : {ui_->Edit4, ui_->Edit5, ui_->Edit6, ui_->Edit7, ui_->Edit8, ui_->Edit9, ui_->Edit10,
                            ui_->Edit14, ui_->Edit15})
        connect(edit, &QLineEdit::textChanged, this, &TfrmMain::UpdateServerSettings);
    connect(ui_->CheckBox3, &QAbstractButton::toggled, this, &TfrmMain::UpdateServerSettings);
    for (QAbstractButton* b : ui_->door_checks)
        connect(b, &QAbstractButton::toggled, this, &TfrmMain::UpdateServerSettings);
    for (QAbstractButton* b : ui_->door_actions)
        connect(b, &QAbstractButton::toggled, this, &TfrmMain::UpdateServerSettings);
    UpdateServerSettings();

    std::vector<std::string> problems;
    server_->SetLimits(PlatformServer::LimitsFromEnvironment(problems));
    for (const std::string& p : problems) Tishi(QString::fromStdString(p));
}

std::string TfrmMain::PlatformKeySetting() {
    const char* value = std::getenv("DOORBENCH_PLATFORM_KEY");
    if (value == nullptr || *value == '\0') return kDefaultPlatformKey;
    const std::string key = RemoveBlanks(value);
    if (IsHexDigits(key, 32)) return key;
    Tishi(QStringLiteral("DOORBENCH_PLATFORM_KEY 不是32位十六进制数, 使用默认通信密钥"));
    return kDefaultPlatformKey;
}

// ---- Client side ----

int TfrmMain::Tel_Tcp_Send(const std::string& command, const std::string& data) {
    // In queue mode the frame waits for its device's next heartbeat (platform server); the row of
    // ListView3 and the queued frame go together.
    const BuiltTelFrame frame = platform_->Locked([&](PlatformFields& f) {
        BuiltTelFrame built = BuildRequestFrame(f, command, data);
        if (g_GdZhudongMode) f.queued.push_back({f.target_device, TelCommandCode(command), built.bytes});
        return built;
    });
    g_CommSndLen = static_cast<std::int32_t>(frame.bytes.size());
    g_CommSndStr = frame.text;
    const QString text = QString::fromLatin1(frame.text);
    AddControlLine(ui_->Memo5, QStringLiteral("--------------------"));
    AddControlLine(ui_->Memo5, text);
    // Only a reply that arrives from now on ends the wait.
    g_CommRecvLen = 0;
    if (g_GdZhudongMode) {
        AddListRow(ui_->ListView3, QStringLiteral("cmd"), {FromSystemText(g_CommSndTishi), text}, -1);
        return 0;
    }
    auto* client = findChild<QTcpSocket*>(QStringLiteral("ClientSocket1"));
    if (client == nullptr || client->state() != QAbstractSocket::ConnectedState) return 1;
    client->write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<qint64>(frame.bytes.size()));
    return 0;
}

int TfrmMain::Tel_Tcp_Recv() {
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // The window redraws and its sockets and timers go on; clicks and keys wait for the end.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
        if (g_CommRecvLen > 0) {
            g_CommRecvStr = BytesToHex(g_CommRecvbuf.data(), static_cast<std::size_t>(g_CommRecvLen));
            AddControlLine(ui_->Memo5, QString::fromLatin1(g_CommRecvStr));
            return 0;
        }
        if (waited.elapsed() >= tel_wait_ms_) return 1;
    }
}

int TfrmMain::Tel_Send(const std::string& command, const std::string& data) {
    if (DeviceSelect.Dev_mode != u"Tcp") return 1;
    return Tel_Tcp_Send(command, data);
}

int TfrmMain::Tel_Recv() {
    if (DeviceSelect.Dev_mode != u"Tcp") return 1;
    return Tel_Tcp_Recv();
}

void TfrmMain::CheckBox25Click() { g_GdZhudongMode = ui_->CheckBox25->isChecked(); }

// ---- Server ----

void TfrmMain::Button72Click() {
    const std::int64_t port = StrToInt64(ToSystemText(ControlText(ui_->Edit108)));
    if (port < 0 || port > 65535) {
        Tishi(QStringLiteral("监听失败: 端口%1不在0到65535之间").arg(port));
        return;
    }
    const PlatformServer::ListenResult r = server_->Listen(static_cast<std::uint16_t>(port));
    if (r.ok) Tishi(QStringLiteral("监听端口%1").arg(r.port));
    else Tishi(QStringLiteral("监听失败: ") + QString::fromStdString(r.error));
    ui_->Button73->setEnabled(server_->Listening());
}

void TfrmMain::Button73Click() {
    server_->StopListening();
    ui_->Button73->setEnabled(false);
}

void TfrmMain::CheckBox4Click() {
    SetControlText(ui_->Edit5, ui_->CheckBox4->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
}

void TfrmMain::Button75Click() { ShowMessage(EventTypeHelpText()); }

void TfrmMain::Button77Click() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == u"Form4") {
            w->show();
            return;
        }
    }
}

void TfrmMain::ListView7DblClick() { ui_->ListView7->clear(); }

void TfrmMain::UpdateServerSettings() {
    ServerSettings s;
    auto text = [](const QLineEdit* edit) { return ToSystemText(edit->text()); };
    s.activation_key = text(ui_->Edit4);
    s.result = text(ui_->Edit5);
    s.allow_activation = ui_->CheckBox3->isChecked();
    s.new_key = text(ui_->Edit6);
    s.server_address = text(ui_->Edit7);
    s.server_port = text(ui_->Edit8);
    s.application_id = text(ui_->Edit9);
    s.boot_password = text(ui_->Edit10);
    s.card = text(ui_->Edit14);
    for (std::size_t i = 0; i < 4; ++i) s.doors[i] = ui_->door_checks[i]->isChecked();
    s.action = 0;
    for (std::size_t i = 0; i < ui_->door_actions.size(); ++i)
        if (ui_->door_actions[i]->isChecked()) s.action = static_cast<int>(i) + 1;
    s.delay = text(ui_->Edit15);
    server_->SetSettings(s);
}

void TfrmMain::ApplyServerEvents(const ServerEventSlice& slice) {
    QTreeWidget* list = ui_->ListView7;
    // Rows not kept came first: the list shows what it would show had each of them come (a row that
    // would be the 51st empties it), and the rows kept are all that can still be seen of it.
    std::size_t skip_rows = 0;
    if (slice.rows_dropped > 0) {
        const long shown = (list->topLevelItemCount() + slice.rows_dropped - 1) % kRecordListLimit + 1;
        list->clear();
        skip_rows = static_cast<std::size_t>(kRecordListLimit - shown);
    }
    for (const ServerEvent& e : slice.events) {
        switch (e.kind) {
        case ServerEvent::Line: {
            QPlainTextEdit* memo = ui_->Memo5;
            switch (e.memo) {
            case ServerMemo::Memo11: memo = ui_->Memo11; break;
            case ServerMemo::Memo6: memo = ui_->Memo6; break;
            case ServerMemo::Memo12: memo = ui_->Memo12; break;
            case ServerMemo::Memo15: memo = ui_->Memo15; break;
            case ServerMemo::Memo3: memo = ui_->Memo3; break;
            case ServerMemo::Memo5: break;
            }
            memo->appendPlainText(QString::fromStdString(e.text));
            break;
        }
        case ServerEvent::RecordRow: {
            if (skip_rows > 0) {
                // Rows before these were not kept: the list is as they would have left it.
                --skip_rows;
                break;
            }
            // A record that would be the 51st row empties the list first.
            if (list->topLevelItemCount() >= kRecordListLimit) list->clear();
            QStringList sub_items;
            for (std::size_t i = 1; i < e.row.size(); ++i) sub_items << QString::fromStdString(e.row[i]);
            QTreeWidgetItem* row = AddListRow(list, QString::fromStdString(e.row[0]), sub_items, -1);
            list->insertTopLevelItem(0, list->takeTopLevelItem(list->indexOfTopLevelItem(row)));
            break;
        }
        case ServerEvent::RecordsLeft: SetControlText(ui_->Label31, QString::fromStdString(e.text)); break;
        case ServerEvent::QueueAcknowledged:
            if (ui_->ListView3->topLevelItemCount() > 0) delete ui_->ListView3->takeTopLevelItem(0);
            break;
        case ServerEvent::Problem: Tishi(QString::fromStdString(e.text)); break;
        }
    }
    for (long i = 0; i < slice.acknowledged && ui_->ListView3->topLevelItemCount() > 0; ++i)
        delete ui_->ListView3->takeTopLevelItem(0);
}

void TfrmMain::StopPlatformServer() {
    if (server_) server_->Shutdown();
}

}  // namespace doorbench
