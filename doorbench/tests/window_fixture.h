// Shared set-up of the window tests: one offscreen QApplication per process, a temporary
// "Windows directory" and working folder per test, boxes answered by the scripted driver, and the
// process clock fixed.
#pragma once

#include "doorbench/base/paths.h"
#include "doorbench/base/system_text.h"
#include "doorbench/storage/file_names.h"
#include "platform/clock/clock.h"
#include "platform/msgbox/scripted_driver.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace doorbench {

// One application for the test's lifetime, created before any widget and gone before the process ends.
class TestApplication {
public:
    TestApplication() {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }

private:
    int argc_ = 1;
    char name_[16] = "doorbench_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Clicks the button or triggers the menu item of that name under `root`, as a user would.
inline void ClickControl(const QObject* root, const char* name) {
    QObject* o = root->findChild<QObject*>(QString::fromLatin1(name));
    if (auto* b = qobject_cast<QAbstractButton*>(o)) b->click();
    else if (auto* a = qobject_cast<QAction*>(o)) a->trigger();
    else ADD_FAILURE() << "no button or menu item " << name;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/doorbench_window_XXXXXX";
        root_ = mkdtemp(pattern);
        paths_.windows_dir = root_ + "/windows";
        paths_.work_dir = root_ + "/work";
        std::filesystem::create_directories(paths_.work_dir);
        platform::SetFixedTime({2015, 3, 5, 9, 4, 7, 0});
    }
    void TearDown() override {
        platform::ClearFixedTime();
        std::filesystem::remove_all(root_);
    }

    std::string WorkFile(const std::string& name) const { return paths_.work_dir + "/" + name; }
    void WriteWorkFile(const std::string& name, const std::string& content) const {
        std::ofstream(WorkFile(name), std::ios::binary) << content;
    }
    std::string ReadFile(const std::string& path) const { return ReadWholeFile(path).value_or("<missing>"); }
    std::string SettingsFile() const { return paths_.windows_dir + "/Lanscout.ini"; }

    TestApplication app_;
    std::shared_ptr<platform::ScriptedMessageDriver> boxes_ = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scoped_boxes_{boxes_};
    std::string root_;
    DoorbenchPaths paths_;
};

}  // namespace doorbench
