// Settings file, list files and the device list: start-up reading, saving on close, choosing the
// target device and adding devices.
#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/convert_error.h"
#include "doorbench/crypto/hex_text.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/storage/file_names.h"
#include "doorbench/window/main_window.h"
#include "doorbench/window/settings_keys.h"

#include <QComboBox>
#include <QItemSelection>
#include <QLineEdit>
#include <QListWidget>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace doorbench {

namespace {

// This file is resolved in the Windows folder, while the list files and the device file are
// resolved in the working folder.
constexpr char kSettingsFile[] = "Lanscout.ini";
// The device list is read under this lower-case name but written under the upper-case name below;
// unloaded_files_ keys both through Lower, so they count as one file.
constexpr char kDeviceFileRead[] = "sys.cfg";
constexpr char kDeviceFileWritten[] = "SYS.cfg";

// Pairs a file with the name of the control that shows it; entry i of kListFiles matches
// list_controls_[i].
struct ListFile {
    const char* file;
    const char* control;
};

// The six lists kept between runs, in the order they are loaded and saved.
// clang-format off
constexpr ListFile kListFiles[] = {
    {"guanlika.cfg", "Memo13"}, {"kalist.cfg", "Memo16"},   {"week.cfg", "Memo17"},
    {"holiday.cfg", "Memo1"},   {"morecard.cfg", "ListBox3"}, {"mima.cfg", "Memo14"},
};
// clang-format on

std::string Lower(std::string s) {
    // Lower-cases byte by byte so that file names can be compared regardless of case in
    // unloaded_files_.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

QStringList FromSystemLines(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& line : lines) out << FromSystemText(line);
    return out;
}

std::vector<std::string> ToSystemLines(const QStringList& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(ToSystemText(line));
    return out;
}

// The low 32 bits of a decimal text converted as a 64-bit number.
std::int32_t Low32(const QString& text) {
    // The text is parsed as a 64-bit number and only its low 32 bits are kept. For example,
    // "4294967297" gives 1 and "-1" gives -1. Errors from StrToInt64 reach the caller.
    const auto value = static_cast<std::uint64_t>(StrToInt64(ToSystemText(text)));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// The keys the devices acknowledged, in a section older copies do not read: one value of
// "device number:key" pairs (22 and 32 hexadecimal digits) separated by commas.
constexpr char kDeviceKeysSection[] = "commkey";
constexpr char kDeviceKeysKey[] = "devices";

// The map is ordered by DeviceNumber, so the pairs come out sorted by device; an empty map gives
// an empty text.
std::string DeviceKeysText(const std::map<DeviceNumber, std::string>& keys) {
    std::string text;
    for (const auto& [device, key] : keys) {
        if (!text.empty()) text += ',';
        text += BytesToHex(device.data(), device.size()) + ':' + key;
    }
    return text;
}

bool IsHex(std::string_view text, std::size_t size) {
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Pairs that are not well formed are passed over.
std::map<DeviceNumber, std::string> ParseDeviceKeys(std::string_view text) {
    std::map<DeviceNumber, std::string> keys;
    // Each pass cuts one comma-separated piece off the front. The last piece has no comma, so text
    // becomes empty and the loop ends. Empty pieces fail the colon test and are skipped.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view pair = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const std::size_t colon = pair.find(':');
        if (colon == std::string_view::npos || !IsHex(pair.substr(0, colon), 22) || !IsHex(pair.substr(colon + 1), 32))
            continue;
        DeviceNumber device{};
        for (std::size_t i = 0; i < device.size(); ++i)
            device[i] = static_cast<std::uint8_t>(std::stoi(std::string(pair.substr(2 * i, 2)), nullptr, 16));
        // If a device appears twice, the later pair wins. The key is kept as text, in the letter
        // case it was written in.
        keys[device] = std::string(pair.substr(colon + 1));
    }
    return keys;
}

// Adds a row at the end of the device list, with the picture of the link its mode names (0 TCP,
// 1 UDP, 2 serial), whether the row comes from the device-list file or is added in the window; a
// row whose mode names no link has none.
void AddDeviceRow(QTreeWidget* list, const QString& machine, const QString& mode, const QString& ip_bps,
                  const QString& port) {
    // -1 stands for no picture, which is what the None mode leaves.
    int image = -1;
    switch (DeviceLink::ModeOf(mode)) {
    case DeviceLink::Mode::Tcp: image = 0; break;
    case DeviceLink::Mode::Udp: image = 1; break;
    case DeviceLink::Mode::Usart: image = 2; break;
    case DeviceLink::Mode::None: break;
    }
    AddListRow(list, machine, {mode, ip_bps, port}, image);
}

}  // namespace

void TfrmMain::SaveDeviceKeys() {
    // Nothing is written when no settings file is open, that is before ReadSettings or after
    // FormClose has reset it.
    if (!myInitFile) return;
    // The text is built under the platform lock and written to the file after the lock is
    // released.
    const std::string text = platform_->Locked([](const PlatformFields& f) { return DeviceKeysText(f.device_keys); });
    std::error_code ignored;
    // Any failure to create the folder is ignored here; the write that follows is attempted
    // anyway.
    std::filesystem::create_directories(paths_.windows_dir, ignored);
    myInitFile->WriteString(kDeviceKeysSection, kDeviceKeysKey, text);
}

void TfrmMain::WireSettingsAndDevices() {
    auto* list = ui_->ListView2;
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TfrmMain::OnDeviceSelectionChanged);
    WireClick("Button20", &TfrmMain::Button20Click);
    WireClick("Button51", &TfrmMain::Button51Click);
    WireClick("Button52", &TfrmMain::Button52Click);
    WireClick("Button57", &TfrmMain::Button57Click);

    // The controls of the settings keys and of the list files, looked up once.
    for (const SettingKey& k : SettingKeys()) settings_read_.push_back({&k, Control(k.control)});
    settings_saved_ = settings_read_;
    std::stable_sort(settings_saved_.begin(), settings_saved_.end(),
                     [](const BoundSetting& a, const BoundSetting& b) { return a.key->save_rank < b.key->save_rank; });
    for (const ListFile& l : kListFiles) list_controls_.push_back(Control(l.control));
}

// CheckBox3 is the only setting stored as a check box, as "1" or "0"; every other setting is
// stored as control text.
bool TfrmMain::BoundSetting::IsCheckBox() const { return key->control == std::string_view("CheckBox3"); }

void TfrmMain::ReadSettings() {
    // Until a file of the working folder is loaded, closing must not write over it; what is there
    // but no regular file (a folder, a FIFO) is never loaded, so closing leaves it as it is.
    for (const ListFile& l : kListFiles)
        if (EntryKindAnyCase(paths_.work_dir, l.file) != EntryKind::kMissing) unloaded_files_.insert(Lower(l.file));
    if (EntryKindAnyCase(paths_.work_dir, kDeviceFileRead) != EntryKind::kMissing)
        unloaded_files_.insert(Lower(kDeviceFileRead));

    myInitFile = std::make_unique<ProfileFile>(ResolveFileName(paths_.windows_dir, kSettingsFile));
    for (const BoundSetting& s : settings_read_) {
        const SettingKey& k = *s.key;
        // The default is the control's stored default text. A key with its own_key is then read
        // again, using the first value as the fallback, so own_key wins whenever it is present.
        std::string stored = myInitFile->ReadString(k.section, k.key, ToSystemText(StoredText(k.default_value)));
        if (k.own_key != nullptr) stored = myInitFile->ReadString(k.section, k.own_key, stored);
        const QString value = FromSystemText(stored);
        if (s.IsCheckBox()) {
            // Only "1" checks the box; any other value leaves the box as it was built, rather than
            // unchecking it.
            if (value == u"1") SetChecked(s.control, true);
        } else {
            SetControlText(s.control, value);
        }
    }
    // If the section is missing the text is empty, the result is an empty map, and the device keys
    // are cleared.
    auto keys = ParseDeviceKeys(myInitFile->ReadString(kDeviceKeysSection, kDeviceKeysKey, ""));
    platform_->Locked([&keys](PlatformFields& f) { f.device_keys = std::move(keys); });
}

// A missing entry returns false without a message; an entry that is not a regular file gets a
// warning and also returns false.
bool TfrmMain::HasFileToLoad(const char* name) {
    const EntryKind kind = EntryKindAnyCase(paths_.work_dir, name);
    if (kind == EntryKind::kOther)
        Tishi(QStringLiteral("%1 不是普通文件: 不读取, 关闭时也不写入").arg(QString::fromLatin1(name)));
    return kind == EntryKind::kRegularFile;
}

void TfrmMain::LoadListFiles() {
    for (std::size_t i = 0; i < std::size(kListFiles); ++i) {
        const ListFile& l = kListFiles[i];
        if (!HasFileToLoad(l.file)) continue;
        SetControlLines(list_controls_[i], FromSystemLines(LoadLines(ResolveFileName(paths_.work_dir, l.file))));
        unloaded_files_.erase(Lower(l.file));
    }
}

void TfrmMain::Load_para() {
    auto* list = ui_->ListView2;
    // The flag silences the selection handler while the list is cleared, so clearing does not
    // update DeviceSelect.
    ignore_selection_ = true;
    list->clear();
    ignore_selection_ = false;
    if (!HasFileToLoad(kDeviceFileRead)) return;
    // ListBox5 serves as a line buffer. The file holds four lines per device: machine, mode, IP or
    // baud rate, and port.
    QWidget* buffer = ui_->ListBox5;
    SetControlLines(buffer, FromSystemLines(LoadLines(ResolveFileName(paths_.work_dir, kDeviceFileRead))));
    unloaded_files_.erase(Lower(kDeviceFileRead));
    const QStringList lines = ControlLines(buffer);
    // Leftover lines that do not make a full group are ignored. For example, 10 lines give 2 rows
    // and the last 2 lines are dropped.
    for (qsizetype i = 0; i + 4 <= lines.size(); i += 4)
        AddDeviceRow(list, lines[i], lines[i + 1], lines[i + 2], lines[i + 3]);
}

void TfrmMain::save_para() {
    // Settings that start-up never read are not written: the stored texts would replace the file's.
    if (myInitFile) {
        std::error_code ignored;
        std::filesystem::create_directories(paths_.windows_dir, ignored);
        for (const BoundSetting& s : settings_saved_) {
            const QString value =
                s.IsCheckBox() ? QString::fromLatin1(IsChecked(s.control) ? "1" : "0") : ControlText(s.control);
            myInitFile->WriteString(s.key->section, s.key->key, ToSystemText(value));
            if (s.key->own_key != nullptr) myInitFile->WriteString(s.key->section, s.key->own_key, ToSystemText(value));
        }
        SaveDeviceKeys();
    }
    for (std::size_t i = 0; i < std::size(kListFiles); ++i) {
        const ListFile& l = kListFiles[i];
        // A file that existed but was never loaded is left untouched.
        if (unloaded_files_.count(Lower(l.file)) != 0) continue;
        SaveLines(ResolveFileName(paths_.work_dir, l.file), ToSystemLines(ControlLines(list_controls_[i])));
    }
}

void TfrmMain::FormClose() {
    save_para();
    // The settings file is closed after saving, so any later SaveDeviceKeys call writes nothing.
    myInitFile.reset();
    QWidget* buffer = ui_->ListBox5;
    auto* list = ui_->ListView2;
    QStringList lines;
    // The rows are written back in the same four-line layout that Load_para reads.
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = list->topLevelItem(i);
        lines << RowCaption(row) << RowSubItem(row, 0) << RowSubItem(row, 1) << RowSubItem(row, 2);
    }
    SetControlLines(buffer, lines);
    // If the device file existed but was not loaded, it is not written; otherwise it is saved as
    // SYS.cfg.
    if (unloaded_files_.count(Lower(kDeviceFileRead)) != 0) return;
    SaveLines(ResolveFileName(paths_.work_dir, kDeviceFileWritten), ToSystemLines(ControlLines(buffer)));
}

void TfrmMain::OnDeviceSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    if (ignore_selection_) return;
    // One call per row whose state changed, rows in order, the deselected ones first.
    auto rows = [](const QItemSelection& selection) {
        std::vector<int> out;
        // Only column-0 indexes are counted, so each selected row is counted once even when
        // several of its cells are selected.
        for (const QModelIndex& index : selection.indexes())
            if (index.column() == 0) out.push_back(index.row());
        std::sort(out.begin(), out.end());
        return out;
    };
    for (int row : rows(deselected)) RunHandler([this, row] { ListView2SelectItem(row, false); });
    for (int row : rows(selected)) RunHandler([this, row] { ListView2SelectItem(row, true); });
}

void TfrmMain::ListView2SelectItem(int row, bool /*selected*/) {
    const QTreeWidgetItem* item = ui_->ListView2->topLevelItem(row);
    if (item == nullptr) return;
    const QString mode = RowSubItem(item, 0);
    const QString upper = mode.toUpper();
    // Rows whose mode is not TCP, UDP or USART, in any letter case, leave the edits and
    // DeviceSelect unchanged.
    if (upper != u"TCP" && upper != u"UDP" && upper != u"USART") return;
    SetControlText(ui_->Edit1, RowSubItem(item, 1));
    SetControlText(ui_->Edit2, RowSubItem(item, 2));
    DeviceSelect.Dev_machineno = RowCaption(item);
    DeviceSelect.Dev_mode = mode;
    DeviceSelect.Dev_ipbps = RowSubItem(item, 1);
    DeviceSelect.Dev_port = RowSubItem(item, 2);
    // The reader number is the low 32 bits of the row caption, computed as in Low32.
    g_ReaderNo = Low32(RowCaption(item));
}

void TfrmMain::AddManualDevice(const QString& mode, const QString& ip_bps, const QString& port) {
    // The caption is the decimal text of the 32-bit reader number, so an entry of "4294967297"
    // becomes a row captioned "1".
    g_ReaderNo = Low32(ControlText(ui_->Edit41));
    g_commPwd = formatpwd(ToSystemText(ControlText(ui_->Edit16).trimmed()));
    AddDeviceRow(ui_->ListView2, QString::number(g_ReaderNo), mode, ip_bps, port);
}

void TfrmMain::Button20Click() {
    AddManualDevice(QStringLiteral("Tcp"), ControlText(ui_->Edit44), ControlText(ui_->Edit45));
}

void TfrmMain::Button51Click() {
    AddManualDevice(QStringLiteral("Udp"), ControlText(ui_->Edit46), ControlText(ui_->Edit47));
}

void TfrmMain::Button52Click() {
    AddManualDevice(QStringLiteral("Usart"), ControlText(ui_->ComboBox4), ControlText(ui_->ComboBox9));
}

// An Edit43 text that cannot be parsed shows a message and adds no row. A valid number becomes the
// caption in full 64 bits, with the address and port taken from DoorbenchAttr.
void TfrmMain::Button57Click() {
    std::int64_t machine = 0;
    try {
        machine = StrToInt64(ToSystemText(ControlText(ui_->Edit43)));
    } catch (const ConvertError&) {
        ShowMessage(QStringLiteral("添加异常"));
        return;
    }
    AddDeviceRow(ui_->ListView2, QString::number(machine), QStringLiteral("Tcp"), DoorbenchAttr.IPAddr,
                 DoorbenchAttr.IPPort);
}

}  // namespace doorbench
