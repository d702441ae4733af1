// The main window's behaviour: start-up in an empty folder, the settings file and list files on
// close and on the next start, the device list and the target device, the add buttons, the main
// log under a fixed clock, the device-number edit, the error-list window, and the handler wrapper.
#include "doorbench/app/program.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"
#include "doorbench/storage/profile_file.h"
#include "doorbench/window/settings_keys.h"
#include "doorbench/tests/window_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <array>
#include <map>
#include <memory>
#include <thread>

#include <sys/stat.h>

namespace doorbench {
namespace {

using MainWindowTest = WindowTest;

std::unique_ptr<TfrmMain> Start(const DoorbenchPaths& paths) { return std::make_unique<TfrmMain>(paths); }

QTreeWidget* DeviceList(const TfrmMain& w) { return w.Control<QTreeWidget>("ListView2"); }

QStringList Row(const TfrmMain& w, int row) {
    const QTreeWidgetItem* item = DeviceList(w)->topLevelItem(row);
    return {RowCaption(item), RowSubItem(item, 0), RowSubItem(item, 1), RowSubItem(item, 2)};
}

void Select(const TfrmMain& w, int row, QItemSelectionModel::SelectionFlags how) {
    QTreeWidget* list = DeviceList(w);
    list->selectionModel()->select(list->model()->index(row, 0), how | QItemSelectionModel::Rows);
}

TEST_F(MainWindowTest, EmptyFolderShowsDefaultsAndCloseWritesEveryKey) {
    auto w = Start(paths_);
    EXPECT_TRUE(boxes_->Texts().empty());
    // The defaults as start-up reads them: a control filled twice shows the last key read.
    std::map<std::string, QString> shown;
    for (const SettingKey& k : SettingKeys()) shown[k.control] = StoredText(k.default_value);
    for (const auto& [control, value] : shown) {
        if (control == "CheckBox3") EXPECT_TRUE(IsChecked(w->Control(control.c_str())));
        else EXPECT_EQ(ControlText(w->Control(control.c_str())), value) << control;
    }
    EXPECT_EQ(ControlText(w->Control("Edit107")), u"0");
    EXPECT_EQ(ControlText(w->Control("Edit108")), u"4001");
    EXPECT_EQ(ControlText(w->Control("Edit22")), u"123");
    EXPECT_EQ(ControlText(w->Control("Edit20")), u"10");
    EXPECT_EQ(ControlText(w->Control("ComboBox4")), u"9600");
    EXPECT_EQ(ControlText(w->Control("ComboBox9")), u"COM1");
    EXPECT_EQ(ControlText(w->Control("Label40")), u"");
    w->Platform().Locked([](const PlatformFields& f) {
        EXPECT_EQ(f.g_GdCommPwd, "9C4E7A15D2B86F03E1A9574C2D8B6E19");
        EXPECT_EQ(f.g_GdCommFlow, 1);
    });
    EXPECT_EQ(w->FLOWNUM, 256);
    EXPECT_EQ(DeviceList(*w)->topLevelItemCount(), 0);

    SetControlText(w->Control("Edit44"), QStringLiteral("10.1.2.3"));
    SetControlText(w->Control("Edit16"), QStringLiteral("密码abc"));
    SetControlText(w->Control("Edit11"), QStringLiteral("7"));
    SetChecked(w->Control("CheckBox3"), false);
    SetControlLines(w->Control("Memo17"), {QStringLiteral("080010000"), QStringLiteral("第二行")});
    EXPECT_TRUE(w->close());
    w.reset();

    // Every key is in the file; a key that serves two controls holds the second control's text.
    ProfileFile ini(SettingsFile());
    for (const SettingKey& k : SettingKeys())
        EXPECT_NE(ini.ReadString(k.section, k.key, "<missing>"), "<missing>") << k.section << "/" << k.key;
    // clang-format off
    const std::pair<const char*, const char*> written[][2] = {
        {{"commpara", "6"}, {"5", ""}},  {{"commpara", "7"}, {"3", ""}},    {{"Holiday", "3"}, {"13-12-12", ""}},
        {{"server", "1"}, {"0", ""}},    {{"client", "2"}, {"4001", ""}},   {{"KaiTong", "6"}, {"0", ""}},
        {{"Man", "2"}, {"10.1.2.3", ""}}, {{"PWDPWD", "2"}, {"\xC3\xDC\xC2\xEB" "abc", ""}},
        {{"commpara", "8"}, {"7", ""}},  {{"commpara", "9"}, {"10", ""}},
    };
    // clang-format on
    for (const auto& [key, value] : written)
        EXPECT_EQ(ini.ReadString(key.first, key.second, ""), value.first) << key.first << key.second;
    // The six lists and the (empty) device list are written to the working folder, GBK on disk.
    EXPECT_EQ(ReadFile(WorkFile("guanlika.cfg")), "123\r\n1111\r\n22222\r\n333\r\n444\r\n5555\r\n66666\r\n");
    EXPECT_EQ(ReadFile(WorkFile("week.cfg")), "080010000\r\n\xB5\xDA\xB6\xFE\xD0\xD0\r\n");
    EXPECT_EQ(ReadFile(WorkFile("mima.cfg")),
              "1:1-9012786\r\n2:1-1907253\r\n3:1-2343534\r\n4:0-2893439\r\n121:0-7899900\r\n");
    for (const char* empty : {"kalist.cfg", "holiday.cfg", "morecard.cfg", "SYS.cfg"})
        EXPECT_EQ(ReadFile(WorkFile(empty)), "") << empty;

    // Started again: the values come back; both controls of a pair show the second one's text.
    w = Start(paths_);
    EXPECT_EQ(ControlText(w->Control("Edit44")), u"10.1.2.3");
    EXPECT_EQ(ControlText(w->Control("Edit16")), u"密码abc");
    EXPECT_EQ(w->Control<QLineEdit>("Edit16")->cursorPosition(), 0) << "a field set by the tool shows its head";
    EXPECT_FALSE(IsChecked(w->Control("CheckBox3")));
    // Edit11 and Edit53 read their own keys (older copies read the shared ones, which hold the
    // texts of Edit56 and Edit55), so 0005 sends the user's own values.
    EXPECT_EQ(ControlText(w->Control("Edit11")), u"7");
    EXPECT_EQ(ControlText(w->Control("Edit53")), u"10");
    EXPECT_EQ(ControlText(w->Control("Edit56")), u"5");
    EXPECT_EQ(ControlText(w->Control("Edit55")), u"3");
    EXPECT_EQ(ControlText(w->Control("Edit89")), u"13-12-12");
    EXPECT_EQ(ControlLines(w->Control("Memo17")), QStringList({QStringLiteral("080010000"), QStringLiteral("第二行")}));
    EXPECT_TRUE(boxes_->Texts().empty());
}

TEST_F(MainWindowTest, DeviceListFileGivesRowsAndSelectingARowSetsTheTarget) {
    WriteWorkFile("sys.cfg", "1\r\nTcp\r\n192.168.1.9\r\n4001\r\n258\r\nUsart\r\n9600\r\nCOM2\r\n7\r\n");
    auto w = Start(paths_);
    ASSERT_EQ(DeviceList(*w)->topLevelItemCount(), 2);
    EXPECT_EQ(Row(*w, 0), QStringList({"1", "Tcp", "192.168.1.9", "4001"}));
    EXPECT_EQ(Row(*w, 1), QStringList({"258", "Usart", "9600", "COM2"}));
    EXPECT_EQ(ControlLines(w->Control("ListBox5")).size(), 9);
    // Rows from the file carry their link's picture, as rows added in the window do.
    for (int row : {0, 1}) {
        const QTreeWidgetItem* item = DeviceList(*w)->topLevelItem(row);
        EXPECT_EQ(item->data(0, Qt::UserRole).toInt(), row == 0 ? 0 : 2);
        EXPECT_FALSE(item->icon(0).isNull()) << row;
    }

    Select(*w, 1, QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(w->DeviceSelect.Dev_mode, u"Usart");
    EXPECT_EQ(w->DeviceSelect.Dev_ipbps, u"9600");
    EXPECT_EQ(w->DeviceSelect.Dev_port, u"COM2");
    EXPECT_EQ(w->DeviceSelect.Dev_machineno, u"258");
    EXPECT_EQ(w->g_ReaderNo, 258);
    EXPECT_EQ(ControlText(w->Control("Edit1")), u"9600");
    EXPECT_EQ(ControlText(w->Control("Edit2")), u"COM2");

    // Deselecting a row (a control-click) makes that row the target too.
    Select(*w, 0, QItemSelectionModel::Select);
    Select(*w, 0, QItemSelectionModel::Deselect);
    EXPECT_EQ(w->g_ReaderNo, 1);
    EXPECT_EQ(w->DeviceSelect.Dev_mode, u"Tcp");

    // Closing writes the whole groups back into the file that was read: the ninth line is gone.
    EXPECT_TRUE(w->close());
    EXPECT_EQ(ReadFile(WorkFile("sys.cfg")), "1\r\nTcp\r\n192.168.1.9\r\n4001\r\n258\r\nUsart\r\n9600\r\nCOM2\r\n");
    EXPECT_FALSE(std::filesystem::exists(WorkFile("SYS.cfg")));
    EXPECT_TRUE(boxes_->Texts().empty());
}

TEST_F(MainWindowTest, RowsThatAreNoTargetAndCaptionsThatAreNoNumber) {
    WriteWorkFile("SYS.CFG",
                  "5\r\nTcp\r\n10.0.0.5\r\n4001\r\n6\r\nSerial\r\n9600\r\nCOM1\r\n7\r\ntcp\r\n10.0.0.7\r\n4002\r\n"
                  "abc\r\nUdp\r\n10.0.0.8\r\n4003\r\n");
    auto w = Start(paths_);
    ASSERT_EQ(DeviceList(*w)->topLevelItemCount(), 4);
    // Only a mode the link knows, spelled as it knows it, gives a row its link's picture.
    for (const auto& [row, image] : {std::pair{0, 0}, {1, -1}, {2, -1}, {3, 1}}) {
        EXPECT_EQ(DeviceList(*w)->topLevelItem(row)->data(0, Qt::UserRole).toInt(), image) << row;
        EXPECT_EQ(DeviceList(*w)->topLevelItem(row)->icon(0).isNull(), image < 0) << row;
    }
    Select(*w, 0, QItemSelectionModel::ClearAndSelect);
    ASSERT_EQ(w->g_ReaderNo, 5);

    // Moving to the "Serial" row: its selection changes nothing; the target stays row 0 (whose
    // deselection made it the target once more).
    Select(*w, 1, QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(w->DeviceSelect.Dev_ipbps, u"10.0.0.5");
    EXPECT_EQ(w->DeviceSelect.Dev_machineno, u"5");
    EXPECT_EQ(w->g_ReaderNo, 5);
    EXPECT_EQ(ControlText(w->Control("Edit1")), u"10.0.0.5");
    Select(*w, 2, QItemSelectionModel::ClearAndSelect);  // "tcp" can be selected as written
    EXPECT_EQ(w->DeviceSelect.Dev_mode, u"tcp");
    EXPECT_EQ(w->g_ReaderNo, 7);

    boxes_->Clear();
    Select(*w, 3, QItemSelectionModel::ClearAndSelect);  // caption "abc": the target is set, the number is not
    EXPECT_EQ(w->DeviceSelect.Dev_ipbps, u"10.0.0.8");
    EXPECT_EQ(ControlText(w->Control("Edit1")), u"10.0.0.8");
    EXPECT_EQ(w->g_ReaderNo, 7);
    ASSERT_EQ(boxes_->Shown().size(), 1u);
    EXPECT_EQ(boxes_->Shown()[0].text, "'abc' is not a valid integer value");
    EXPECT_EQ(boxes_->Shown()[0].caption, "LanScout");
    EXPECT_EQ(boxes_->Shown()[0].style, platform::MB_OK | platform::MB_ICONERROR);
}

TEST_F(MainWindowTest, DeviceListMenu) {
    WriteWorkFile("sys.cfg", "1\r\nTcp\r\n10.0.0.1\r\n4001\r\n2\r\nUdp\r\n10.0.0.2\r\n4002\r\n");
    auto w = Start(paths_);
    w->Control<QAction>("N1")->trigger();
    EXPECT_EQ(DeviceList(*w)->selectedItems().size(), 2);
    EXPECT_EQ(DeviceList(*w)->topLevelItem(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(w->g_ReaderNo, 2) << "selecting all leaves the last row as the target";
    w->Control<QAction>("N6")->trigger();
    EXPECT_TRUE(DeviceList(*w)->selectedItems().empty());
    EXPECT_EQ(DeviceList(*w)->topLevelItem(1)->checkState(0), Qt::Unchecked);

    w->Control<QAction>("N9")->trigger();
    EXPECT_EQ(DeviceList(*w)->topLevelItemCount(), 0);
    EXPECT_EQ(w->DeviceSelect.Dev_ipbps, u"10.0.0.2") << "clearing the list keeps the target";
    EXPECT_TRUE(w->close());
    EXPECT_EQ(ReadFile(WorkFile("sys.cfg")), "");
}

TEST_F(MainWindowTest, AddButtons) {
    WriteWorkFile("sys.cfg", "9\r\nTcp\r\n10.0.0.9\r\n4001\r\n");
    auto w = Start(paths_);
    Select(*w, 0, QItemSelectionModel::ClearAndSelect);

    w->Control<QAbstractButton>("Button52")->click();  // stored texts and the default machine number
    ASSERT_EQ(DeviceList(*w)->topLevelItemCount(), 2);
    EXPECT_EQ(Row(*w, 1), QStringList({"1", "Usart", "9600", "COM1"}));
    EXPECT_EQ(DeviceList(*w)->topLevelItem(1)->data(0, Qt::UserRole).toInt(), 2);
    EXPECT_FALSE(DeviceList(*w)->topLevelItem(1)->isSelected());

    SetControlText(w->Control("Edit41"), QStringLiteral("4294967303"));  // low 32 bits: 7
    SetControlText(w->Control("Edit16"), QStringLiteral("  abc "));
    w->Control<QAbstractButton>("Button20")->click();
    EXPECT_EQ(Row(*w, 2), QStringList({"7", "Tcp", "192.168.1.200", "4001"}));
    EXPECT_EQ(w->g_ReaderNo, 7) << "the next command goes to the added machine number";
    EXPECT_EQ(w->DeviceSelect.Dev_ipbps, u"10.0.0.9") << "at the previous target's address";
    EXPECT_EQ(w->g_commPwd, formatpwd("abc"));
    w->Control<QAbstractButton>("Button51")->click();
    EXPECT_EQ(Row(*w, 3), QStringList({"7", "Udp", "192.168.1.200", "4001"}));

    SetControlText(w->Control("Edit41"), QStringLiteral("x1"));
    boxes_->Clear();
    w->Control<QAbstractButton>("Button20")->click();
    EXPECT_EQ(DeviceList(*w)->topLevelItemCount(), 4);
    EXPECT_EQ(boxes_->Texts(), std::vector<std::string>{"'x1' is not a valid integer value"});

    // The found-module button: a bad machine number says so and adds nothing.
    boxes_->Clear();
    SetControlText(w->Control("Edit43"), QStringLiteral("one"));
    w->Control<QAbstractButton>("Button57")->click();
    EXPECT_EQ(boxes_->Texts(), std::vector<std::string>{"添加异常"});
    EXPECT_EQ(DeviceList(*w)->topLevelItemCount(), 4);
    SetControlText(w->Control("Edit43"), QStringLiteral("012"));
    w->DoorbenchAttr.IPAddr = QStringLiteral("192.168.1.50");
    w->DoorbenchAttr.IPPort = QStringLiteral("5000");
    w->Control<QAbstractButton>("Button57")->click();
    EXPECT_EQ(Row(*w, 4), QStringList({"12", "Tcp", "192.168.1.50", "5000"}));
    EXPECT_EQ(DeviceList(*w)->topLevelItem(4)->data(0, Qt::UserRole).toInt(), 0);
}

TEST_F(MainWindowTest, LogLinesClockAndStrayKeys) {
    auto w = Start(paths_);
    w->Tishi(QStringLiteral("打开失败"));
    w->Tishi(QStringLiteral("读时间成功!"));
    EXPECT_EQ(ControlLines(w->Control("Memo5")), QStringList({QStringLiteral("0 2015-03-05 09:04:07::打开失败"),
                                                              QStringLiteral("1 2015-03-05 09:04:07::读时间成功!")}));
    // A double click on the log empties it and starts the counter again.
    QWidget* log_area = w->Control<QPlainTextEdit>("Memo5")->viewport();
    QMouseEvent double_click(QEvent::MouseButtonDblClick, QPointF(5, 5), log_area->mapToGlobal(QPointF(5, 5)),
                             Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(log_area, &double_click);
    EXPECT_TRUE(ControlLines(w->Control("Memo5")).isEmpty());
    w->Tishi(QStringLiteral("x"));
    EXPECT_EQ(ControlLines(w->Control("Memo5")), QStringList({QStringLiteral("0 2015-03-05 09:04:07::x")}));

    platform::SetFixedTime({2016, 12, 31, 23, 59, 58, 0});
    w->Timer4Timer();
    for (const char* label : {"Label13", "Label154", "Label21", "Label5"})
        EXPECT_EQ(ControlText(w->Control(label)), u"2016-12-31 23:59:58") << label;

    // A log line from another thread lands on the window thread.
    std::thread([&] { w->Tishi(QStringLiteral("from a worker")); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(ControlLines(w->Control("Memo5")).last(), QStringLiteral("1 2016-12-31 23:59:58::from a worker"));

    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(w.get(), &key);
    EXPECT_EQ(boxes_->Texts(), std::vector<std::string>{"a"});
}

std::array<std::uint8_t, 11> DeviceNo(const TfrmMain& w) {
    return w.Platform().Locked([](const PlatformFields& f) { return f.g_GdCommSnr; });
}

TEST_F(MainWindowTest, DeviceNumberEdit) {
    auto w = Start(paths_);
    auto* edit = w->Control<QLineEdit>("Edit12");
    using Snr = std::array<std::uint8_t, 11>;

    edit->setText(QStringLiteral("0102030405060708090A0B"));  // pasted whole
    EXPECT_EQ(DeviceNo(*w), (Snr{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(ControlText(w->Control("Edit17")), u"0102030405060708090A0B");

    // Typed one by one: nothing changes before the 22nd character.
    const QString typed = QStringLiteral("a0b0c0d0e0f00102030405");
    for (int n = 1; n <= 21; ++n) {
        edit->setText(typed.left(n));
        ASSERT_EQ(DeviceNo(*w)[0], 1) << n;
    }
    EXPECT_EQ(ControlText(w->Control("Edit17")), u"0102030405060708090A0B");
    edit->setText(typed);
    EXPECT_EQ(DeviceNo(*w), (Snr{0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ControlText(w->Control("Edit17")), typed);

    // A pair that is not hexadecimal: the bytes before it are kept, Edit17 stays, one error box.
    boxes_->Clear();
    edit->setText(QStringLiteral("FFEEZZ0000000000000000"));
    EXPECT_EQ(DeviceNo(*w), (Snr{0xFF, 0xEE, 0xC0, 0xD0, 0xE0, 0xF0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ControlText(w->Control("Edit17")), typed);
    EXPECT_EQ(boxes_->Texts(), std::vector<std::string>{"'$ZZ' is not a valid integer value"});
}

TEST_F(MainWindowTest, ErrorListWindow) {
    {
        DoorbenchForms forms = CreateForms(paths_);  // no errLis.txt: one box, start-up goes on
        ASSERT_EQ(boxes_->Shown().size(), 1u);
        EXPECT_NE(boxes_->Shown()[0].text.find("errLis.txt"), std::string::npos);
        EXPECT_NE(boxes_->Shown()[0].text.find("它可以是空文件"), std::string::npos);
        EXPECT_EQ(ControlLines(FindControl(forms.Form4.get(), "Memo1")), QStringList({"Memo1"}));
        ASSERT_NE(forms.Form3, nullptr);
        EXPECT_TRUE(forms.frmMain->close());
    }
    // An error list over the limit: one box naming it, the memo keeps its stored text.
    boxes_->Clear();
    WriteWorkFile("errLis.txt", std::string(kMaxLineFileBytes + 1, '\n'));
    {
        DoorbenchForms forms = CreateForms(paths_);
        ASSERT_EQ(boxes_->Shown().size(), 1u);
        EXPECT_NE(boxes_->Shown()[0].text.find("errLis.txt\" is larger than"), std::string::npos)
            << boxes_->Shown()[0].text;
        EXPECT_EQ(ControlLines(FindControl(forms.Form4.get(), "Memo1")), QStringList({"Memo1"}));
        EXPECT_TRUE(forms.frmMain->close());
    }
    boxes_->Clear();
    WriteWorkFile("errLis.txt", "01 \xB4\xED\xCE\xF3\r\n02 ok\r\n");
    DoorbenchForms forms = CreateForms(paths_);
    EXPECT_TRUE(boxes_->Texts().empty());
    EXPECT_EQ(ControlLines(FindControl(forms.Form4.get(), "Memo1")), QStringList({"01 错误", "02 ok"}));
}

TEST_F(MainWindowTest, CalculatorThreeDesButton) {
    TForm1 calculator;
    SetControlText(FindControl(&calculator, "Edit4"),
                   QStringLiteral("37 44 32 42 39 45 30 34 43 36 41 31 46 38 35 33"));
    SetControlText(FindControl(&calculator, "Edit5"), QString::fromStdString(formatpwd("12345678")));
    qobject_cast<QAbstractButton*>(FindControl(&calculator, "Button2"))->click();
    EXPECT_EQ(ControlText(FindControl(&calculator, "Edit6")), u"5045DFE1099318B1DF268944672EBF5E");
    SetControlText(FindControl(&calculator, "Edit5"), QStringLiteral("0G"));
    qobject_cast<QAbstractButton*>(FindControl(&calculator, "Button2"))->click();
    EXPECT_EQ(boxes_->Texts(), std::vector<std::string>{"'$0G' is not a valid integer value"});
}

TEST_F(MainWindowTest, UnreadableFileEndsStartUpWithoutLosingTheFilesAfterIt) {
    WriteWorkFile("guanlika.cfg", "1\r\n");
    std::filesystem::create_symlink("/proc/self/mem", WorkFile("kalist.cfg"));  // exists, cannot be read
    WriteWorkFile("week.cfg", "kept week line\r\n");
    WriteWorkFile("sys.cfg", "1\r\nTcp\r\n10.0.0.1\r\n4001\r\n");
    auto w = Start(paths_);
    ASSERT_EQ(boxes_->Shown().size(), 1u);
    EXPECT_NE(boxes_->Shown()[0].text.find("kalist.cfg"), std::string::npos);
    EXPECT_EQ(ControlLines(w->Control("Memo13")), QStringList({"1"}));
    EXPECT_EQ(DeviceList(*w)->topLevelItemCount(), 0) << "start-up ended before the device list";

    SetControlLines(w->Control("Memo13"), {QStringLiteral("2")});
    EXPECT_TRUE(w->close());
    EXPECT_EQ(ReadFile(WorkFile("guanlika.cfg")), "2\r\n");
    EXPECT_EQ(ReadFile(WorkFile("week.cfg")), "kept week line\r\n");
    EXPECT_EQ(ReadFile(WorkFile("sys.cfg")), "1\r\nTcp\r\n10.0.0.1\r\n4001\r\n");
    EXPECT_NE(ReadFile(SettingsFile()), "<missing>");
}

// A list or device list over the limit is refused with a box naming it, is not loaded, and is left
// as it is when the window closes.
TEST_F(MainWindowTest, AListLargerThanTheToolCanShowIsRefusedAndKept) {
    std::string devices;
    for (int i = 0; devices.size() <= kMaxLineFileBytes; ++i)
        devices += std::to_string(i) + "\r\nTcp\r\n10.0.0.1\r\n4001\r\n";
    const std::pair<const char*, const char*> lists[] = {
        {"guanlika.cfg", "Memo13"},   {"kalist.cfg", "Memo16"}, {"week.cfg", "Memo17"},  {"holiday.cfg", "Memo1"},
        {"morecard.cfg", "ListBox3"}, {"mima.cfg", "Memo14"},   {"sys.cfg", "ListBox5"},
    };
    for (const auto& [file, control] : lists) {
        SCOPED_TRACE(file);
        std::filesystem::remove_all(paths_.work_dir);
        std::filesystem::create_directories(paths_.work_dir);
        WriteWorkFile(file, devices);
        boxes_->Clear();
        auto w = Start(paths_);
        const QStringList stored = ControlLines(w->Control(control));
        ASSERT_EQ(boxes_->Shown().size(), 1u);
        EXPECT_NE(boxes_->Shown()[0].text.find(file), std::string::npos) << boxes_->Shown()[0].text;
        EXPECT_NE(boxes_->Shown()[0].text.find("more than the tool can show"), std::string::npos);
        EXPECT_LT(ControlLines(w->Control(control)).size(), 10) << "nothing of the file loaded";
        EXPECT_EQ(DeviceList(*w)->topLevelItemCount(), 0);
        SetControlLines(w->Control(control), stored + QStringList{QStringLiteral("typed")});
        EXPECT_TRUE(w->close());
        EXPECT_EQ(ReadFile(WorkFile(file)), devices) << "the refused list is kept";
    }
}

// A list name that holds no regular file is neither read (a FIFO would hold start-up) nor replaced
// at close; the main log says so, and the other lists load and save as usual.
TEST_F(MainWindowTest, AListNameThatHoldsNoRegularFileIsLeftAsItIs) {
    std::filesystem::create_directory(WorkFile("kalist.cfg"));
    ASSERT_EQ(::mkfifo(WorkFile("week.cfg").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(WorkFile("SYS.CFG").c_str(), 0600), 0);
    std::filesystem::create_symlink(WorkFile("gone.cfg"), WorkFile("mima.cfg"));
    WriteWorkFile("holiday.cfg", "holiday line\r\n");
    auto w = Start(paths_);
    EXPECT_TRUE(boxes_->Texts().empty());
    EXPECT_EQ(ControlLines(w->Control("Memo1")), QStringList({"holiday line"}));
    const QString log = ControlText(w->Control("Memo5"));
    for (const char* name : {"kalist.cfg", "week.cfg", "mima.cfg", "sys.cfg"})
        EXPECT_TRUE(log.contains(QStringLiteral("%1 不是普通文件: 不读取, 关闭时也不写入").arg(name))) << name;

    SetControlLines(w->Control("Memo1"), {QStringLiteral("changed")});
    w->Control<QAbstractButton>("Button20")->click();
    EXPECT_TRUE(w->close()) << (boxes_->Texts().empty() ? "" : boxes_->Texts()[0]);
    EXPECT_TRUE(std::filesystem::is_directory(WorkFile("kalist.cfg")));
    EXPECT_TRUE(std::filesystem::is_fifo(WorkFile("week.cfg")));
    EXPECT_TRUE(std::filesystem::is_fifo(WorkFile("SYS.CFG")));
    EXPECT_TRUE(std::filesystem::is_symlink(WorkFile("mima.cfg")));
    EXPECT_FALSE(std::filesystem::exists(WorkFile("gone.cfg")));
    EXPECT_EQ(ReadFile(WorkFile("holiday.cfg")), "changed\r\n");
}

TEST_F(MainWindowTest, AFailedSaveSaysSoAndKeepsTheWindowOpen) {
    std::ofstream(root_ + "/not_a_folder") << "x";
    paths_.windows_dir = root_ + "/not_a_folder/windows";
    auto w = Start(paths_);
    w->show();
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w->isVisible());
    ASSERT_EQ(boxes_->Shown().size(), 1u);
    EXPECT_NE(boxes_->Shown()[0].text.find("Lanscout.ini"), std::string::npos);
    w->hide();
}

}  // namespace
}  // namespace doorbench
