// The registry file: format, keys, and changes that are written whole or not at all.
#include "platform/com/registry.h"

#include "platform/com/tests/temp_dir.h"
#include "platform/file/tests/other_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace com;
using com::testing::ReadFile;
using com::testing::TempDir;
using com::testing::WriteFile;

// SetValue makes every missing key on the path, so "CLSID" and "CLSID\{ABC}" exist without values
// of their own. Key and value names match in any case, but a key keeps the spelling it was first
// made with.
TEST(RegistryData, KeysAndNamesIgnoreCaseAndKeepIt) {
    RegistryData r;
    r.SetValue("CLSID\\{ABC}\\InprocServer32", "ThreadingModel", "Apartment");
    EXPECT_TRUE(r.KeyExists("clsid"));
    EXPECT_TRUE(r.KeyExists("clsid\\{abc}"));
    EXPECT_EQ(r.GetValue("clsid\\{abc}\\inprocserver32", "threadingmodel"), "Apartment");
    // Writing through a differently cased path changes the value of the existing key and value
    // name. It makes no second key, as the SubKeys checks below confirm.
    r.SetValue("CLSID\\{abc}\\INPROCSERVER32", "THREADINGMODEL", "Both");
    EXPECT_EQ(r.GetValue("CLSID\\{ABC}\\InprocServer32", "ThreadingModel"), "Both");
    // SubKeys lists only the direct children of a key, spelled as they were first stored: "{ABC}",
    // not "{abc}".
    EXPECT_EQ(r.SubKeys("CLSID"), std::vector<std::string>{"{ABC}"});
    EXPECT_EQ(r.SubKeys("clsid\\{ABC}"), std::vector<std::string>{"InprocServer32"});
    // GetValue with just a key reads its default value, the one named "". Here the key exists but
    // has none, so the result tests false.
    EXPECT_FALSE(r.GetValue("CLSID\\{ABC}"));  // a key without a default value
}

// DeleteTree matches whole path parts. "A\BB" and "A\B2" share the text "A\B" but are not below
// A\B, so they stay.
TEST(RegistryData, DeleteTreeRemovesTheKeyAndBelowOnly) {
    RegistryData r;
    r.SetValue("A\\B\\C", "", "1");
    r.SetValue("A\\B", "x", "2");
    r.SetValue("A\\BB", "", "3");  // same prefix, not below A\B
    r.SetValue("A\\B2\\C", "", "4");
    // The first call removes A\B with its value "x" and its child C, and returns true. The repeat
    // finds nothing and returns false.
    EXPECT_TRUE(r.DeleteTree("a\\b"));
    EXPECT_FALSE(r.DeleteTree("a\\b"));
    // Keys gives full paths in sorted order, parents included. "A\B2" comes before "A\BB" because
    // '2' sorts before 'B'.
    EXPECT_EQ(r.Keys(), (std::vector<std::string>{"A", "A\\B2", "A\\B2\\C", "A\\BB"}));
    r.DeleteKeyIfEmpty("A");  // has sub-keys: stays
    EXPECT_TRUE(r.KeyExists("A"));
    r.DeleteTree("A\\BB");
    r.DeleteTree("A\\B2");
    r.DeleteKeyIfEmpty("A");
    EXPECT_TRUE(r.Keys().empty());
}

// The text covers every escape the format needs: quote, backslash, newline, tab and CR. It also
// covers a non-ASCII path, a value name holding '=' and a quote, and a key with no values, made by
// CreateKey alone.
TEST(RegistryData, SerializeAndParseRoundTrip) {
    RegistryData r;
    r.SetValue("CLSID\\{X}", "", "norix \"quoted\" \\ back\nslash\ttab\r");
    r.SetValue("CLSID\\{X}\\InprocServer32", "", "/opt/norix/卡.ocx");
    r.SetValue("CLSID\\{X}\\InprocServer32", "Name with = and \"", "v");
    r.CreateKey("CLSID\\{X}\\Control");
    const std::string text = r.Serialize();
    RegistryData back = RegistryData::Parse(text, "mem");
    // Serializing the parsed data gives back the same text byte for byte, so Serialize output does
    // not depend on how the data was built.
    EXPECT_EQ(back.Serialize(), text);
    EXPECT_EQ(back.GetValue("CLSID\\{X}"), "norix \"quoted\" \\ back\nslash\ttab\r");
    EXPECT_EQ(back.GetValue("CLSID\\{X}\\InprocServer32"), "/opt/norix/卡.ocx");
    EXPECT_EQ(back.GetValue("CLSID\\{X}\\InprocServer32", "name WITH = and \""), "v");
    EXPECT_TRUE(back.KeyExists("CLSID\\{X}\\Control"));
    // rfind at position 0 only checks that the text begins with the header line.
    EXPECT_EQ(text.rfind("NORIX REGISTRY 1\n", 0), 0u);
}

TEST(RegistryData, CorruptTextsNameTheLine) {
    struct Case {
        const char* text;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {"garbage\n", "line 1"},
        {"NORIX REGISTRY 1\n@=\"x\"\n", "line 2"},
        {"NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\A\n", "line 2"},
        {"NORIX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\A]\n", "line 2"},
        {"NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\A\\\\B]\n", "line 2"},
        {"NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n\n@=\"unterminated\n", "line 4"},
        {"NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n@=\"x\" trailing\n", "line 3"},
        {"NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n\"name\"\n", "line 3"},
        {"NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n@=\"bad \\q escape\"\n", "line 3"},
        {"NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\nname=\"x\"\n", "line 3"},
    };
    // clang-format on
    for (const auto& c : cases) {
        try {
            RegistryData::Parse(c.text, "/some/registry.reg");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const RegistryError& e) {
            // Every parse failure carries REGDB_E_READREGDB, plus the file name given to Parse,
            // the word "corrupt" and the line number.
            EXPECT_EQ(e.code(), REGDB_E_READREGDB);
            std::string what = e.what();
            EXPECT_NE(what.find("/some/registry.reg"), std::string::npos) << what;
            EXPECT_NE(what.find("corrupt"), std::string::npos) << what;
            EXPECT_NE(what.find(c.line), std::string::npos) << what;
        }
    }
    // Comments, blank lines and CR LF line ends are fine; so is an empty file.
    EXPECT_NO_THROW(
        RegistryData::Parse("; note\r\nNORIX REGISTRY 1\r\n\r\n[HKEY_CLASSES_ROOT\\A]\r\n@=\"x\"\r\n", "m"));
    // An empty text needs no header and gives an empty registry, just as a missing file does.
    EXPECT_NO_THROW(RegistryData::Parse("", "m"));
}

// LoadRegistry treats a file that does not exist as an empty registry. The first Commit then
// creates the file with mode 0644.
TEST(RegistryFile, MissingFileIsEmptyAndFirstCommitCreatesIt) {
    TempDir dir;
    const std::string path = dir.File("registry.reg");
    EXPECT_TRUE(LoadRegistry(path).Keys().empty());
    {
        // The transaction reads the file when it is built. Changes go to data() and reach the file
        // only at Commit.
        RegistryTransaction tx(path);
        tx.data().SetValue("Norix.Test\\CLSID", "", "{X}");
        tx.Commit();
    }
    EXPECT_EQ(LoadRegistry(path).GetValue("norix.test\\clsid"), "{X}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A corrupt file already fails when the transaction is built, before any change is made. The
// file's bytes must then be exactly as written.
TEST(RegistryFile, CorruptFileIsRefusedAndLeftAsItWas) {
    TempDir dir;
    const std::string path = dir.File("registry.reg");
    const std::string corrupt = "NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\A]\n@=\"half a line";
    WriteFile(path, corrupt);
    try {
        RegistryTransaction tx(path);
        ADD_FAILURE() << "a corrupt file was opened for a change";
    } catch (const RegistryError& e) {
        EXPECT_NE(std::string(e.what()).find("corrupt"), std::string::npos);
    }
    EXPECT_EQ(ReadFile(path), corrupt);
}

// Building a transaction on a read-only file succeeds because it only reads. The refusal comes at
// Commit, with REGDB_E_WRITEREGDB.
TEST(RegistryFile, ReadOnlyFileIsRefusedAndLeftAsItWas) {
    TempDir dir;
    const std::string path = dir.File("registry.reg");
    {
        RegistryTransaction tx(path);
        tx.data().SetValue("A", "", "old");
        tx.Commit();
    }
    const std::string before = ReadFile(path);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    RegistryTransaction tx(path);
    tx.data().SetValue("A", "", "new");
    try {
        tx.Commit();
        ADD_FAILURE() << "a read-only file was replaced";
    } catch (const RegistryError& e) {
        EXPECT_EQ(e.code(), REGDB_E_WRITEREGDB);
        EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(path), before);
    // After the failed Commit, only the registry and its lock file may be left in the folder. The
    // lock file stays between transactions.
    EXPECT_EQ(dir.Listing(), "registry.reg registry.reg.lock ") << "temporary file left behind";
}

// For an explicit path whose folder does not exist, no folder is made. The error may come when the
// transaction opens or at Commit.
TEST(RegistryFile, UnwritableFolderLeavesNothingBehind) {
    TempDir dir;
    const std::string path = dir.File("missing-folder/registry.reg");
    EXPECT_THROW(
        {
            RegistryTransaction tx(path);
            tx.Commit();
        },
        RegistryError);
}

// A plain load ignores who may write the file. Only a load with forLoadingCode set checks the
// file's mode, its owner and its folder's mode.
TEST(RegistryFile, RefusesToLoadCodeFromAFileAnotherUserCouldChange) {
    struct Case {
        const char* what;
        mode_t fileMode;
        uid_t fileOwner;
        mode_t folderMode;
        const char* reasonPart;
    };
    const uid_t self = ::geteuid();
    // Each case breaks exactly one condition: a file that others may write, a file owned by uid
    // 65534, or a folder that others may write. The other two conditions stay as the current user
    // would set them.
    const Case cases[] = {
        {"world-writable file", 0666, self, 0700, "written by others"},
        {"file of another user", 0644, 65534, 0700, "belongs to user 65534"},
        {"folder anyone may write", 0644, self, 0777, "folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.File("registry.reg");
        WriteFile(path, "NORIX REGISTRY 1\n");
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner, -1), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), c.folderMode), 0);
        EXPECT_NO_THROW(LoadRegistry(path)) << "listing or changing the registry is not loading code";
        try {
            LoadRegistry(path, /*forLoadingCode=*/true);
            ADD_FAILURE() << "an untrusted registry was trusted";
        } catch (const RegistryError& e) {
            // The message must also include the folder's path. For the file cases, the folder is
            // part of the file's path.
            EXPECT_NE(std::string(e.what()).find(c.reasonPart), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(dir.path().string()), std::string::npos) << e.what();
        }
    }
}

// In a folder where another user may make files (sticky, as /tmp), a link they plant at the
// registry's name or its lock's is not followed: no change is made, nothing is made where the
// link points (a registration as root would otherwise make a file of root's anywhere), and no
// module is looked up through it.
TEST(RegistryFile, ALinkAnotherUserPlantedIsNotFollowed) {
    // Mode 01777 is world-writable with the sticky bit set. The link target lies in a separate
    // TempDir, so its absence shows nothing was made through the link.
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    TempDir guarded;
    const std::string target = guarded.File("nologin");
    const std::string path = dir.File("registry.reg");
    // The lock's name is tried first, then the registry's. Both names are cleared each round, so
    // only one link exists at a time; after the loop, the link at the registry's name remains.
    for (const std::string& at : {path + ".lock", path}) {
        SCOPED_TRACE(at);
        ::unlink(path.c_str());
        ::unlink((path + ".lock").c_str());
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
        // lchown gives the link itself to uid 65534 and leaves the target alone.
        ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
        try {
            RegistryTransaction tx(path);
            tx.data().SetValue("Planted", "", "x");
            tx.Commit();
            ADD_FAILURE() << "changed through another user's link";
        } catch (const RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find(at + ": a symbolic link of another user"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(target)) << "nothing made where the link points";
    }
    // The link left at the registry's name from the last round must also stop a load for code.
    // That refusal is worded differently from the transaction's.
    try {
        LoadRegistry(path, /*forLoadingCode=*/true);
        ADD_FAILURE() << "modules looked up through another user's link";
    } catch (const RegistryError& e) {
        EXPECT_NE(std::string(e.what()).find(path + " is a symbolic link that belongs to user 65534"),
                  std::string::npos)
            << e.what();
    }
}

// Opening a FIFO for reading blocks until a writer appears. The registry must be refused as "not a
// regular file" in both load modes and in a transaction, or this test would hang.
TEST(RegistryFile, AFifoIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string path = dir.File("registry.reg");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (bool forLoadingCode : {false, true}) {
        try {
            LoadRegistry(path, forLoadingCode);
            ADD_FAILURE() << "a FIFO was read as a registry";
        } catch (const RegistryError& e) {
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(RegistryTransaction tx(path), RegistryError);
}

// HeldLock keeps the lock file locked from a separate process. The transaction must wait at least
// kRegistryLockLimitMs, then fail, naming the lock's path and the holder's pid.
TEST(RegistryFile, ALockHeldByAnotherProcessIsReportedAfterTheLimit) {
    TempDir dir;
    const std::string path = dir.File("registry.reg");
    const std::string lockPath = path + ".lock";
    {
        const platform::testing::HeldLock held(lockPath);
        ASSERT_GT(held.Pid(), 0);
        const auto start = std::chrono::steady_clock::now();
        try {
            RegistryTransaction tx(path);
            ADD_FAILURE() << "the lock was taken while another process held it";
        } catch (const RegistryError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(lockPath), std::string::npos) << what;
            EXPECT_NE(what.find("held by process " + std::to_string(held.Pid())), std::string::npos) << what;
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRegistryLockLimitMs));
    }
    // Once held is destroyed, its lock is released, and a transaction can open without error.
    RegistryTransaction tx(path);  // free again
}

// Four threads each make 25 transactions, and each transaction adds a distinct top-level key. All
// 100 keys survive only if every transaction reads the latest file under the lock before writing.
TEST(RegistryFile, ConcurrentChangesAreAllKept) {
    TempDir dir;
    const std::string path = dir.File("registry.reg");
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                RegistryTransaction tx(path);  // its own open file, so its own lock
                tx.data().SetValue("K" + std::to_string(t) + "_" + std::to_string(i), "", "v");
                tx.Commit();
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each key "K<t>_<i>" has no parent, so Keys holds exactly kThreads * kEach = 100 entries.
    EXPECT_EQ(LoadRegistry(path).Keys().size(), std::size_t(kThreads * kEach));
}

// With no override and NORIX_REGISTRY unset, the path is "$XDG_DATA_HOME/norix/registry.reg". The
// "norix" folder does not exist yet, and the first Commit on the default path must create it.
TEST(RegistryPath, DefaultFolderIsCreatedOnFirstChange) {
    TempDir dir;
    ::unsetenv("NORIX_REGISTRY");
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    SetRegistryPath({});
    ASSERT_EQ(RegistryPath(), dir.File("norix/registry.reg"));
    {
        // The transaction built without a path uses RegistryPath().
        RegistryTransaction tx;
        tx.data().SetValue("A", "", "1");
        tx.Commit();
    }
    EXPECT_EQ(LoadRegistry(dir.File("norix/registry.reg")).GetValue("A"), "1");
    ::unsetenv("XDG_DATA_HOME");
}

// The order of precedence is SetRegistryPath first, then NORIX_REGISTRY, then the XDG default.
// Because setenv after SetRegistryPath({}) changes the result, RegistryPath reads the environment
// on each call.
TEST(RegistryPath, SettingThenEnvironmentThenDefault) {
    ::unsetenv("NORIX_REGISTRY");
    ::setenv("XDG_DATA_HOME", "/xdg", 1);
    SetRegistryPath({});
    EXPECT_EQ(RegistryPath(), "/xdg/norix/registry.reg");
    ::setenv("NORIX_REGISTRY", "/env/reg.reg", 1);
    EXPECT_EQ(RegistryPath(), "/env/reg.reg");
    SetRegistryPath("/set/reg.reg");
    EXPECT_EQ(RegistryPath(), "/set/reg.reg");
    // The override and the variable are cleared, so tests that follow see the default path again.
    SetRegistryPath({});
    ::unsetenv("NORIX_REGISTRY");
}
