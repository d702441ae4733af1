// The main window against a simulated door controller: the controller on loopback TCP and UDP and
// on one end of a socat pty pair, the window's target set to one of the three, the wait times
// shortened, and helpers to read the controller's frames and the window's main log.
#pragma once

#include "doorbench/crypto/hex_text.h"
#include "doorbench/link/tests/socat_pair.h"
#include "doorbench/tests/window_fixture.h"
#include "doorbench/window/main_window.h"
#include "sim/doorctl/doorctl_sim.h"

#include <QAbstractButton>
#include <QAction>
#include <QPlainTextEdit>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

namespace doorbench {

inline constexpr char kControllerPassword[] = "7D2B9E04C6A1F853";  // the controller's, and the form's Edit16
inline constexpr const char* kModes[] = {"Tcp", "Udp", "Usart"};

class ControllerWindowTest : public WindowTest {
protected:
    void TearDown() override {
        window_.reset();
        controller_.reset();
        socat_.reset();
        unsetenv("DOORBENCH_COM3");
        WindowTest::TearDown();
    }

    // A new controller (fresh state) and a new window aimed at it over `mode`, machine number 258.
    // The settings file of earlier windows goes too: a key that an earlier controller acknowledged
    // is not this one's.
    void Start(const char* mode) {
        window_.reset();
        controller_.reset();
        std::filesystem::remove_all(paths_.windows_dir);
        socat_ = std::make_unique<SocatPair>(root_);
        sim::SimConfig config;
        config.serial_path = socat_->ControllerEnd();
        controller_ = std::make_unique<sim::DoorControllerSim>(config);
        setenv("DOORBENCH_COM3", socat_->ToolEnd().c_str(), 1);
        window_ = std::make_unique<TfrmMain>(paths_);
        window_->Link().SetTcpWaitMs(1000);
        window_->Timer("Timer3")->setInterval(1000);
        Aim(mode);
    }
    void Aim(const char* mode) {
        mode_ = mode;
        window_->g_ReaderNo = 258;
        DeviceAttribute& t = window_->DeviceSelect;
        t = {QStringLiteral("258"), QString::fromLatin1(mode), {}, {}, {}};
        if (mode_ == "Usart") {
            t.Dev_ipbps = QStringLiteral("9600");
            t.Dev_port = QStringLiteral("COM3");
        } else {
            t.Dev_ipbps = QStringLiteral("127.0.0.1");
            t.Dev_port = QString::number(mode_ == "Tcp" ? controller_->TcpPort() : controller_->UdpPort());
        }
    }

    TfrmMain& W() { return *window_; }
    const MainControls& Ui() { return window_->Ui(); }

    // Clicks a button or triggers a menu item of the window.
    void Click(const char* control) { ClickControl(window_.get(), control); }

    std::size_t Frames() const { return controller_->Log().size(); }
    // The last frame the controller received, without its check, as hexadecimal text; whether its
    // check passed.
    std::string LastFrame() const {
        const auto log = controller_->Log();
        if (log.empty()) return "<none>";
        const std::size_t check = log.back().transport == sim::Transport::Tcp ? 4 : 1;
        return BytesToHex(log.back().bytes.data(), log.back().bytes.size() - check);
    }
    bool LastCheckOk() const { return !controller_->Log().empty() && controller_->Log().back().check_ok; }

    // A request frame's head and data, as the controller sees it without the check.
    static std::string Head(std::uint16_t machine, std::uint16_t command, const std::string& data_hex) {
        const auto length = static_cast<std::uint16_t>(data_hex.size() / 2 + 7);
        const std::uint8_t h[] = {0xA1,
                                  0xA2,
                                  0xA3,
                                  static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length),
                                  static_cast<std::uint8_t>(machine >> 8),
                                  static_cast<std::uint8_t>(machine),
                                  static_cast<std::uint8_t>(machine >> 8),
                                  static_cast<std::uint8_t>(machine),
                                  static_cast<std::uint8_t>(command >> 8),
                                  static_cast<std::uint8_t>(command),
                                  0};
        return BytesToHex(h, sizeof h) + data_hex;
    }

    // The main log's last line without its counter and time ("...::text"), or the line as it is.
    std::string LastLog() const {
        const QStringList lines = window_->Ui().Memo5->toPlainText().split(u'\n');
        const QString last = lines.isEmpty() ? QString() : lines.back();
        const qsizetype at = last.indexOf(QStringLiteral("::"));
        return (at < 0 ? last : last.mid(at + 2)).toStdString();
    }
    int LogLines() const {
        const QString text = window_->Ui().Memo5->toPlainText();
        return text.isEmpty() ? 0 : static_cast<int>(text.split(u'\n').size());
    }

    std::string mode_;
    std::unique_ptr<SocatPair> socat_;
    std::unique_ptr<sim::DoorControllerSim> controller_;
    std::unique_ptr<TfrmMain> window_;
};

}  // namespace doorbench
