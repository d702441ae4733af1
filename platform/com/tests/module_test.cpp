// An in-process server end to end: the test module registered into a private registry file,
// created by ProgID and by CLSID, called through IDispatch, closed, released and unloaded.
#include "platform/com/host.h"
#include "platform/com/module.h"
#include "platform/com/registry.h"
#include "platform/com/typelib.h"

#include "platform/com/tests/temp_dir.h"
#include "platform/file/file_checks.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace com;
using com::testing::ReadFile;
using com::testing::TempDir;
using com::testing::WriteFile;

namespace {

// The test module's ProgID; lookups find it in any letter case.
constexpr char kProgId[] = "NorixTest.Echo.1";
// The control class, the property-page class and the type library that the test module registers.
constexpr char kClsidText[] = "{842A1C30-5BF7-4DFD-A040-EFF394BA2F17}";
constexpr char kPageClsidText[] = "{2B9CF1BE-78D1-4557-A555-42CD364CD302}";
constexpr char kLibidText[] = "{26170586-6DAA-4E78-9E7F-82B3EF1E7E50}";

class ComModuleTest : public ::testing::Test {
protected:
    // Points the process-wide registry override at a file in this test's own temporary folder.
    void SetUp() override {
        registry_ = dir_.File("registry.reg");
        SetRegistryPath(registry_);
    }
    void TearDown() override {
        // Unloads the modules that allow it before the registry path returns to the environment
        // and default.
        CoFreeUnusedLibraries();
        SetRegistryPath({});
    }

    // Registration stores the resolved path, so expectations are compared against realpath of the
    // test module.
    std::string ModulePath() const {
        char resolved[PATH_MAX];
        return ::realpath(COM_TEST_MODULE, resolved);
    }

    // An ASSERT failure inside this void helper returns only from the helper; the test goes on.
    void Register() { ASSERT_EQ(RegisterServer(COM_TEST_MODULE, false), S_OK) << LastComError(); }

    // Uses EXPECT because the function returns a value; on failure it returns an empty pointer,
    // and callers assert on that.
    ComPtr<IDispatch> Create(const std::string& classText) {
        CLSID clsid;
        EXPECT_EQ(CLSIDFromText(classText, &clsid), S_OK) << LastComError();
        ComPtr<IDispatch> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, object.put()), S_OK) << LastComError();
        return object;
    }

    TempDir dir_;
    std::string registry_;
};

// The new BSTR belongs to the VARIANT and is freed by VariantClear.
VARIANT Text(const char16_t* s) { return MakeBstr(SysAllocString(s)); }

struct Args {
    std::vector<VARIANT> v;
    Args(std::initializer_list<VARIANT> list) : v(list) {}
    // Clears every argument, so the BSTRs that the test cases create are freed.
    ~Args() {
        for (auto& a : v) VariantClear(&a);
    }
};

}  // namespace

TEST_F(ComModuleTest, RegistrationWritesTheControlKeys) {
    Register();
    RegistryData r = LoadRegistry(registry_);
    const std::string cls = std::string("CLSID\\") + kClsidText;
    const std::string path = ModulePath();
    EXPECT_EQ(r.GetValue(cls), "NorixTest Control");
    EXPECT_EQ(r.GetValue(cls + "\\InprocServer32"), path);
    EXPECT_EQ(r.GetValue(cls + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(r.GetValue(cls + "\\ProgID"), kProgId);
    EXPECT_TRUE(r.KeyExists(cls + "\\Control"));
    EXPECT_EQ(r.GetValue(cls + "\\ToolboxBitmap32"), path + ", 1");
    // Written in decimal; 131473 equals the 0x20191 that GetMiscStatus reports later.
    EXPECT_EQ(r.GetValue(cls + "\\MiscStatus\\1"), "131473");
    EXPECT_EQ(r.GetValue(cls + "\\TypeLib"), kLibidText);
    EXPECT_EQ(r.GetValue(cls + "\\Version"), "1.0");
    EXPECT_EQ(r.GetValue(std::string(kProgId) + "\\CLSID"), kClsidText);
    EXPECT_EQ(r.GetValue(std::string("CLSID\\") + kPageClsidText + "\\InprocServer32"), path);
    EXPECT_EQ(r.GetValue(std::string("TypeLib\\") + kLibidText + "\\1.0"), "NorixTestLib");
    // The win32 value sits under the locale subkey 409.
    EXPECT_EQ(r.GetValue(std::string("TypeLib\\") + kLibidText + "\\1.0\\409\\win32"), path);
    EXPECT_EQ(r.GetValue(std::string("TypeLib\\") + kLibidText + "\\1.0\\FLAGS"), "2");
    EXPECT_EQ(r.GetValue("Interface\\{0859452A-92FD-41BC-9A52-71A9A1AE6A83}"), "_DNorixTest");
    EXPECT_EQ(r.GetValue("Interface\\{0859452A-92FD-41BC-9A52-71A9A1AE6A83}\\TypeLib"), kLibidText);
    EXPECT_EQ(r.GetValue("Interface\\{0859452B-92FD-41BC-9A52-71A9A1AE6A83}"), "_DNorixTestEvents");
}

// Other parties' entries keep the CLSID, TypeLib and Interface parent keys in place, so the
// exact-bytes comparisons also check that only the module's own keys come and go.
TEST_F(ComModuleTest, RegisterTwiceKeepsOneSetAndUnregisterRemovesEverything) {
    // Someone else's entries, which must survive untouched.
    {
        RegistryTransaction tx(registry_);
        tx.data().SetValue("CLSID\\{00000000-1111-2222-3333-444444444444}\\InprocServer32", "", "/other.so");
        tx.data().SetValue("Other.Class\\CLSID", "", "{00000000-1111-2222-3333-444444444444}");
        tx.data().SetValue("TypeLib\\{00000000-1111-2222-3333-555555555555}\\1.0", "", "OtherLib");
        tx.data().SetValue("Interface\\{00000000-1111-2222-3333-666666666666}", "", "IOther");
        tx.Commit();
    }
    const std::string before = ReadFile(registry_);
    Register();
    const std::string once = ReadFile(registry_);
    Register();
    EXPECT_EQ(ReadFile(registry_), once);
    // The true flag unregisters, which returns the file to its exact earlier bytes.
    ASSERT_EQ(RegisterServer(COM_TEST_MODULE, true), S_OK) << LastComError();
    EXPECT_EQ(ReadFile(registry_), before);
    // Unregistering what is not registered is no failure and changes nothing.
    ASSERT_EQ(RegisterServer(COM_TEST_MODULE, true), S_OK) << LastComError();
    EXPECT_EQ(ReadFile(registry_), before);
}

TEST_F(ComModuleTest, CorruptOrReadOnlyRegistryFailsWithAReasonAndStaysIntact) {
    const std::string corrupt = "NORIX REGISTRY 1\n[HKEY_CLASSES_ROOT\\CLSID\n";
    WriteFile(registry_, corrupt);
    // An unreadable registry is reported as the type-library part failing, as ModuleState
    // documents.
    EXPECT_EQ(RegisterServer(COM_TEST_MODULE, false), SELFREG_E_TYPELIB);
    EXPECT_NE(LastComError().find("corrupt"), std::string::npos) << LastComError();
    EXPECT_EQ(ReadFile(registry_), corrupt);
    CLSID clsid;
    // Lookups read the same corrupt file and pass on the read error.
    EXPECT_EQ(CLSIDFromProgID(kProgId, &clsid), REGDB_E_READREGDB);

    WriteFile(registry_, "NORIX REGISTRY 1\n");
    // Commit refuses a file without owner write permission even for root, so this holds under any
    // user.
    ASSERT_EQ(::chmod(registry_.c_str(), 0444), 0);
    EXPECT_EQ(RegisterServer(COM_TEST_MODULE, false), SELFREG_E_TYPELIB);
    EXPECT_NE(LastComError().find("read-only"), std::string::npos) << LastComError();
    EXPECT_EQ(ReadFile(registry_), "NORIX REGISTRY 1\n");
    // Unregistration fails on the same read-only file.
    EXPECT_EQ(RegisterServer(COM_TEST_MODULE, true), SELFREG_E_TYPELIB);
}

TEST_F(ComModuleTest, AFailureHalfwayThroughRegistrationWritesNothing) {
    WriteFile(registry_, "NORIX REGISTRY 1\n\n[HKEY_CLASSES_ROOT\\Other.Class]\n@=\"kept\"\n");
    const std::string before = ReadFile(registry_);
    // A library with no interfaces and no coclasses, so only its TypeLib key is written before the
    // class step runs.
    static const TypeLibDesc lib = {"HalfLib", *GuidFromString(kLibidText), 1, 0, 0, LIBFLAG_FCONTROL, {}, {}};
    ModuleState module(&lib);
    // The type library's keys and a first class key are written, then a class key is refused.
    const ModuleState::ClassRegistration failing = [](RegistryData& r, const std::string& path) {
        r.SetValue(std::string("CLSID\\") + kClsidText + "\\InprocServer32", "", path);
        // CheckPath refuses the ']', which throws after the first class value was already set in
        // memory.
        r.SetValue("Bad]Key", "", "x");
    };
    // Any address inside a module serves to name a module file.
    const void* inModule = reinterpret_cast<const void*>(&ModulePathOf);
    EXPECT_EQ(module.RegisterServer(inModule, failing), SELFREG_E_CLASS);
    EXPECT_NE(LastComError().find("class registration failed"), std::string::npos) << LastComError();
    // Commit never ran, so the value set in memory before the throw never reaches the file.
    EXPECT_EQ(ReadFile(registry_), before);
    // Unregistration runs the same function and fails at the same key.
    EXPECT_EQ(module.UnregisterServer(failing), SELFREG_E_CLASS);
    EXPECT_EQ(ReadFile(registry_), before);
}

TEST_F(ComModuleTest, ProgIdAndClsidGiveTheSameClass) {
    Register();
    // Mixes ProgID and CLSID in both letter cases; each must resolve to the same class.
    for (const std::string name : {kProgId, "norixtest.echo.1", kClsidText, "{842a1c30-5bf7-4dfd-a040-eff394ba2f17}"}) {
        ComPtr<IDispatch> object = Create(name);
        ASSERT_TRUE(object) << name;
        ComPtr<IOleObjectLite> ole;
        ASSERT_EQ(object.As(IID_IOleObjectLite, &ole), S_OK);
        CLSID clsid;
        ASSERT_EQ(ole->GetUserClassID(&clsid), S_OK);
        EXPECT_EQ(GuidToString(clsid), kClsidText) << name;
        std::uint32_t misc = 0;
        ASSERT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
        EXPECT_EQ(misc, 0x20191u);
    }
}

TEST_F(ComModuleTest, CreationFailuresNameTheCause) {
    CLSID clsid;
    // An empty registry has no ProgID key at all.
    EXPECT_EQ(CLSIDFromProgID(kProgId, &clsid), CO_E_CLASSSTRING);  // empty registry
    EXPECT_EQ(CLSIDFromText("{not-a-guid}", &clsid), CO_E_CLASSSTRING);
    ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(*GuidFromString(kClsidText), nullptr, IID_IDispatch, object.put()), REGDB_E_CLASSNOTREG);
    // The message names the class that was looked up.
    EXPECT_NE(LastComError().find(kClsidText), std::string::npos);

    // A registered module that is gone, or a relative module path.
    {
        RegistryTransaction tx(registry_);
        tx.data().SetValue(std::string("CLSID\\") + kClsidText + "\\InprocServer32", "", dir_.File("gone.so"));
        tx.data().SetValue(std::string("CLSID\\") + kPageClsidText + "\\InprocServer32", "", "relative.so");
        tx.Commit();
    }
    // The registered file does not exist.
    EXPECT_EQ(CoCreateInstance(*GuidFromString(kClsidText), nullptr, IID_IDispatch, object.put()), CO_E_DLLNOTFOUND);
    EXPECT_EQ(CoCreateInstance(*GuidFromString(kPageClsidText), nullptr, IID_IDispatch, object.put()),
              CO_E_DLLNOTFOUND);
    // The last call registered a relative module path, and its message says the path must be
    // absolute.
    EXPECT_NE(LastComError().find("absolute"), std::string::npos);
    // Registering from a missing file fails before any key is written.
    EXPECT_EQ(RegisterServer(dir_.File("gone.so"), false), CO_E_DLLNOTFOUND);
}

TEST_F(ComModuleTest, AModuleFileAnotherUserCouldChangeIsNotLoaded) {
    Register();
    struct Case {
        const char* what;
        mode_t fileMode;
        mode_t folderMode;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"world-writable module", 0666, 0755, "written by others"},
        {"module in a folder anyone may write", 0755, 0777, "folder"},
    };
    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(kClsidText, &clsid), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir modules;
        const std::string copy = modules.File("comtest.so");
        std::filesystem::copy_file(ModulePath(), copy);
        ASSERT_EQ(::chmod(copy.c_str(), c.fileMode), 0);
        // The folder's mode changes after the copy, so the copy itself could still be written.
        ASSERT_EQ(::chmod(modules.path().c_str(), c.folderMode), 0);
        {
            RegistryTransaction tx(registry_);
            tx.data().SetValue(std::string("CLSID\\") + kClsidText + "\\InprocServer32", "", copy);
            // The type-library path also points at the copy, so LoadTypeLibOfClass meets the same
            // refusal.
            tx.data().SetValue(std::string("TypeLib\\") + kLibidText + "\\1.0\\409\\win32", "", copy);
            tx.Commit();
        }
        ComPtr<IDispatch> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, object.put()), CO_E_DLLNOTFOUND);
        EXPECT_NE(LastComError().find(c.reasonPart), std::string::npos) << LastComError();
        EXPECT_NE(LastComError().find(modules.path().string()), std::string::npos) << LastComError();
        TypeLibDesc lib;
        EXPECT_EQ(LoadTypeLibOfClass(clsid, &lib), CO_E_DLLNOTFOUND) << LastComError();
        // A refused file is never loaded, so the host holds no module.
        EXPECT_EQ(LoadedModuleCount(), 0u);
    }
}

// A module is loaded from the file that was opened and checked, never by its path again; it still
// knows its own path (dladdr), and loading it again and again holds no more descriptors.
TEST_F(ComModuleTest, AModuleIsLoadedFromTheFileThatWasChecked) {
    Register();
    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(kClsidText, &clsid), S_OK);
    // Static because the hook lambda captures nothing.
    static std::string s_path, s_swapIn;  // the hook renames s_swapIn over s_path when it is opened
    platform::SetOpenedHookForTest([](const char* opened) {
        if (s_path == opened) std::filesystem::rename(s_swapIn, s_path);
    });
    const auto registerAt = [&](const std::string& module) {
        RegistryTransaction tx(registry_);
        tx.data().SetValue(std::string("CLSID\\") + kClsidText + "\\InprocServer32", "", module);
        tx.data().SetValue(std::string("TypeLib\\") + kLibidText + "\\1.0\\409\\win32", "", module);
        tx.Commit();
    };
    const auto fileOf = [](const std::string& path, bool module, uid_t owner) {
        if (module) {
            std::filesystem::copy_file(COM_TEST_MODULE, path);
        } else {
            WriteFile(path, "not a module\n");
        }
        EXPECT_EQ(::chown(path.c_str(), owner, -1), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    };
    struct Case {
        const char* what;
        bool moduleAtPath;
        uid_t ownerAtPath;
        bool swapInModule;  // what the hook puts at the path: a module, or a file that is none
        uid_t swapInOwner;
        HRESULT result;
        const char* errorPart;  // with the module's path
    };
    // In the first case the checked file is loaded from its open descriptor, so the foreign file
    // renamed over the path afterwards is never loaded. In the second, the file at the path
    // belongs to user 65534 and is refused, whatever is swapped in. In the third, a trusted file
    // fails to load because it is not a module. An empty errorPart is found in any message.
    const uid_t self = ::geteuid();
    const Case cases[] = {
        {"another user's file put in place of a checked module", true, self, false, 65534, S_OK, ""},
        {"a trusted module put in place of another user's", true, 65534, true, self, CO_E_DLLNOTFOUND,
         "belongs to user 65534"},
        {"a trusted file that is no module", false, self, false, self, CO_E_DLLNOTFOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder and file each round, so no earlier load of that path can satisfy this one.
        TempDir modules;  // a new file each time, which the loader has not seen
        const std::string path = modules.File("comtest.so");
        fileOf(path, c.moduleAtPath, c.ownerAtPath);
        fileOf(modules.File("swap"), c.swapInModule, c.swapInOwner);
        registerAt(path);
        s_path = path;
        s_swapIn = modules.File("swap");
        ComPtr<IDispatch> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, object.put()), c.result) << LastComError();
        // Clearing the path stops the hook from renaming again in later steps.
        s_path.clear();
        // The rename happened in every case, so each one truly ran against a swapped file.
        EXPECT_FALSE(std::filesystem::exists(s_swapIn)) << "the swap was made";
        if (c.result != S_OK) {
            EXPECT_NE(LastComError().find(c.errorPart), std::string::npos) << LastComError();
            EXPECT_NE(LastComError().find(path), std::string::npos) << LastComError();
            // The message names the registered path, not the descriptor path the module was loaded
            // through.
            EXPECT_EQ(LastComError().find("/proc/self/fd"), std::string::npos) << LastComError();
        }
    }
    platform::SetOpenedHookForTest(nullptr);

    TempDir modules;
    const std::string path = modules.File("comtest.so");
    fileOf(path, true, self);
    registerAt(path);
    // Counts this process's open descriptors.
    const auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    long before = 0;
    for (int round = 0; round < 10; ++round) {
        ComPtr<IDispatch> object = Create(kClsidText);
        ASSERT_TRUE(object);
        TypeLibDesc lib;
        EXPECT_EQ(LoadTypeLibOfClass(clsid, &lib), S_OK) << LastComError();
        if (round == 0) {
            // What the module learns of itself names its file, not the descriptor it was loaded from.
            void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(handle, nullptr) << "loaded from that file";
            // The address of an export inside the loaded module must map back to the registered
            // file.
            EXPECT_EQ(ModulePathOf(::dlsym(handle, "DllGetClassObject")), path);
            ::dlclose(handle);
        }
        object.reset();
        CoFreeUnusedLibraries();
        // The baseline is taken after the first full load and unload; the later nine rounds must
        // end on the same count.
        if (round == 0) before = descriptors();
    }
    EXPECT_EQ(descriptors(), before);
}

TEST_F(ComModuleTest, UnknownClassAndAggregationAreRefusedByTheModule) {
    // Loads the module directly, without the host, so its exports are called as they are.
    void* handle = ::dlopen(COM_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    auto* get = reinterpret_cast<DllGetClassObjectFn*>(::dlsym(handle, "DllGetClassObject"));
    ASSERT_NE(get, nullptr);
    // A non-null sentinel, so the test can see that the failing call sets the output to null.
    void* object = &handle;
    EXPECT_EQ(get(*GuidFromString("{00000000-1111-2222-3333-444444444444}"), IID_IClassFactory, &object),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(*GuidFromString(kClsidText), IID_IClassFactory, factory.put()), S_OK);
    ComPtr<IUnknown> outer;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, outer.put()), S_OK);
    ComPtr<IUnknown> inner;
    // A non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, inner.put()), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, *GuidFromString("{00000000-1111-2222-3333-444444444444}"), inner.put()),
              E_NOINTERFACE);
    // Releasing both before dlclose runs their Release while the module's code is still mapped.
    outer.reset();
    factory.reset();
    ::dlclose(handle);
}

TEST_F(ComModuleTest, CallsByNameAndByDispidWithEachType) {
    Register();
    ComPtr<IDispatch> object = Create(kProgId);
    ASSERT_TRUE(object);

    struct Case {
        const char16_t* name;
        DISPID id;
        std::vector<VARIANT> (*args)();
        VARTYPE vt;
        std::int64_t number;
        const char16_t* text;
    };
    // clang-format off
    const Case cases[] = {
        {u"add", 1, [] { return std::vector<VARIANT>{MakeUI4(4000000000u), MakeUI4(294967295u)}; }, VT_UI4, 4294967295, nullptr},
        {u"ADD", 1, [] { return std::vector<VARIANT>{MakeI4(2), Text(u"40")}; }, VT_UI4, 42, nullptr},
        {u"Negate", 2, [] { return std::vector<VARIANT>{MakeI4(-7)}; }, VT_I4, 7, nullptr},
        {u"negate", 2, [] { return std::vector<VARIANT>{Text(u"2147483647")}; }, VT_I4, -2147483647, nullptr},
        {u"echo", 3, [] { return std::vector<VARIANT>{Text(u"发卡 ok")}; }, VT_BSTR, 0, u"发卡 ok"},
        {u"ECHO", 3, [] { return std::vector<VARIANT>{MakeUI4(12)}; }, VT_BSTR, 0, u"12"},
        {u"describe", 4, [] { return std::vector<VARIANT>{Text(u"abc")}; }, VT_BSTR, 0, u"text:3"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each case is called both by name, which finds the method in any letter case, and by
        // DISPID.
        for (bool byName : {true, false}) {
            Args args{};
            args.v = c.args();
            VariantHolder result;
            HRESULT hr = byName ? CallMethod(object.get(), c.name, args.v, result.get())
                                : CallMethod(object.get(), c.id, args.v, result.get());
            ASSERT_EQ(hr, S_OK) << HresultText(hr);
            ASSERT_EQ(result->vt, c.vt);
            if (c.vt == VT_UI4) {
                EXPECT_EQ(result->ulVal, c.number);
            } else if (c.vt == VT_I4) {
                EXPECT_EQ(result->lVal, c.number);
            } else {
                EXPECT_EQ(BstrView(result->bstrVal), std::u16string_view(c.text));
            }
        }
    }
}

TEST_F(ComModuleTest, ArgumentOrderFollowsComReversedConvention) {
    Register();
    ComPtr<IDispatch> object = Create(kProgId);
    // rgvarg[0] is the last argument: a UI4 first parameter with a text second one.
    VARIANT reversed[2] = {Text(u"x"), MakeUI4(1)};
    DISPPARAMS params{reversed, nullptr, 2, 0};
    VariantHolder result;
    unsigned argError = 99;
    EXPECT_EQ(object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, result.get(), nullptr, &argError),
              DISP_E_TYPEMISMATCH);
    // Reported as the index in rgvarg, not in declared order.
    EXPECT_EQ(argError, 0u);  // the index in rgvarg
    VariantClear(&reversed[0]);
    reversed[0] = MakeUI4(5);
    // A method may also be called with the property-get flag added; 1 + 5 = 6.
    EXPECT_EQ(object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, result.get(), nullptr,
                             &argError),
              S_OK);
    EXPECT_EQ(result->ulVal, 6u);
}

TEST_F(ComModuleTest, DispatchErrorsUseTheStandardCodes) {
    Register();
    ComPtr<IDispatch> object = Create(kProgId);

    const char16_t* names[] = {u"nosuchmethod"};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
    const char16_t* withParam[] = {u"Add", u"B", u"c"};
    DISPID ids[3];
    // Names after the first are parameter names of that method, matched in any letter case: "B" is
    // parameter 1 of add, and "c" has no match.
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, withParam, 3, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], DISPID_UNKNOWN);

    struct Case {
        DISPID id;
        std::uint16_t flags;
        std::vector<VARIANT> (*args)();
        std::uint32_t named;
        HRESULT hr;
        unsigned argError;  // in declared order, when a conversion failed
    };
    // clang-format off
    const Case cases[] = {
        {1, DISPATCH_METHOD, [] { return std::vector<VARIANT>{MakeUI4(1)}; }, 0, DISP_E_BADPARAMCOUNT, 99},
        {1, DISPATCH_METHOD, [] { return std::vector<VARIANT>{MakeUI4(1), MakeUI4(2), MakeUI4(3)}; }, 0, DISP_E_BADPARAMCOUNT, 99},
        {5, DISPATCH_METHOD, [] { return std::vector<VARIANT>{MakeUI4(1)}; }, 0, DISP_E_BADPARAMCOUNT, 99},
        {1, DISPATCH_METHOD, [] { return std::vector<VARIANT>{MakeUI4(1), Text(u"two")}; }, 0, DISP_E_TYPEMISMATCH, 1},
        {1, DISPATCH_METHOD, [] { return std::vector<VARIANT>{MakeI4(-1), MakeUI4(2)}; }, 0, DISP_E_OVERFLOW, 0},
        {2, DISPATCH_METHOD, [] { return std::vector<VARIANT>{MakeUI4(0x80000000u)}; }, 0, DISP_E_OVERFLOW, 0},
        {3, DISPATCH_METHOD, [] { VARIANT v; v.vt = VT_NULL; return std::vector<VARIANT>{v}; }, 0, DISP_E_TYPEMISMATCH, 0},
        {99, DISPATCH_METHOD, [] { return std::vector<VARIANT>{}; }, 0, DISP_E_MEMBERNOTFOUND, 99},
        {1, DISPATCH_PROPERTYGET, [] { return std::vector<VARIANT>{MakeUI4(1), MakeUI4(2)}; }, 0, DISP_E_MEMBERNOTFOUND, 99},
        {1, DISPATCH_METHOD, [] { return std::vector<VARIANT>{MakeUI4(1), MakeUI4(2)}; }, 1, DISP_E_NONAMEDARGS, 99},
    };
    // clang-format on
    int n = 0;
    // In order: too few and too many arguments, an argument for the no-argument lifecycle, a text
    // where a UI4 is needed, −1 into a UI4, 0x80000000 into an I4, a VT_NULL text, an unknown
    // DISPID, a property get of a method, and one named argument.
    for (const auto& c : cases) {
        Args args{};
        args.v = c.args();
        // The cases list arguments in declared order; Invoke wants them reversed.
        std::vector<VARIANT> reversed(args.v.rbegin(), args.v.rend());
        DISPID named[1] = {0};
        DISPPARAMS params{reversed.data(), c.named ? named : nullptr, static_cast<std::uint32_t>(reversed.size()),
                          c.named};
        // A marker value that a failing call must leave untouched.
        VARIANT result = MakeI4(-123);
        unsigned argError = 99;
        EXPECT_EQ(object->Invoke(c.id, IID_NULL, 0, c.flags, &params, &result, nullptr, &argError), c.hr)
            << "case " << n;
        // Converts the rgvarg index back to declared order: with two arguments, index 0 is
        // declared argument 2 − 1 − 0 = 1.
        unsigned declared = argError == 99 ? 99 : static_cast<unsigned>(reversed.size() - 1 - argError);
        EXPECT_EQ(declared, c.argError) << "case " << n;
        EXPECT_EQ(result.vt, VT_I4) << "a failed call must not touch the result, case " << n;
        ++n;
    }
}

TEST_F(ComModuleTest, NullAndEmptyTextsStayDistinctBothWays) {
    Register();
    ComPtr<IDispatch> object = Create(kProgId);
    {
        // A null BSTR must come back as null, not as an empty text.
        Args args{MakeBstr(nullptr)};
        VariantHolder result;
        ASSERT_EQ(CallMethod(object.get(), u"echo", args.v, result.get()), S_OK);
        EXPECT_EQ(result->vt, VT_BSTR);
        EXPECT_EQ(result->bstrVal, nullptr);
    }
    {
        Args args{Text(u"")};
        VariantHolder result;
        ASSERT_EQ(CallMethod(object.get(), u"echo", args.v, result.get()), S_OK);
        ASSERT_NE(result->bstrVal, nullptr);
        EXPECT_EQ(SysStringLen(result->bstrVal), 0u);
    }
    // describe tells null from empty for an LPWSTR parameter as well.
    for (auto [arg, seen] : {std::pair{MakeBstr(nullptr), u"null"}, std::pair{Text(u""), u"empty"}}) {
        Args args{arg};
        VariantHolder result;
        ASSERT_EQ(CallMethod(object.get(), u"describe", args.v, result.get()), S_OK);
        EXPECT_EQ(BstrView(result->bstrVal), std::u16string_view(seen));
    }
}

TEST_F(ComModuleTest, TextArgumentsCrossTheBoundaryInGbk) {
    Register();
    ComPtr<IDispatch> object = Create(kProgId);
    struct Case {
        const char16_t* method;
        const char16_t* text;
        std::uint32_t size;
        const char16_t* result;
    };
    // clang-format off
    const Case cases[] = {
        {u"ansi_hex", u"a发卡b", 3, u"61"},
        {u"ansi_hex", u"a发卡b", 4, u"61B7A2"},
        {u"ansi_hex", u"a发卡b", 100, u"61B7A2BFA862"},
        {u"ansi_cut", u"a发卡b", 6, u"a发卡"},
        {u"ansi_cut", u"a发卡b", 5, u"a发"},
        {u"ansi_cut", u"", 5, u""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // size is the buffer in bytes: 4 keeps "a" and 发 (3 bytes), 5 still keeps only those,
        // since 卡 would need 6, and 3 drops the half of 发.
        Args args{Text(c.text), MakeUI4(c.size)};
        VariantHolder result;
        ASSERT_EQ(CallMethod(object.get(), c.method, args.v, result.get()), S_OK);
        EXPECT_EQ(BstrView(result->bstrVal), std::u16string_view(c.result));
    }
}

TEST_F(ComModuleTest, LifecycleAndDllCanUnloadNow) {
    Register();
    CLSID clsid = *GuidFromString(kClsidText);
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(clsid, IID_IClassFactory, factory.put()), S_OK);
    void* handle = ::dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    auto* canUnload = reinterpret_cast<DllCanUnloadNowFn*>(::dlsym(handle, "DllCanUnloadNow"));
    // Holding the factory alone keeps the module in use: its count is above the module's own one
    // reference.
    EXPECT_EQ(canUnload(), S_FALSE) << "a host holds the factory";

    ComPtr<IDispatch> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, object.put()), S_OK);
    // The lock lets the factory be released while the module stays in use.
    ASSERT_EQ(factory->LockServer(true), S_OK);
    factory.reset();
    EXPECT_EQ(canUnload(), S_FALSE) << "an object lives";

    auto lifecycle = [&] {
        Args none{};
        VariantHolder result;
        EXPECT_EQ(CallMethod(object.get(), u"lifecycle", none.v, result.get()), S_OK);
        std::u16string_view t = BstrView(result->bstrVal);
        return std::string(t.begin(), t.end());
    };
    const std::string start = lifecycle();
    ComPtr<IOleObjectLite> ole;
    ASSERT_EQ(object.As(IID_IOleObjectLite, &ole), S_OK);
    ASSERT_EQ(ole->Close(OLECLOSE_NOSAVE), S_OK);
    // Two Close calls raise closed by one, checked against the count read before.
    ASSERT_EQ(ole->Close(OLECLOSE_NOSAVE), S_OK);  // OnClose runs once
    const int closedBefore = std::stoi(start.substr(start.find("closed=") + 7));
    EXPECT_EQ(lifecycle(), "objects=1,closed=" + std::to_string(closedBefore + 1));
    ole.reset();
    object.reset();  // last Release destroys it
    // No object remains; only the server lock keeps the module from unloading.
    EXPECT_EQ(canUnload(), S_FALSE) << "the lock is held";

    // The module refuses to unload, so the host keeps it loaded.
    CoFreeUnusedLibraries();
    EXPECT_EQ(LoadedModuleCount(), 1u);
    ASSERT_EQ(CoGetClassObject(clsid, IID_IClassFactory, factory.put()), S_OK);
    // The lock is released through a new factory, which is then released too.
    ASSERT_EQ(factory->LockServer(false), S_OK);
    factory.reset();
    EXPECT_EQ(canUnload(), S_OK);
    ::dlclose(handle);
    // dlclose first balances the reference the RTLD_NOLOAD dlopen took, so the host's unload
    // actually removes the module.
    CoFreeUnusedLibraries();
    EXPECT_EQ(LoadedModuleCount(), 0u);
}

TEST_F(ComModuleTest, CallsFromAnotherThreadAreRefused) {
    Register();
    ComPtr<IDispatch> object = Create(kProgId);
    HRESULT invoke = S_OK, names = S_OK, close = S_OK;
    // Every call made from a thread other than the object's is refused with RPC_E_WRONG_THREAD.
    std::thread other([&] {
        std::vector<VARIANT> args{MakeUI4(1), MakeUI4(2)};
        VARIANT result;
        invoke = CallMethod(object.get(), 1, args, &result);
        const char16_t* n[] = {u"add"};
        DISPID id;
        names = object->GetIDsOfNames(IID_NULL, n, 1, 0, &id);
        ComPtr<IOleObjectLite> ole;
        object.As(IID_IOleObjectLite, &ole);
        close = ole->Close(OLECLOSE_NOSAVE);
    });
    other.join();
    EXPECT_EQ(invoke, RPC_E_WRONG_THREAD);
    EXPECT_EQ(names, RPC_E_WRONG_THREAD);
    EXPECT_EQ(close, RPC_E_WRONG_THREAD);
    std::vector<VARIANT> args{MakeUI4(1), MakeUI4(2)};
    VariantHolder result;
    // The owning thread can still call after the refusals.
    EXPECT_EQ(CallMethod(object.get(), 1, args, result.get()), S_OK);
}

TEST_F(ComModuleTest, TypeLibraryListsMethodsWithParameters) {
    Register();
    TypeLibDesc lib;
    ASSERT_EQ(LoadTypeLibOfClass(*GuidFromString(kClsidText), &lib), S_OK) << LastComError();
    EXPECT_EQ(lib.name, "NorixTestLib");
    EXPECT_EQ(lib.VersionText(), "1.0");
    EXPECT_EQ(lib.flags, LIBFLAG_FCONTROL);
    const CoClassDesc* coclass = lib.FindCoClass(*GuidFromString(kClsidText));
    ASSERT_NE(coclass, nullptr);
    const InterfaceDesc* iface = lib.FindInterface(coclass->defaultInterface);
    ASSERT_NE(iface, nullptr);
    std::vector<std::string> lines;
    for (const auto& f : iface->funcs) lines.push_back(FormatFunc(f));
    // Each line shows the DISPID, the name, the typed parameters and the result type.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "1 add(UI4 a, UI4 b) -> UI4",
                         "2 negate(I4 value) -> I4",
                         "3 echo(BSTR text) -> BSTR",
                         "4 describe(LPWSTR text) -> BSTR",
                         "5 lifecycle() -> BSTR",
                         "6 ask(BSTR question) -> I4",
                         "7 ansi_cut(LPWSTR text, UI4 size) -> BSTR",
                         "8 ansi_hex(BSTR text, UI4 size) -> BSTR",
                     }));
    const InterfaceDesc* events = lib.FindInterface(coclass->defaultSource);
    ASSERT_NE(events, nullptr);
    // The event interface exists but declares no methods.
    EXPECT_TRUE(events->funcs.empty());

    // The object describes the same interface.
    ComPtr<IDispatch> object = Create(kProgId);
    unsigned count = 0;
    ASSERT_EQ(object->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    const InterfaceDesc* info = nullptr;
    ASSERT_EQ(object->GetTypeInfo(0, 0, &info), S_OK);
    EXPECT_EQ(info->name, "_DNorixTest");
    // The object has one type info, so index 1 is out of range.
    EXPECT_EQ(object->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);

    TypeLibDesc none;
    // The page class is registered without a TypeLib value.
    EXPECT_EQ(LoadTypeLibOfClass(*GuidFromString(kPageClsidText), &none), TYPE_E_LIBNOTREGISTERED);
}
