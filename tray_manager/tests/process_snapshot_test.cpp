// The process search over a fake /proc tree.
#include "tray_manager/process_snapshot.h"

#include "tray_manager/tests/fake_proc.h"

#include <gtest/gtest.h>

namespace {

using orv::FindProcess;
using orv::ProcessTable;
using orv::SnapshotProcesses;
using orv::testing::FakeProc;

// The expected table leaves out the "self" file and the "sys" folder, whose names are not process
// ids, and pid 2, which has no exe link. The rest come back sorted by pid: 25, 300, 1000. For pid
// 25, fileName is the base name of the exe target ("mariadbd") and shortName is the comm text
// without its newline ("mysqld").
TEST(SnapshotProcesses, ListsReadableProcessesInIdOrder) {
    FakeProc proc;
    proc.Add(300, "/usr/sbin/nginx");
    proc.Add(25, "/usr/sbin/mariadbd", "mysqld");  // started through the mysqld link
    proc.AddUnreadable(2, "kthreadd");
    proc.Add(1000, "/usr/bin/php-cgi8.2", "php-cgi");
    orv::testing::WriteFile(proc.root() + "/self", "");  // not a process folder
    std::filesystem::create_directory(proc.root() + "/sys");

    ProcessTable table;
    ASSERT_TRUE(SnapshotProcesses(table, proc.root()));
    ASSERT_EQ(table.entries.size(), 3u);
    EXPECT_EQ(table.entries[0].pid, 25);
    EXPECT_EQ(table.entries[0].fileName, "mariadbd");
    EXPECT_EQ(table.entries[0].shortName, "mysqld");
    EXPECT_EQ(table.entries[1].pid, 300);
    EXPECT_EQ(table.entries[2].pid, 1000);
}

// The stale entry shows that a failed snapshot still empties the table.
TEST(SnapshotProcesses, AMissingProcFolderGivesAnEmptyTable) {
    ProcessTable table;
    table.entries.push_back({1, "stale", "stale"});
    EXPECT_FALSE(SnapshotProcesses(table, "/nonexistent/proc"));
    EXPECT_TRUE(table.entries.empty());
}

// Expected matches: "nginx" finds pid 30 ahead of 31 because the table is in id order and case is
// ignored, and "php-cgi" finds pid 20 through the longer name "php-cgi8.2".
TEST(FindProcess, MatchesFileNameOrShortNameWithoutCase) {
    FakeProc proc;
    proc.AddUnreadable(5, "nginx");  // a zombie nginx: its program file is gone, it does not count
    proc.Add(10, "/usr/sbin/mariadbd", "mysqld");
    proc.Add(20, "/usr/bin/php-cgi8.2", "php-cgi8.2");
    proc.Add(30, "/opt/NGINX", "NGINX");
    proc.Add(31, "/usr/sbin/nginx");
    ProcessTable table;
    ASSERT_TRUE(SnapshotProcesses(table, proc.root()));

    struct {
        const char* name;
        int pid;  // 0: not found
    } cases[] = {{"mysqld", 10}, {"mariadbd", 10}, {"php-cgi", 20}, {"nginx", 30}, {"pelum", 0}};
    for (const auto& c : cases) {
        const orv::ProcessEntry* found = FindProcess(table, c.name);
        if (c.pid == 0) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_EQ(found->pid, c.pid) << c.name;
        }
    }
}

TEST(SnapshotProcesses, HoldsOnlyTheFirst1024ReadableProcesses) {
    FakeProc proc;
    // Pids 1 to 1100 are all readable, so the 1024-entry cap keeps pids 1 through 1024 and drops
    // everything later, including nginx at 1200.
    for (int pid = 1; pid <= 1100; ++pid) proc.Add(pid, "/usr/bin/sleep");
    proc.AddUnreadable(1101, "kworker");
    proc.Add(1200, "/usr/sbin/nginx");  // would be the 1101st readable process
    ProcessTable table;
    ASSERT_TRUE(SnapshotProcesses(table, proc.root()));
    EXPECT_EQ(table.entries.size(), 1024u);
    EXPECT_EQ(table.entries.back().pid, 1024);
    EXPECT_EQ(FindProcess(table, "nginx"), nullptr);

    // Unreadable processes do not take places: with them the table still reaches a later process.
    FakeProc sparse;
    for (int pid = 1; pid <= 1100; ++pid) sparse.AddUnreadable(pid, "kworker");
    sparse.Add(1200, "/usr/sbin/nginx");
    // The same table is reused, so this snapshot must replace the first one's 1024 entries.
    ASSERT_TRUE(SnapshotProcesses(table, sparse.root()));
    ASSERT_NE(FindProcess(table, "nginx"), nullptr);
    EXPECT_EQ(FindProcess(table, "nginx")->pid, 1200);
}

TEST(SnapshotProcesses, ReadsTheRealProcFolder) {
    ProcessTable table;
    ASSERT_TRUE(SnapshotProcesses(table));
    // A full table may have cut off this process, so the lookup below would prove nothing.
    if (table.entries.size() == orv::ProcessTable::kMaxEntries) GTEST_SKIP() << "too many processes on this machine";
    const orv::ProcessEntry* self = nullptr;
    for (const auto& e : table.entries)
        if (e.pid == getpid()) self = &e;
    ASSERT_NE(self, nullptr);
    // The expected name is the name of the test program's own file.
    EXPECT_EQ(self->fileName, "orv_scs_core_test");
}

}  // namespace
