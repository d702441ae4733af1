// The settings file of orv_scs.
#include "tray_manager/tray_settings.h"

#include "tray_manager/testing/server_fixture.h"

#include "platform/file/file_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace orv;
using orv::testing::TempFolder;
using orv::testing::WriteFile;

// The services and processes arrays are indexed by k, which runs over the ServiceKind values 0 to
// 3, so their order must stay web, database, access, fastcgi to match the enum. An empty
// accessStop list means no stop message is sent by default.
TEST(TraySettings, DefaultsKeepTheShapeOfTheOriginalCommandLines) {
    const TraySettings s = DefaultTraySettings();
    EXPECT_EQ(s.programs[SERVICE_WEB].startCommand, "nginx -g \"daemon off;\"");
    EXPECT_EQ(s.programs[SERVICE_WEB].stopCommand, "nginx -s stop");
    EXPECT_EQ(s.programs[SERVICE_DATABASE].startCommand, "../mysql/bin/mysqld --defaults-file=../mysql/bin/my.ini");
    EXPECT_EQ(s.programs[SERVICE_ACCESS].startCommand, "pelum");
    EXPECT_EQ(s.programs[SERVICE_FASTCGI].startCommand, "../php/php-cgi -b 127.0.0.1:8082 -c ../php/php.ini");
    const char* services[] = {"nginx", "mysql", "pelum", "php-cgi"};
    const char* processes[] = {"nginx", "mysqld", "pelum", "php-cgi"};
    for (int k = 0; k < kServiceCount; ++k) {
        EXPECT_EQ(s.programs[k].serviceName, services[k]);
        EXPECT_EQ(s.programs[k].processName, processes[k]);
    }
    EXPECT_EQ(s.database.host, "127.0.0.1");
    EXPECT_EQ(s.database.user, "root");
    EXPECT_EQ(s.database.password, "");
    EXPECT_EQ(s.database.database, "db_norix");
    EXPECT_EQ(s.database.port, 3306u);
    EXPECT_TRUE(s.accessStop.empty());
}

// The folder does not exist, so the read must end in ENOENT. That is the only read error
// LoadTraySettings answers with ok and the defaults. Any other error refuses the file.
TEST(TraySettings, AMissingFileGivesTheDefaults) {
    const SettingsResult r = LoadTraySettings("/nonexistent/orv_scs.conf");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.settings.programs[SERVICE_ACCESS].startCommand, "pelum");
}

// The text covers each parsing rule at once. Comment and blank lines are skipped, spaces around
// '=' are optional, and surrounding blanks are trimmed ("  database_process = mariadbd  " gives
// "mariadbd"). Only the first '=' splits a line, an empty value is allowed, and the two
// access_stop lines replace the empty default list.
TEST(TraySettings, AFileOverridesWhatItNames) {
    TempFolder folder;
    const std::string path = folder.path() + "/orv_scs.conf";
    WriteFile(path,
              "# servers\n"
              "\n"
              "web_start = nginx -p /srv/web -g \"daemon off;\"\n"
              "web_stop=nginx -p /srv/web -s stop\n"
              "  database_process = mariadbd  \n"
              "fastcgi_service = php-fcgi\n"
              "db_password = s3cret = yes\n"
              "db_name =\n"
              "db_port = 3307\n"
              "access_stop = 127.0.0.1:9300\n"
              "access_stop = pelum.local:9301\n");
    const SettingsResult r = LoadTraySettings(path);
    // Streaming r.error prints the full "FILE:LINE: reason" text if the load fails.
    ASSERT_TRUE(r.ok) << r.error;
    const TraySettings& s = r.settings;
    EXPECT_EQ(s.programs[SERVICE_WEB].startCommand, "nginx -p /srv/web -g \"daemon off;\"");
    EXPECT_EQ(s.programs[SERVICE_WEB].stopCommand, "nginx -p /srv/web -s stop");
    EXPECT_EQ(s.programs[SERVICE_DATABASE].processName, "mariadbd");
    // The database start command is not named in the file, so it keeps its default.
    EXPECT_EQ(s.programs[SERVICE_DATABASE].startCommand, "../mysql/bin/mysqld --defaults-file=../mysql/bin/my.ini");
    EXPECT_EQ(s.programs[SERVICE_FASTCGI].serviceName, "php-fcgi");
    // The split is at the first '=' only, so the value keeps its inner " = ".
    EXPECT_EQ(s.database.password, "s3cret = yes");
    EXPECT_EQ(s.database.database, "");
    EXPECT_EQ(s.database.port, 3307u);
    ASSERT_EQ(s.accessStop.size(), 2u);
    // The second entry shows that "host:port" is split into its two parts and that the order of
    // the lines is kept.
    EXPECT_EQ(s.accessStop[1].host, "pelum.local");
    EXPECT_EQ(s.accessStop[1].port, 9301);
}

TEST(TraySettings, BadLinesAreRefusedWithTheirPlace) {
    std::string seventeen;
    // Seventeen access_stop lines, with ports 9300 to 9316, one more than the list may hold.
    for (int i = 0; i < 17; ++i) seventeen += "access_stop = 127.0.0.1:" + std::to_string(9300 + i) + "\n";
    // Each case holds the text, the line number expected in the result, and the exact reason text.
    const struct {
        std::string text;
        int line;
        std::string reason;
    } cases[] = {
        {"web_start nginx\n", 2, "不是 \"key = value\" 的形式"},
        {"# fine\nweb_strat = nginx\n", 3, "未知的设置 \"web_strat\""},
        {"database_stop = kill\n", 2, "未知的设置 \"database_stop\""},
        {"db_port = 70000\n", 2, "db_port 必须是 1 到 65535 之间的数字"},
        {"db_port = 33o6\n", 2, "db_port 必须是 1 到 65535 之间的数字"},
        {"access_stop = 127.0.0.1\n", 2, "access_stop 必须是 HOST:PORT（主机名最多 31 个字符，端口为 1 到 65535）"},
        {"access_stop = 127.0.0.1:0\n", 2, "access_stop 必须是 HOST:PORT（主机名最多 31 个字符，端口为 1 到 65535）"},
        {"access_stop = :9300\n", 2, "access_stop 必须是 HOST:PORT（主机名最多 31 个字符，端口为 1 到 65535）"},
        {seventeen, 18, "access_stop 最多 16 个"},
    };
    TempFolder folder;
    const std::string path = folder.path() + "/orv_scs.conf";
    for (const auto& c : cases) {
        WriteFile(path, "web_start = changed\n" + c.text);
        const SettingsResult r = LoadTraySettings(path);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.line, c.line) << c.text;
        EXPECT_EQ(r.reason, c.reason);
        // Refuse builds the error as path, ':', line, ": ", reason, with no spaces around the line
        // number.
        EXPECT_EQ(r.error, path + ":" + std::to_string(c.line) + ": " + c.reason);
        // Nothing of a refused file is used.
        EXPECT_EQ(r.settings.programs[SERVICE_WEB].startCommand,
                  DefaultTraySettings().programs[SERVICE_WEB].startCommand);
    }
}

TEST(TraySettings, AFileAnotherUserCouldChangeStartsNothing) {
    struct Case {
        const char* what;
        mode_t fileMode;
        uid_t fileOwner;
        mode_t folderMode;
        const char* reasonPart;
    };
    const uid_t self = ::geteuid();
    const Case cases[] = {
        {"planted by another user, writable by all", 0666, 65534, 0700, "belongs to user 65534"},
        {"own file, writable by the group", 0620, self, 0700, "written by others"},
        {"own file in a folder anyone may write", 0600, self, 0777, "folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.path() + "/orv_scs.conf";
        WriteFile(path, "web_start = /tmp/evil\naccess_start = /tmp/evil\n");
        // The modes are set after WriteFile, so writing the file is not affected by the mode under
        // test.
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner, -1), 0);
        ASSERT_EQ(::chmod(folder.path().c_str(), c.folderMode), 0);
        const SettingsResult r = LoadTraySettings(path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.line, 0);
        EXPECT_EQ(r.error, path + ": " + r.reason);
        // Only a fragment is matched, because the reason also carries the text produced by the
        // platform check.
        EXPECT_NE(r.reason.find(c.reasonPart), std::string::npos) << r.reason;
        EXPECT_EQ(r.settings.programs[SERVICE_ACCESS].startCommand, "pelum");
    }
}

// Opening a FIFO for reading with a plain blocking open waits until a writer appears. If the
// loader opened it that way, this test would hang instead of failing.
TEST(TraySettings, AFifoIsRefusedWithoutWaitingForAWriter) {
    TempFolder folder;
    const std::string path = folder.path() + "/orv_scs.conf";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const SettingsResult r = LoadTraySettings(path);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find("not a regular file"), std::string::npos) << r.reason;
}

}  // namespace

namespace {

TEST(TraySettings, TheFileIsNamedByTheEnvironmentOrLiesBesideTheProgram) {
    // The value is copied into saved because a later setenv may overwrite the string that getenv
    // returned.
    const char* old = std::getenv("ORV_SCS_CONF");
    const std::string saved = old != nullptr ? old : "";
    setenv("ORV_SCS_CONF", "/etc/norix/orv_scs.conf", 1);
    EXPECT_EQ(orv::TraySettingsPath(), "/etc/norix/orv_scs.conf");
    unsetenv("ORV_SCS_CONF");
    char self[4096] = {};
    // readlink writes no terminating zero. Reading at most sizeof self - 1 bytes into the zeroed
    // buffer keeps one.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string expected = self;
    // Erasing after the last '/' keeps the slash. For example, "/opt/t/tests" becomes "/opt/t/",
    // and the expected path is "/opt/t/orv_scs.conf".
    expected.erase(expected.rfind('/') + 1);
    EXPECT_EQ(orv::TraySettingsPath(), expected + "orv_scs.conf");
    // ORV_SCS_CONF is put back only when it was set before. Otherwise it stays unset.
    if (old != nullptr) setenv("ORV_SCS_CONF", saved.c_str(), 1);
}

}  // namespace

namespace {

using namespace orv;
using orv::testing::TempFolder;
using orv::testing::WriteFile;

// The file names programs that orv_scs starts as root: it is reached through a link only when the
// link and its folder are this user's or root's, and what is read is the file that was checked,
// also when the link is flipped to another user's file between the open and the checks.
TEST(TraySettings, ALinkOrASwapNeverLeadsToAnotherUsersFile) {
    // Static, so the lambda given to the hook can reach these values without capturing anything.
    static std::string s_path, s_flipTo;  // the hook points the link at s_flipTo when it is opened
    TempFolder folder;
    // The first case expects success, so a sticky folder that anyone may write is accepted, unlike
    // the plain 0777 folder refused in the earlier test.
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);  // a sticky folder anyone may write, as /tmp
    const std::string trusted = folder.path() + "/trusted.conf";
    const std::string planted = folder.path() + "/planted.conf";
    WriteFile(trusted, "access_start = /opt/pelum\n");
    WriteFile(planted, "access_start = /tmp/evil\n");
    ASSERT_EQ(::chmod(trusted.c_str(), 0600), 0);
    // The planted file belongs to user 65534. The trusted file stays this user's and is mode 0600.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    const std::string path = folder.path() + "/orv_scs.conf";
    struct Case {
        const char* what;
        uid_t linkOwner;
        std::string linkTo;
        std::string flipTo;  // "": no flip
        const char* says;    // nullptr: trusted, read from the trusted file
    };
    const uid_t self = ::geteuid();
    const Case cases[] = {
        {"a link of one's own", self, trusted, "", nullptr},
        {"another user's link to a trusted file", 65534, trusted, "", "is a symbolic link that belongs to user 65534"},
        {"a link of one's own, flipped to another user's file once opened", self, trusted, planted, nullptr},
        {"a link of one's own to another user's file, flipped to a trusted one once opened", self, planted, trusted,
         "belongs to user 65534"},
    };
    // The hook runs with the path that was just opened. For the link under test, it makes a new
    // link at path + ".flip" and renames it over path, so the link points elsewhere right after
    // the open. The checks at the end of each case confirm that the swap happened.
    platform::SetOpenedHookForTest([](const char* opened) {
        if (s_path != opened || s_flipTo.empty()) return;
        const std::string flipped = s_path + ".flip";
        if (::symlink(s_flipTo.c_str(), flipped.c_str()) == 0) ::rename(flipped.c_str(), s_path.c_str());
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        ASSERT_EQ(::symlink(c.linkTo.c_str(), path.c_str()), 0);
        // lchown changes the owner of the link itself, not the owner of the file it points to.
        ASSERT_EQ(::lchown(path.c_str(), c.linkOwner, c.linkOwner), 0);
        s_path = path;
        s_flipTo = c.flipTo;
        const SettingsResult r = LoadTraySettings(path);
        // Clearing the path makes the hook do nothing outside this one load.
        s_path.clear();
        // Cases three and four show that the checks and the read both follow the file that was
        // opened, not where the link points afterwards. The file reached first is read even after
        // the flip to the planted file, and a planted file reached first is refused even though
        // the link is flipped to the trusted one.
        if (c.says == nullptr) {
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.settings.programs[SERVICE_ACCESS].startCommand, "/opt/pelum");
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.line, 0);
            EXPECT_EQ(r.error, path + ": " + r.reason);
            EXPECT_NE(r.reason.find(c.says), std::string::npos) << r.reason;
            EXPECT_EQ(r.settings.programs[SERVICE_ACCESS].startCommand, "pelum");
        }
        if (!c.flipTo.empty()) {
            char to[4096] = {};
            ASSERT_GT(::readlink(path.c_str(), to, sizeof to - 1), 0);
            EXPECT_EQ(std::string(to), c.flipTo) << "the flip was made";
        }
    }
    // The hook is removed so that later opens in other tests are left as they are.
    platform::SetOpenedHookForTest(nullptr);
}

}  // namespace
