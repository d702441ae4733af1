// The tool's one main window: every control (built from the form description, reached through the
// typed MainControls), the timers, the device session, and the state that the tool's operations
// share. Handlers are methods of this class, grouped by area in their own source files
// (log_handlers.cpp, settings_handlers.cpp, device_handlers.cpp); device commands are rows of the
// tables in doorbench/commands, wired here to their controls. Every handler runs through RunHandler.
//
// The conversation with the target device is the session's (doorbench/link/device_link.h): the
// target, the maintenance key and the send and reply buffers are the session's fields, which the
// window shows under their old names. The platform-protocol fields (sequence, device number, key,
// the server's buffers) are shared with the platform server's threads and reached under their lock
// (Platform()). The platform server (doorbench/server) is a class with threads of its own whose
// events are posted to the window; it never touches a control.
#pragma once

#include "doorbench/base/paths.h"
#include "doorbench/commands/device_command.h"
#include "doorbench/form/main_controls.h"
#include "doorbench/link/device_link.h"
#include "doorbench/link/platform_protocol.h"
#include "doorbench/records/device_records.h"
#include "doorbench/server/platform_server.h"
#include "doorbench/storage/profile_file.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

class QItemSelection;
class QMenu;
class QTimer;
class QTreeWidget;

namespace doorbench {

struct ServerEventSlice;

struct SettingKey;
class TForm2;
class TForm3;

// A module's NetParaText split into its record: each of the first 13 fields is the text before the
// next comma (empty when there is none, and then nothing is taken off); the 14th takes the rest.
TIPAttribute GetNetFormat(const QString& net_para_text);

class TfrmMain : public QWidget {
    Q_OBJECT

    // The device session, made before the fields below that are views of its fields.
    std::unique_ptr<DeviceLink> link_;

public:
    // Builds the window and runs its start-up (FormCreate); an error in start-up is shown and
    // start-up ends there, the window exists all the same.
    explicit TfrmMain(DoorbenchPaths paths, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // The control or component of that name (exact object name); throws std::logic_error when there
    // is none. For wiring and for tables of control names; handlers reach controls through Ui().
    template <typename W = QWidget>
    W* Control(const char* name) const {
        W* w = findChild<W*>(QString::fromLatin1(name));
        if (w == nullptr) ThrowNoControl(name);
        return w;
    }
    QMenu* PopupMenu(const char* name) const;
    QTimer* Timer(const char* name) const;
    const DoorbenchPaths& paths() const { return paths_; }

    // The main form's controls, typed.
    const MainControls& Ui() const { return *ui_; }

    // ---- Shared state of the tool ----
    TIPAttribute DoorbenchAttr;               // module last picked in ListView1
    std::int32_t FLOWNUM = 256;               // firmware image chunk size
    std::string g_CommSndTishi;               // caption of the platform command being sent
    bool g_GdZhudongMode = false;             // platform commands queued instead of sent
    std::int32_t g_ReaderNo = 0;              // machine number of the target device
    std::int32_t g_iCounterForTishi = 0;      // line counter of the main log
    std::unique_ptr<ProfileFile> myInitFile;  // the settings file, from start-up to close

    // ---- The device session's fields, under the window's names ----
    DeviceAttribute& DeviceSelect;  // target device of every maintenance command
    std::string& g_commPwd;         // maintenance MAC key, 32 hex digits
    std::array<std::uint8_t, 1501>& g_CommSndBuffer;
    std::int32_t& g_CommSndLen;
    std::string& g_CommSndStr;
    std::array<std::uint8_t, 1501>& g_CommRecvbuf;
    std::int32_t& g_CommRecvLen;
    std::string& g_CommRecvStr;

    // ---- Main window, start-up and log ----
    void FormCreate();
    // Adds one line to the main log: counter, a blank, date and time, "::", text. Safe from any thread:
    // the line is added on the window thread.
    void Tishi(const QString& text);
    void Timer4Timer();
    void Memo5DblClick();
    void Edit12Change();
    void FormKeyPress(const QString& key);
    void N1Click();
    void N6Click();
    void N9Click();
    void N12Click();
    void N13Click();

    // ---- Settings and device list ----
    void ReadSettings();
    void LoadListFiles();
    void Load_para();
    void save_para();
    void FormClose();
    void ListView2SelectItem(int row, bool selected);
    void Button20Click();
    void Button51Click();
    void Button52Click();
    void Button57Click();

    // ---- Maintenance (the commands are rows of maintenance_commands.cpp) ----
    void CheckBox11Click();
    void Image3Click();
    std::int32_t Image3Tag = 0;  // clicks on Image3 so far
    void FileListBox2Click();
    void Button11Click();         // the firmware upgrade
    int UpgradeEndWaitMs = 5000;  // the upgrade's wait after its last command

    // ---- Ethernet module search and set-up ----
    TIPAttribute MySelect;    // a copy of the module picked
    TForm2* Form2 = nullptr;  // the module dialog (one of its own when none)
    TForm3* Form3 = nullptr;  // the search help window
    void Button3Click();
    void ListView1Click();
    void N7Click();  // also ListView1DblClick
    void N3Click();
    void N4Click();
    void Button26Click();

    // ---- Device link: the session's routines ----
    int Device_Open();
    int Device_Send(std::int32_t machine, std::int32_t command);
    int Device_Recv();
    int Device_Close();
    int Device_Command(std::int32_t machine, std::int32_t command);
    DeviceLink& Link() const { return *link_; }

    // ---- Platform protocol ----
    // The fields shared with the platform server (g_GdCommFlow, g_GdCommSnr, g_GdCommPwd, ...).
    PlatformState& Platform() const { return *platform_; }
    // A request for the target: built with the current sequence and device number, logged in Memo5,
    // then queued in ListView3 (queue mode, 0) or handed to the platform client connection ClientSocket1
    // (0; 1 when that is not open). ConvertError or std::invalid_argument: nothing is built.
    int Tel_Tcp_Send(const std::string& command, const std::string& data);
    // Waits up to 4 s for reply bytes in g_CommRecvbuf, keeping the window drawn: 0 and the reply in
    // g_CommRecvStr and Memo5, or 1.
    int Tel_Tcp_Recv();
    // The two above for a "Tcp" target (exact case); 1 and nothing done for any other.
    int Tel_Send(const std::string& command, const std::string& data);
    int Tel_Recv();
    void CheckBox25Click();
    void SetTelWaitMs(int ms) { tel_wait_ms_ = ms; }

    // ---- Platform server ----
    PlatformServer& Server() const { return *server_; }
    void Button72Click();
    void Button73Click();
    void CheckBox4Click();
    void Button75Click();
    void Button77Click();
    void ListView7DblClick();
    // Hands the server a copy of the settings it answers with.
    void UpdateServerSettings();
    // Writes the keys the devices acknowledged into the settings file (once it has been read).
    void SaveDeviceKeys();
    // What one slice of the server's events shows; runs on the window thread.
    void ApplyServerEvents(const ServerEventSlice& slice);
    // ---- Door-access data and platform client commands (door_access_handlers.cpp) ----
    const DoorControls& DoorUi() const { return *door_; }

    // ---- Wiring, for every area's handlers ----
    void WireClick(const char* control, void (TfrmMain::*handler)());
    void WireDoubleClick(const char* control, void (TfrmMain::*handler)());
    void WireMenu(const char* item, void (TfrmMain::*handler)());
    void WireTimer(const char* timer, void (TfrmMain::*handler)());

signals:
    // The window closed after saving; the program ends with it.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    [[noreturn]] static void ThrowNoControl(const char* name);
    void CreateComponents();
    void WireMainAndLog();
    void WireSettingsAndDevices();
    void WireMaintenance();
    void WirePlatform();
    // The communication key of the setting DOORBENCH_PLATFORM_KEY; the built-in one when unset or
    // not 32 hexadecimal digits (which the main log says).
    std::string PlatformKeySetting();
    // Stops listening, ends every connection and joins the server's threads.
    void StopPlatformServer();
    void WireDoorAccess();
    void WireModuleSearch();
    // Every row of a command table runs when its control (a button or a menu item) is clicked.
    void WireCommands(std::span<const DeviceCommand> table);
    void OnDeviceSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void AddManualDevice(const QString& mode, const QString& ip_bps, const QString& port);
    // True when the working folder holds a regular file of that name to load; the main log says so
    // when the name holds something else, which is left as it is.
    bool HasFileToLoad(const char* name);

    DoorbenchPaths paths_;
    std::unique_ptr<const MainControls> ui_;
    std::unique_ptr<CommandContext> commands_;  // what the command rows run with
    // The controls of the settings keys (in reading and in writing order) and of the list files,
    // looked up once.
    struct BoundSetting {
        const SettingKey* key;
        QWidget* control;
        bool IsCheckBox() const;  // CheckBox3, whose value is "1" for checked
    };
    std::vector<BoundSetting> settings_read_, settings_saved_;
    std::vector<QWidget*> list_controls_;
    std::map<QObject*, std::function<void()>> double_clicks_;
    bool ignore_selection_ = false;
    // Files of the working folder that exist but were not loaded because start-up ended early;
    // closing leaves them as they are instead of writing the unloaded, stored lists over them.
    std::set<std::string> unloaded_files_;
    int tel_wait_ms_ = 4000;
    bool closed_ = false;  // the window has closed: a module search running ends
    std::unique_ptr<PlatformState> platform_ = std::make_unique<PlatformState>();
    // The server's events on their way to the window thread.
    class ServerEventQueue;
    std::unique_ptr<ServerEventQueue> server_events_;
    // Made after everything its events reach and stopped in the destructor before anything goes.
    std::unique_ptr<PlatformServer> server_;
    std::unique_ptr<const DoorControls> door_;
    std::unique_ptr<PlatformSide> platform_side_;
    // Communication keys that devices took from the tool, by device number.
};

// The event-type help that Button75 shows.
QString EventTypeHelpText();

}  // namespace doorbench
