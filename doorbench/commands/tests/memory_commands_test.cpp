// Memory reads and writes and the firmware upgrade through the main window, against the simulated
// door controller over TCP, UDP and a serial line: the exact requests, the bytes the controller
// keeps, an image received whole, an upgrade that fails at a block and is run again, files that do
// not fit, and writes refused before anything is sent.
#include "doorbench/commands/memory_commands.h"
#include "doorbench/commands/tests/controller_window.h"
#include "doorbench/form/form_builder.h"
#include "sim/doorctl/maintenance.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QRadioButton>

#include <filesystem>
#include <fstream>
#include <random>

namespace doorbench {
namespace {

class MemoryTest : public ControllerWindowTest {
protected:
    void StartFast(const char* mode) {
        Start(mode);
        W().UpgradeEndWaitMs = 50;
    }
    // A file of `size` bytes of noise in the working folder; its bytes.
    Bytes MakeFile(const std::string& name, std::size_t size) {
        std::mt19937 noise(static_cast<unsigned>(size));
        Bytes bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(noise());
        std::ofstream(WorkFile(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return bytes;
    }
    void Pick(const std::string& name) { SetControlText(Ui().Label40, QString::fromStdString(WorkFile(name))); }
    std::optional<Bytes> Installed() {
        controller_->WaitForLog(Frames() + 0, 100);
        return controller_->Lock()->installed_image;
    }
    std::vector<std::string> FrameTexts() const {
        std::vector<std::string> out;
        for (const auto& f : controller_->Log()) {
            const std::size_t check = f.transport == sim::Transport::Tcp ? 4 : 1;
            out.push_back(BytesToHex(f.bytes.data(), f.bytes.size() - check));
        }
        return out;
    }
    // Runs the upgrade and waits until the controller has the end-of-upgrade command, if it comes.
    void Upgrade() {
        Click("Button11");
        const std::size_t n = Frames();
        if (n > 0 && FrameTexts().back().substr(18, 4) == "0202") controller_->WaitForLog(n, 1000);
    }
};

TEST_F(MemoryTest, WriteAndReadBackOverEachTransport) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        StartFast(mode);
        Ui().memory_spaces[1]->setChecked(true);  // Flash1
        SetControlText(Ui().Edit111, QStringLiteral("4096"));
        SetControlText(Ui().Edit112, QStringLiteral("2"));
        SetControlText(Ui().Edit113, QStringLiteral("abcd"));
        Click("Button82");
        EXPECT_EQ(LastFrame(), Head(258, 0x0302, "01000010000002ABCD"));
        EXPECT_EQ(LastLog(), "写数据成功!");
        EXPECT_EQ(controller_->Lock()->memory[1][0x1001], 0xCD);

        SetControlText(Ui().Edit112, QStringLiteral("16"));
        SetControlText(Ui().Edit113, QString());
        Click("Button81");
        EXPECT_EQ(LastFrame(), Head(258, 0x0301, "01000010000010"));
        const std::string read = "ABCD" + std::string(28, '0');
        EXPECT_EQ(Ui().Edit113->text().toStdString(), read);
        EXPECT_EQ(LastLog(), "读数据成功!" + read);

        // Another space is another memory.
        Ui().memory_spaces[2]->setChecked(true);
        Click("Button81");
        EXPECT_EQ(LastFrame(), Head(258, 0x0301, "02000010000010"));
        EXPECT_EQ(Ui().Edit113->text().toStdString(), std::string(32, '0'));

        controller_->SetKnobs({sim::Fault::NoReply, 1});
        Click("Button81");
        EXPECT_EQ(LastLog(), "读数据失败!(no reply within 1 s)");
    }
}

// A write whose length field is not the number of bytes it carries, or with more bytes than one
// frame of the transport carries, is refused with an error box, and nothing is sent.
TEST_F(MemoryTest, WritesThatDoNotAddUpAreRefusedBeforeSending) {
    StartFast("Tcp");
    const std::size_t boxes = boxes_->Texts().size();
    SetControlText(Ui().Edit111, QStringLiteral("0"));
    for (const char* length : {"3", "1", "0"}) {
        SetControlText(Ui().Edit112, QString::fromLatin1(length));
        SetControlText(Ui().Edit113, QStringLiteral("ABCD"));
        Click("Button82");
    }
    EXPECT_EQ(Frames(), 0u);
    ASSERT_EQ(boxes_->Texts().size(), boxes + 3);
    EXPECT_EQ(boxes_->Texts().back(), "长度0与数据的字节数2不符,没有写入");

    // 476 bytes fill a TCP frame; 477 do not, but go over UDP.
    for (int n : {476, 477}) {
        SetControlText(Ui().Edit112, QString::number(n));
        SetControlText(Ui().Edit113, QString(2 * n, u'7'));
        Click("Button82");
    }
    EXPECT_EQ(Frames(), 1u);
    EXPECT_EQ(LastLog(), "写数据成功!");
    EXPECT_EQ(boxes_->Texts().back(), "数据过长:一次最多写476字节");
    Aim("Udp");
    Click("Button82");
    EXPECT_EQ(Frames(), 2u);
    EXPECT_EQ(LastLog(), "写数据成功!");
    EXPECT_EQ(controller_->Lock()->write_length_mismatches, 0);
}

TEST_F(MemoryTest, UpgradeOfAMultiBlockFileIsReceivedWhole) {
    const Bytes file = MakeFile("door.mmm", 8192 + 3 * 256 + 44);
    const Bytes image(file.begin() + 8192, file.end());
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        StartFast(mode);
        Pick("door.mmm");
        Upgrade();
        const auto frames = FrameTexts();
        ASSERT_EQ(frames.size(), 7u);  // three blocks, the rest, the length, the marker, the end
        EXPECT_EQ(frames[0], Head(258, 0x0302, "01000001000100" + BytesToHex(image.data(), 256)));
        EXPECT_EQ(frames[2].substr(24, 14), "01000003000100");
        EXPECT_EQ(frames[3], Head(258, 0x0302, "0100000400002C" + BytesToHex(image.data() + 768, 44)));
        EXPECT_EQ(frames[4], Head(258, 0x0302, "010000000200040000032C"));
        EXPECT_EQ(frames[5], Head(258, 0x0302, "01000000000002A5A5"));
        EXPECT_EQ(frames[6], Head(258, 0x0202, ""));
        EXPECT_EQ(controller_->Lock()->installed_image, image);
        EXPECT_EQ(Ui().Label56->text().toStdString(), "100%");
        EXPECT_EQ(Ui().ProgressBar4->value(), Ui().ProgressBar4->maximum());
        EXPECT_EQ(Ui().ProgressBar4->maximum(), 3);
        EXPECT_EQ(boxes_->Texts().back(), "查看是否下载成功");
    }
}

// A block that gets no reply (or a refusal) ends the upgrade there: the log names the block, the
// marker is not written, the end-of-upgrade command not sent; the same upgrade run again installs
// the image.
TEST_F(MemoryTest, UpgradeFailingAtABlockSaysWhichAndCanBeRepeated) {
    const Bytes file = MakeFile("door.mmm", 8192 + 5 * 256);
    const Bytes image(file.begin() + 8192, file.end());
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        StartFast(mode);
        Pick("door.mmm");
        sim::Knobs silence{sim::Fault::NoReply, 1};
        silence.skip = 2;
        controller_->SetKnobs(silence);
        Upgrade();
        EXPECT_EQ(LastLog(), "下载过程失败!(第2块,地址00000300)");
        EXPECT_EQ(Frames(), 3u);
        EXPECT_EQ(boxes_->Texts().back(), "查看是否下载成功");
        EXPECT_EQ(controller_->Lock()->memory[sim::kImageSpace].count(0), 0u);
        EXPECT_EQ(controller_->Lock()->upgrades_ended, 0);

        Upgrade();
        EXPECT_EQ(Frames(), 3u + 8u);
        EXPECT_EQ(controller_->Lock()->installed_image, image);
    }

    // The rest, the length record and the marker: each failure has its text and a refusal its status.
    MakeFile("rest.mmm", 8192 + 256 + 10);
    StartFast("Udp");
    Pick("rest.mmm");
    struct Step {
        int skip;
        std::string log;
    };
    for (const Step& s :
         {Step{1, "写FLASH失败!(第1块,地址00000200)(设备拒绝,状态01)"}, Step{2, "写FLASH失败!(长度)(设备拒绝,状态01)"},
          Step{3, "写FLASH失败!(标志)(设备拒绝,状态01)"}}) {
        sim::Knobs refuse{sim::Fault::WrongStatus, 1};
        refuse.skip = s.skip;
        controller_->SetKnobs(refuse);
        Upgrade();
        EXPECT_EQ(LastLog(), s.log);
    }
    EXPECT_EQ(controller_->Lock()->upgrades_ended, 0);
}

// Files that do not fit are refused before the link is opened: no file picked, a missing file,
// a file with no image after its first 8192 bytes, and one whose image would run past the
// controller's 32-bit addresses.
TEST_F(MemoryTest, FilesThatDoNotFitAreRefusedBeforeTheFirstBlock) {
    StartFast("Tcp");
    SetControlText(Ui().Label40, QString());
    Click("Button11");
    EXPECT_EQ(boxes_->Texts().back(), "请选择文件！");
    Pick("missing.mmm");
    Click("Button11");
    EXPECT_EQ(LastLog(), "文件不存在!");

    MakeFile("empty.mmm", 8192);
    Pick("empty.mmm");
    Click("Button11");
    EXPECT_EQ(boxes_->Texts().back(), "文件太小,没有可升级的程序 (8192字节)");

    { std::ofstream(WorkFile("huge.mmm")); }
    std::filesystem::resize_file(WorkFile("huge.mmm"), 8192 + 0x100000000ULL);  // sparse
    Pick("huge.mmm");
    Click("Button11");
    EXPECT_EQ(boxes_->Texts().back(), "文件太大,超出控制器的地址范围 (4294975488字节)");
    std::filesystem::remove(WorkFile("huge.mmm"));
    EXPECT_EQ(Frames(), 0u);
}

TEST_F(MemoryTest, FileListShowsTheImageFilesOfTheWorkingFolder) {
    MakeFile("b.mmm", 10);
    MakeFile("A.MMM", 10);
    MakeFile("c.txt", 10);
    window_ = std::make_unique<TfrmMain>(paths_);
    QListWidget* list = Ui().FileListBox2;
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text().toStdString(), "A.MMM");
    EXPECT_EQ(list->item(1)->text().toStdString(), "b.mmm");
    list->setCurrentRow(1);
    W().FileListBox2Click();
    EXPECT_EQ(Ui().Label40->text().toStdString(), WorkFile("b.mmm"));
}

}  // namespace
}  // namespace doorbench
