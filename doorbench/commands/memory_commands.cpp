#include "doorbench/commands/memory_commands.h"

#include "doorbench/base/handler_guard.h"
#include "doorbench/base/system_text.h"
#include "doorbench/crypto/tool_cipher.h"
#include "doorbench/form/form_builder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace doorbench {

namespace {

constexpr std::uint16_t kReadMemory = 0x0301;
constexpr std::uint16_t kWriteMemory = 0x0302;
constexpr std::uint16_t kEndUpgrade = 0x0202;
constexpr std::uint8_t kFlash1 = 1;

std::string Text(const QWidget* control) { return ToSystemText(ControlText(control)); }

void AppendBigEndian(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes MemoryHead(std::uint8_t space, std::uint32_t address, std::uint16_t length) {
    Bytes data{space};
    AppendBigEndian(data, address, 4);
    AppendBigEndian(data, length, 2);
    return data;
}

// Space, address (Edit111, 32 bits) and length (Edit112, 16 bits). With no space button checked the
// space byte is the one the last request left in the send buffer.
Bytes MemoryHeadOfControls(const CommandContext& c) {
    std::uint8_t space = c.link.Fields().send_buffer[0];
    for (std::size_t i = 0; i < c.ui.memory_spaces.size(); ++i)
        if (c.ui.memory_spaces[i]->isChecked()) space = static_cast<std::uint8_t>(i);
    const auto address = static_cast<std::uint32_t>(StrToInt64(Text(c.ui.Edit111)));
    const auto length = static_cast<std::uint16_t>(StrToInt64(Text(c.ui.Edit112)));
    return MemoryHead(space, address, length);
}

std::uint16_t LengthField(const Bytes& head) { return static_cast<std::uint16_t>(head[5] << 8 | head[6]); }

std::optional<Bytes> ReadMemoryRequest(const CommandContext& c) { return MemoryHeadOfControls(c); }

// Edit113 := the reply's data, two digits for each byte asked for.
QString OnMemoryRead(const DeviceReply& reply, const CommandContext& c) {
    const auto wanted = static_cast<std::size_t>(static_cast<std::uint16_t>(StrToInt64(Text(c.ui.Edit112))));
    const auto data = reply.Data();
    const QString hex = QString::fromStdString(BytesToHex(data.data(), std::min(wanted, data.size())));
    SetControlText(c.ui.Edit113, hex);
    return hex;
}

// The bytes of Edit113 (a last odd digit dropped) after the head. The length field must say how
// many bytes go: a controller writes as many as the field says, so a field larger than the data
// would write whatever its buffer held before, and a smaller one would drop bytes. Such a write,
// and one with more bytes than the target's transport carries in one frame, is refused before
// anything is sent.
std::optional<Bytes> WriteMemoryRequest(const CommandContext& c) {
    Bytes data = MemoryHeadOfControls(c);
    const Bytes bytes = HexToBytes(RemoveBlanks(Text(c.ui.Edit113)));
    if (LengthField(data) != bytes.size())
        throw std::invalid_argument("长度" + std::to_string(LengthField(data)) + "与数据的字节数" +
                                    std::to_string(bytes.size()) + "不符,没有写入");
    const std::size_t limit = c.link.Fields().target.Dev_mode == u"Tcp" ? kMaxMacFrameData : kMaxXorFrameData;
    if (data.size() + bytes.size() > limit)
        throw std::invalid_argument("数据过长:一次最多写" + std::to_string(limit - data.size()) + "字节");
    data.insert(data.end(), bytes.begin(), bytes.end());
    return data;
}

// clang-format off
const DeviceCommand kMemory[] = {
    {kReadMemory, "Button81Click", "Button81", ReadMemoryRequest, OnMemoryRead, u"读数据成功!", u"读数据失败!"},
    {kWriteMemory, "Button82Click", "Button82", WriteMemoryRequest, nullptr, u"写数据成功!", u"写数据失败!"},
};
// clang-format on

// Lets the window redraw and run its timers and sockets; clicks and keys wait.
void ProcessPendingEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::ExcludeUserInputEvents);
}

QString Hex32(std::uint64_t v) { return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper(); }

}  // namespace

std::span<const DeviceCommand> MemoryCommands() { return kMemory; }

void RunFirmwareUpgrade(CommandContext& c, const UpgradeOptions& options) {
    DeviceLink& link = c.link;
    link.Fields().mac_key = formatpwd(ToSystemText(ControlText(c.ui.Edit16).trimmed()));

    const QString path_text = ControlText(c.ui.Label40);
    if (path_text.isEmpty()) {
        ShowMessage(QStringLiteral("请选择文件！"));
        return;
    }
    const std::filesystem::path path(ToSystemText(path_text));
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        c.log(QStringLiteral("文件不存在!"));
        return;
    }
    const std::uint64_t size = std::filesystem::file_size(path, error);
    const auto block_size = static_cast<std::uint64_t>(options.block_size);
    if (error || options.block_size <= 0) {
        c.log(QStringLiteral("文件不存在!"));
        return;
    }
    // An image must have bytes, and its end must lie within the controller's 32-bit addresses:
    // beyond them the block addresses would wrap round onto the length record and the marker.
    if (size <= kImageOffset) {
        ShowMessage(QStringLiteral("文件太小,没有可升级的程序 (") + QString::number(size) + QStringLiteral("字节)"));
        return;
    }
    const std::uint64_t image = size - kImageOffset;
    if (image > 0xFFFFFFFFULL - kImageAddress + 1) {
        ShowMessage(QStringLiteral("文件太大,超出控制器的地址范围 (") + QString::number(size) +
                    QStringLiteral("字节)"));
        return;
    }
    const std::uint64_t blocks = image / block_size;
    const std::uint64_t rest = image % block_size;

    std::ifstream file(path, std::ios::binary);
    if (!file) {
        c.log(QStringLiteral("文件不存在!"));
        return;
    }
    if (link.Device_Open() != 0) {
        c.log(QStringLiteral("打开失败"));
        link.Device_Close();
        ShowMessage(QStringLiteral("查看是否下载成功"));
        return;
    }
    // Every way out from here closes the link and ends with the closing message box.
    struct Closing {
        DeviceLink& link;
        ~Closing() {
            link.Device_Close();
            ShowMessage(QStringLiteral("查看是否下载成功"));
        }
    } closing{link};

    c.ui.ProgressBar4->setMinimum(0);
    c.ui.ProgressBar4->setMaximum(static_cast<int>(std::min<std::uint64_t>(blocks, INT32_MAX)));
    SetControlText(c.ui.Label56, QStringLiteral("0%"));

    // One write of space 1; false (and the failure logged) when it got no accepted reply.
    const auto write = [&](std::uint32_t address, const Bytes& bytes, const QString& failure) {
        Bytes data = MemoryHead(kFlash1, address, static_cast<std::uint16_t>(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        const DeviceReply reply = link.Exchange(c.machine, kWriteMemory, data);
        if (reply.ok()) return true;
        QString text = failure;
        if (reply.status == DeviceReply::Refused) text += RefusalText(reply);
        c.log(text);
        return false;
    };
    const auto read = [&](std::uint64_t offset, std::uint64_t count) {
        Bytes bytes(count);
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
        if (static_cast<std::uint64_t>(file.gcount()) != count)
            throw std::runtime_error("读文件失败: " + path.string());
        return bytes;
    };
    const auto where = [](std::uint64_t block, std::uint64_t address) {
        return QStringLiteral("(第%1块,地址%2)").arg(block).arg(Hex32(address));
    };

    for (std::uint64_t k = 0; k < blocks; ++k) {
        ProcessPendingEvents();
        const std::uint64_t address = kImageAddress + k * block_size;
        if (!write(static_cast<std::uint32_t>(address), read(kImageOffset + k * block_size, block_size),
                   QStringLiteral("下载过程失败!") + where(k, address)))
            return;
        c.ui.ProgressBar4->setValue(static_cast<int>(std::min<std::uint64_t>(k, INT32_MAX)));
        SetControlText(c.ui.Label56, QString::number(k * 100 / blocks) + QStringLiteral("%"));
    }
    if (rest > 0) {
        const std::uint64_t address = kImageAddress + blocks * block_size;
        if (!write(static_cast<std::uint32_t>(address), read(kImageOffset + blocks * block_size, rest),
                   QStringLiteral("写FLASH失败!") + where(blocks, address)))
            return;
    }
    c.ui.ProgressBar4->setValue(c.ui.ProgressBar4->maximum());
    Bytes length;
    AppendBigEndian(length, image, 4);
    if (!write(2, length, QStringLiteral("写FLASH失败!(长度)"))) return;
    SetControlText(c.ui.Label56, QStringLiteral("100%"));
    if (!write(0, Bytes{0xA5, 0xA5}, QStringLiteral("写FLASH失败!(标志)"))) return;

    link.SetRequest({});
    link.Device_Send(c.machine, kEndUpgrade);
    file.close();
    // The controller takes its time to install the image; the window keeps redrawing meanwhile.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < options.end_wait_ms) {
        ProcessPendingEvents();
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(options.end_wait_ms - waited.elapsed(), 0, 20)));
    }
}

}  // namespace doorbench
