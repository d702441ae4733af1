// The control through its host's side of COM, as a container drives it: registered into a private
// registry, created by ProgID or CLSID, its methods called by name. Message boxes, windows and
// choices go to the scripted driver; the card engine works on a card bench in a private folder;
// the HSM interface server is a loopback listener that counts the client's connections.
#include "platform/com/bstr_text.h"
#include "platform/com/host.h"
#include "platform/com/module.h"
#include "platform/com/registry.h"
#include "platform/msgbox/scripted_driver.h"
#include "platform/text/text.h"
#include "sim/bench/bench_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace com;
namespace fs = std::filesystem;

// The ProgID that SetUp resolves to a CLSID through the private registry; Create accepts it as
// well as the brace form below.
constexpr char kProgId[] = "NORIXCTL.norixctlCtrl.1";
// The same class in brace form, so Create can be shown to reach the control by CLSID as well as by
// ProgID.
constexpr char kClsid[] = "{4231C21E-0469-40C9-AE7D-2E91300D82A1}";

// --- the HSM interface server's stand-in: counts connections and sees them close ----------------
class HsmListener {
public:
    // Binds to loopback with port 0, which sin_port holds after value-initialisation, so the
    // kernel picks a free port; getsockname then reads that port back.
    HsmListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The checks short-circuit, so a failed socket skips bind. Any failure aborts, because the
        // listener is built in process-wide setup, outside any test that could report it.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        // sin_port comes back in network byte order; ntohs turns it into the number written to
        // NORIX_HSM_PORT.
        port_ = ntohs(addr.sin_port);
        // The thread starts last, so Loop only ever sees a bound, listening fd_.
        thread_ = std::thread([this] { Loop(); });
    }
    // stop_ is raised before join; Loop re-checks it after each 20 ms poll, so join waits at most
    // about one poll. fd_ is closed only after join, so Loop never polls a closed descriptor.
    ~HsmListener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }
    // Counts every connection ever accepted and never goes down; tests read it before acting and
    // compare afterwards to see whether a new client connected.
    int Accepted() const { return accepted_; }
    // Connections accepted and not yet seen closed, which follows the HSM client's life: 1 while
    // it lives, 0 once it is ended.
    int Open() const { return open_; }
    // Waits until `what` holds or 5 s pass.
    template <typename F>
    static bool WaitFor(F what) {
        // 500 tries of 10 ms give the 5 s limit. The final call counts a condition that became
        // true during the last sleep.
        for (int i = 0; i < 500 && !what(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return what();
    }

private:
    // Polls the listening socket and every open peer with a 20 ms timeout, so stop_ is re-checked
    // even when nothing happens.
    void Loop() {
        std::vector<int> peers;
        while (!stop_) {
            // fds is rebuilt on each pass, with the listener always at index 0 and the peers after
            // it.
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            for (int p : peers) fds.push_back({p, POLLIN, 0});
            // A timeout or a poll error skips the pass, and nothing is read or accepted in it.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                // A failed accept changes no count; only a connection that was really accepted is
                // added to peers and counted.
                const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer >= 0) {
                    peers.push_back(peer);
                    ++accepted_;
                    ++open_;
                }
            }
            // Starts at 1 to skip the listener. Erasing from peers is safe here because the loop
            // walks the fds snapshot, not peers.
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // POLLHUP is watched as well as POLLIN, so a peer that hangs up is read and seen
                // closing.
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[256];
                // Whatever the client sends is discarded; only an orderly close (0) or an error
                // closes the peer and lowers open_.
                if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
                    ::close(fds[i].fd);
                    std::erase(peers, fds[i].fd);
                    --open_;
                }
            }
        }
        // Peers still open when the listener stops are closed without lowering open_, because no
        // test reads the counts after that.
        for (int p : peers) ::close(p);
    }

    int fd_ = -1;
    int port_ = 0;
    // The three counters and the flag are atomics because Loop writes them while the test thread
    // reads them.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, open_{0};
    std::thread thread_;
};

// One folder for the whole program (the card engine picks its bench once per process), and the
// HSM settings, both in place before anything reads them.
struct ProcessSetUp {
    // The temporary folder that holds the bench, the daily log and the registry file for every
    // test of the process.
    fs::path dir;
    // A member, so it is built before the constructor body runs and its port exists when
    // NORIX_HSM_PORT is set.
    HsmListener hsm;
    // Every variable is set before the first test creates a control, because the card engine picks
    // its bench and log root only once per process.
    ProcessSetUp() {
        std::string pattern = (fs::temp_directory_path() / "norix-control-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable
        // buffer.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        ::setenv("NORIX_SIM_BENCH", (dir / "bench").c_str(), 1);
        ::setenv("NORIX_LOG_ROOT", dir.c_str(), 1);
        ::setenv("NORIX_HSM_HOST", "127.0.0.1", 1);
        ::setenv("NORIX_HSM_PORT", std::to_string(hsm.Port()).c_str(), 1);
        ::setenv("NORIX_FIXED_TIME", "2026-12-12 10:00:00.000", 1);
        // RegisterServer and CLSIDFromProgID then read and write this file instead of any shared
        // registry.
        SetRegistryPath((dir / "registry.reg").string());
    }
    ~ProcessSetUp() {
        std::error_code ignored;
        // The error_code overload keeps remove_all from throwing while the process exits.
        fs::remove_all(dir, ignored);
    }
};
// A function-local static, built on the first call and destroyed at exit, so the listener and the
// folder outlive every test.
ProcessSetUp& Process() {
    static ProcessSetUp setUp;
    return setUp;
}

// --- calling the control ------------------------------------------------------------------------

// An argument: a number (UI4 or I4 as the method declares it), a UTF-8 text, or a null text.
struct Null {};
using Arg = std::variant<std::uint32_t, std::string, Null>;

// A result as the test compares it.
struct Result {
    // number holds ulVal for any result that is not a BSTR, and text stays empty for a null BSTR.
    // The defaulted == compares all three fields, so U4(0) and I4(0) differ by vt.
    VARTYPE vt = VT_EMPTY;
    std::uint32_t number = 0;
    std::optional<std::string> text;  // nothing: a null BSTR
    bool operator==(const Result&) const = default;
};
// gtest uses this to print a Result when an EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& out, const Result& r) {
    if (r.vt == VT_BSTR) return out << (r.text ? "\"" + *r.text + "\"" : std::string("(null BSTR)"));
    return out << r.number << " (vt " << r.vt << ")";
}
Result Text(std::string s) { return {VT_BSTR, 0, std::move(s)}; }
Result NullText() { return {VT_BSTR, 0, std::nullopt}; }
Result U4(std::uint32_t n) { return {VT_UI4, n, {}}; }
// Stores the bit pattern that Call reads through ulVal: I4(-1001) keeps 4294966295 and I4(-1)
// keeps 4294967295.
Result I4(std::int32_t n) { return {VT_I4, static_cast<std::uint32_t>(n), {}}; }

class ControlTest : public ::testing::Test {
protected:
    // Process() comes first so the environment and the registry path exist before registration.
    // The type library gives funcs_, which Call needs to learn each parameter's type.
    void SetUp() override {
        Process();
        ASSERT_EQ(RegisterServer(NORIXCTL_MODULE, false), S_OK) << LastComError();
        TypeLibDesc lib;
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID(kProgId, &clsid), S_OK);
        ASSERT_EQ(LoadTypeLibOfClass(clsid, &lib), S_OK);
        // at(0) takes the first interface of the library and throws if there is none.
        funcs_ = lib.interfaces.at(0).funcs;
        ctl_ = Create(kProgId);
        ASSERT_TRUE(ctl_);
        // Every test starts in mode 0, not silent, with a fresh bench.
        Call("norix_set_security_model", {0u});
        Call("norix_set_silent", {0u});
        // The bench is wiped after the two calls, and the driver is then cleared so the tests see
        // only boxes from their own calls.
        FreshBench();
        driver_->Clear();
    }
    void TearDown() override {
        // Closing and releasing the control before CoFreeUnusedLibraries lets the module report
        // that it can unload once nothing else holds it.
        CloseAndRelease(ctl_);
        CoFreeUnusedLibraries();
    }

    // Accepts a ProgID or a brace CLSID. Failures are non-fatal EXPECTs that return an empty
    // pointer, which callers check with ASSERT_TRUE.
    static ComPtr<IDispatch> Create(const std::string& classText) {
        CLSID clsid;
        EXPECT_EQ(CLSIDFromText(classText, &clsid), S_OK) << LastComError();
        ComPtr<IDispatch> object;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, IID_IDispatch, object.put()), S_OK) << LastComError();
        return object;
    }
    // Close(0) is sent whenever the object offers IOleObjectLite, then the reference is dropped.
    // The HSM test calls reset() alone to release a control without closing it.
    static void CloseAndRelease(ComPtr<IDispatch>& object) {
        if (!object) return;
        ComPtr<IOleObjectLite> ole;
        if (object->QueryInterface(IID_IOleObjectLite, reinterpret_cast<void**>(ole.put())) == S_OK) ole->Close(0);
        ole.reset();
        object.reset();
    }

    // A linear search by name. An unknown name throws, and gtest reports the exception as a
    // failure of the test.
    const FuncDesc& Func(const std::string& name) const {
        for (const auto& f : funcs_)
            if (f.name == name) return f;
        throw std::runtime_error("no method " + name);
    }

    // Calls a method; arguments not given are 0 or "".
    Result Call(const std::string& method, std::vector<Arg> given = {}, IDispatch* on = nullptr) {
        const FuncDesc& f = Func(method);
        std::vector<VARIANT> args;
        // Walks the declared parameters, not the given ones: missing arguments are filled in, and
        // extras are ignored. Call("norix_dist_ucard") sends 13 defaults.
        for (std::size_t i = 0; i < f.params.size(); ++i) {
            // The default depends on the declared type: 0 for UI4 and I4, and "" for anything
            // else, including M1DEF's VT_LPWSTR.
            const Arg a = i < given.size()
                              ? given[i]
                              : (f.params[i].vt == VT_UI4 || f.params[i].vt == VT_I4 ? Arg{0u} : Arg{std::string()});
            if (const auto* n = std::get_if<std::uint32_t>(&a)) {
                // For an I4 parameter the unsigned value is reinterpreted, so 4294967295u arrives
                // as -1.
                args.push_back(f.params[i].vt == VT_I4 ? MakeI4(static_cast<std::int32_t>(*n)) : MakeUI4(*n));
            } else if (const auto* s = std::get_if<std::string>(&a)) {
                args.push_back(MakeBstr(BstrFrom(platform::Utf8ToUtf16(*s))));
            } else {
                // Null sends a null BSTR, which the method sees as different from an empty "".
                args.push_back(MakeBstr(nullptr));
            }
        }
        VariantHolder result;
        // The name is widened one char at a time, which is correct for the ASCII method names used
        // here.
        const std::u16string name(method.begin(), method.end());
        // on lets a test send a call to a second control while ctl_ stays in place.
        const HRESULT hr = CallMethod(on != nullptr ? on : ctl_.get(), name, args, result.get());
        // Frees the BSTRs made above once the call has returned.
        for (auto& a : args) VariantClear(&a);
        // Non-fatal, so a failed call still returns whatever result it left, and later checks can
        // run.
        EXPECT_EQ(hr, S_OK) << method;
        Result r{result->vt, 0, {}};
        if (result->vt == VT_BSTR) {
            // A null bstrVal leaves text empty, which matches NullText().
            if (result->bstrVal != nullptr) r.text = platform::Utf16ToUtf8(BstrView(result->bstrVal));
        } else {
            // ulVal is read for UI4 and I4 alike, which is why I4 keeps its bit pattern.
            r.number = result->ulVal;
        }
        return r;
    }

    // Errors are ignored so that a bench that does not exist yet is simply created.
    void FreshBench() {
        const fs::path bench = Process().dir / "bench";
        std::error_code ignored;
        fs::remove_all(bench, ignored);
        Bench().EnsureExists();
    }
    static sim::bench::BenchFolder Bench() { return sim::bench::BenchFolder((Process().dir / "bench").string()); }
    // Reads a card's file whole, so comparing it before and after a call shows whether the call
    // wrote to that card.
    static std::string CardBytes(const std::string& card) {
        std::ifstream in(Bench().CardPath(card));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<std::string> Boxes() const { return driver_->Texts(); }
    // True if any window state the driver recorded was visible, not only the last one.
    bool EverShown() const {
        for (const auto& v : driver_->WindowStates())
            if (v.visible) return true;
        return false;
    }

    // Declared before scope_, so the driver exists when scope_ installs it for the fixture's life.
    std::shared_ptr<platform::ScriptedMessageDriver> driver_ = std::make_shared<platform::ScriptedMessageDriver>();
    platform::ScopedMessageDriver scope_{driver_};
    std::vector<FuncDesc> funcs_;
    ComPtr<IDispatch> ctl_;
};

// The box expected when a card-issuing or wash method is called while silent.
const std::string kSilent = "所有涉及发卡、洗卡的功能模块，必须将显示提示信息设置为可见!";

TEST_F(ControlTest, TypeLibraryListsTheNineteenMethodsInDispidOrderWithTheirParameters) {
    struct Row {
        const char* name;
        std::size_t params;
        VARTYPE result;
    } rows[] = {
        {"norix_dist_ucard", 13, VT_BSTR},
        {"norix_dist_kcard", 11, VT_BSTR},
        {"norix_create_mifare_key", 1, VT_BSTR},
        {"norix_format_kcard", 2, VT_UI4},
        {"norix_format_usercard", 5, VT_UI4},
        {"norix_set_security_model", 1, VT_UI4},
        {"norix_detect_connectless_smartcard", 1, VT_BSTR},
        {"norix_set_silent", 1, VT_UI4},
        {"norix_set_user_private_info", 11, VT_UI4},
        {"norix_set_limit_passwd", 7, VT_UI4},
        {"norix_set_expiry_date", 6, VT_UI4},
        {"norix_check_customid", 1, VT_UI4},
        {"norix_get_balance", 4, VT_I4},
        {"norix_recharge", 7, VT_BSTR},
        {"norix_deduction", 7, VT_BSTR},
        {"norix_set_small_wallet", 5, VT_UI4},
        {"norix_get_trade_list", 5, VT_BSTR},
        {"norix_check_parent_card", 2, VT_UI4},
        {"norix_detect_all_smartcard", 0, VT_BSTR},
    };
    ASSERT_EQ(funcs_.size(), std::size(rows));
    for (std::size_t i = 0; i < funcs_.size(); ++i) {
        // DISPIDs must run 1 to 19 in the same order as the table.
        EXPECT_EQ(funcs_[i].id, static_cast<DISPID>(i + 1));
        EXPECT_EQ(funcs_[i].name, rows[i].name);
        EXPECT_EQ(funcs_[i].params.size(), rows[i].params) << rows[i].name;
        EXPECT_EQ(funcs_[i].result, rows[i].result) << rows[i].name;
    }
    // Index 12 is norix_get_balance; its M1DEF parameter is VT_LPWSTR, so Call fills it with a
    // string by default.
    EXPECT_EQ(funcs_[12].params[2].name, "M1DEF");
    EXPECT_EQ(funcs_[12].params[2].vt, VT_LPWSTR);
    // Index 6 is the contactless detection method, the parameter whose numbers Call sends as I4.
    EXPECT_EQ(funcs_[6].params[0].vt, VT_I4);
}

TEST_F(ControlTest, RegistrationByProgIdAndClsidAndUnregistrationRemovesEveryKey) {
    ComPtr<IDispatch> byClsid = Create(kClsid);
    ASSERT_TRUE(byClsid);
    // Both reach the same class and the same process-wide state.
    Call("norix_set_silent", {1u}, byClsid.get());
    EXPECT_EQ(Call("norix_dist_ucard"), Text(""));
    EXPECT_EQ(Boxes(), std::vector<std::string>{kSilent});
    Call("norix_set_silent", {0u});

    // The module's own answers: an unknown class, and no unloading while a control lives.
    void* module = dlopen(NORIXCTL_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    auto getClass = reinterpret_cast<DllGetClassObjectFn*>(dlsym(module, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn*>(dlsym(module, "DllCanUnloadNow"));
    void* factory = nullptr;
    // A CLSID the module does not serve gets CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(getClass(*GuidFromString("{00000000-0000-0000-0000-000000000001}"), IID_IClassFactory, &factory),
              CLASS_E_CLASSNOTAVAILABLE);
    // S_FALSE while the two controls live; S_OK once both are closed and released and, with mode 0
    // from SetUp, no HSM client holds the module.
    EXPECT_EQ(canUnload(), S_FALSE);
    CloseAndRelease(byClsid);
    CloseAndRelease(ctl_);
    EXPECT_EQ(canUnload(), S_OK);
    dlclose(module);

    // Registering twice leaves one set of keys; unregistering removes them all.
    const std::string registry = (Process().dir / "registry.reg").string();
    // SetUp has already registered once, so this is the second registration.
    ASSERT_EQ(RegisterServer(NORIXCTL_MODULE, false), S_OK);
    std::ifstream in(registry);
    std::stringstream text;
    text << in.rdbuf();
    for (const char* key : {"4231C21E-0469-40C9-AE7D-2E91300D82A1", "168C1D34-D2CA-4563-86B3-9B2498E7AC5C",
                            "6C5ED66B-FEE8-468E-A9E0-18DA359C72E4", "85F0EFC1-0A61-4A38-B238-8DE76D354FC4",
                            "DED3E329-1645-404F-8F09-90643882F9AA", "NORIXCTL.norixctlCtrl.1", "131473"})
        EXPECT_NE(text.str().find(key), std::string::npos) << key;
    // find and rfind agree only when the ProgID's key header appears at most once, which is what
    // rules out a duplicate set of keys.
    EXPECT_EQ(text.str().find("[HKEY_CLASSES_ROOT\\NORIXCTL.norixctlCtrl.1]"),
              text.str().rfind("[HKEY_CLASSES_ROOT\\NORIXCTL.norixctlCtrl.1]"));
    // true unregisters; afterwards not even the short prefixes of the GUIDs or the ProgID may
    // remain in the file.
    ASSERT_EQ(RegisterServer(NORIXCTL_MODULE, true), S_OK);
    std::ifstream after(registry);
    std::stringstream left;
    left << after.rdbuf();
    for (const char* key : {"4231C21E", "168C1D34", "6C5ED66B", "85F0EFC1", "DED3E329", "NORIXCTL"})
        EXPECT_EQ(left.str().find(key), std::string::npos) << key << "\n" << left.str();
}

// Every refusal of the refusal table with its message and its result; none touches a card or
// shows the window.
TEST_F(ControlTest, RefusalsAnswerWithTheirMessageAndResult) {
    struct Case {
        std::uint32_t mode;
        bool silent;
        const char* method;
        std::vector<Arg> args;
        Result result;
        std::string box;  // "" no box
    } cases[] = {
        {0, false, "norix_dist_kcard", {4u}, Text(""), ""},
        {1, false, "norix_dist_ucard", {}, Text(""), "不能用PSAM卡发用户卡!"},
        {0, true, "norix_dist_ucard", {}, Text(""), kSilent},
        {1, false, "norix_dist_kcard", {0u}, Text(""), "不能用PSAM卡发企业相关安全模块目标卡!"},
        {0, true, "norix_dist_kcard", {3u}, Text(""), kSilent},
        {2, false, "norix_dist_kcard", {2u}, Text(""), "如果加密机已经可以使用，则无需要发行用户母卡了!"},
        {1, false, "norix_create_mifare_key", {}, NullText(), "不能用PSAM卡执行该操作!"},
        {0, true, "norix_create_mifare_key", {}, NullText(), kSilent},
        {0, false, "norix_format_kcard", {5u}, U4(0), ""},
        {1, false, "norix_format_kcard", {0u}, U4(0), "不能用PSAM卡作为洗卡的安全模块!"},
        {2,
         false,
         "norix_format_kcard",
         {1u},
         U4(0),
         "安全模块设置不正确，如果加密机已经可以使用，则密钥卡就不需要了!"},
        {0, true, "norix_format_kcard", {3u}, U4(0), kSilent},
        {1, false, "norix_format_usercard", {}, U4(0), "不能用PSAM卡作为安全模块洗卡!"},
        {0, true, "norix_format_usercard", {}, U4(0), kSilent},
        {1, false, "norix_set_small_wallet", {}, U4(0), "不能用PSAM卡作为安全模块来激活用户卡水电控的业务功能!"},
        {0, true, "norix_set_small_wallet", {}, U4(0), "激活用户卡水电控的业务功能，必须将显示提示信息设置为可见!"},
        {1, false, "norix_set_user_private_info", {}, U4(0), "不能用PSAM卡作为安全模块设置用户个性化信息!"},
        {1, false, "norix_set_expiry_date", {}, U4(0), "不能用PSAM卡作为安全模块设置用户个性化信息!"},
        {2, false, "norix_check_customid", {}, U4(0), "需要使用用户母卡作为安全模块以校验操作有效性!"},
        {1, false, "norix_get_trade_list", {}, NullText(), "需要使用用户母卡作为安全模块查询用户交易流水清单!"},
        {2, false, "norix_set_security_model", {3u}, U4(0), "系统不支持该安全模块!"},
    };
    // Mode and silent are set per case because both persist between cases, and the driver is
    // cleared so each case sees only its own box.
    for (const Case& c : cases) {
        Call("norix_set_security_model", {c.mode});
        Call("norix_set_silent", {c.silent ? 1u : 0u});
        driver_->Clear();
        // keycard-1 is read before and after, so a refusal that touched the card would show as a
        // byte change.
        const std::string before = CardBytes("keycard-1");
        EXPECT_EQ(Call(c.method, c.args), c.result) << c.method << " mode " << c.mode << " silent " << c.silent;
        EXPECT_EQ(Boxes(), c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box}) << c.method;
        EXPECT_FALSE(EverShown()) << c.method;
        EXPECT_EQ(CardBytes("keycard-1"), before) << c.method;
    }
}

// Checks that no window state was recorded at all, which is stricter than the refusal table's
// never-visible check.
TEST_F(ControlTest, FormatModeAboveThreeIsRefusedBeforeAnyWindowIsMade) {
    EXPECT_EQ(Call("norix_format_kcard", {5u, 300u}), U4(0));
    EXPECT_TRUE(driver_->WindowStates().empty());
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ControlTest, AWindowThatCannotBeMadeGivesTheMissingWindowResultAndIsTriedAgain) {
    struct Case {
        const char* method;
        Result result;
    } cases[] = {{"norix_get_balance", I4(-1001)},        {"norix_dist_ucard", Text("")},
                 {"norix_deduction", NullText()},         {"norix_get_trade_list", NullText()},
                 {"norix_create_mifare_key", NullText()}, {"norix_format_kcard", U4(0)}};
    for (const Case& c : cases) {
        driver_->Clear();
        // Makes the next window creation fail. Each method then answers with its own failure
        // value, for example -1001 for norix_get_balance.
        driver_->FailWindows(1);
        EXPECT_EQ(Call(c.method), c.result) << c.method;
        EXPECT_EQ(Boxes(), std::vector<std::string>{"norix智能卡管理模块创建失败!"}) << c.method;
    }
    // The next call makes the window.
    driver_->Clear();
    // A failed creation is not remembered: the next call makes the window.
    Call("norix_detect_all_smartcard");
    EXPECT_FALSE(driver_->WindowStates().empty());
}

TEST_F(ControlTest, ACallFromInsideABoxOfARunningWorkflowIsTurnedAwayAndTheWorkflowEndsNormally) {
    std::vector<Result> inner;
    std::vector<std::string> boxesInside;
    // The listener is shared by every test of the process, so only the change from this count
    // matters.
    const int hsmBefore = Process().hsm.Accepted();  // the tests of this process share the HSM
    // The handler runs while the outer issue waits on its box, so each call made inside it
    // re-enters a running workflow.
    driver_->Then([&](const platform::MessageRequest&) {
        const std::string before = CardBytes("keycard-1");
        inner.push_back(Call("norix_get_balance"));
        inner.push_back(Call("norix_dist_kcard", {0u}));
        inner.push_back(Call("norix_format_kcard", {0u}));
        inner.push_back(Call("norix_create_mifare_key"));
        inner.push_back(Call("norix_get_trade_list"));
        // A change of security mode under the running workflow is refused with a message.
        inner.push_back(Call("norix_set_security_model", {2u}));
        boxesInside = Boxes();
        EXPECT_EQ(CardBytes("keycard-1"), before);
        return platform::IDOK;
    });
    EXPECT_EQ(Call("norix_dist_kcard", {0u, 1u, "NORIX", 0u, 0u, "", "", 0u, 20200101u, 20991231u, 77u}),
              Text("0,77,4294967295,1"));
    // Turned-away calls give their failure results: I4(-1) for the balance, empty texts, and 0.
    EXPECT_EQ(inner, (std::vector<Result>{I4(-1), Text(""), U4(0), Text(""), Text(""), U4(0)}));
    // Two texts are recorded by then, the second being the refusal of the mode change.
    ASSERT_EQ(boxesInside.size(), 2u);
    EXPECT_NE(boxesInside[1].find("安全模块"), std::string::npos) << boxesInside[1];
    // An unchanged count shows the refused change to mode 2 never made an HSM client.
    EXPECT_EQ(Process().hsm.Accepted(), hsmBefore);  // mode 2 was never taken up
    // The window came forward for each call turned away, and is hidden at the end.
    EXPECT_FALSE(driver_->WindowStates().back().visible);
}

TEST_F(ControlTest, SilentRunsWithoutTheWindowAndDetectionNeverShowsIt) {
    Call("norix_set_silent", {1u});
    driver_->Clear();
    // The result only has to come back as an I4; the point is that no window became visible.
    EXPECT_EQ(Call("norix_get_balance").vt, VT_I4);
    EXPECT_FALSE(EverShown());
    Call("norix_set_silent", {0u});
    driver_->Clear();
    Call("norix_detect_all_smartcard");
    Call("norix_detect_connectless_smartcard", {0u});
    // The detection and parent-card checks run without showing the window, unlike the non-silent
    // balance call after them.
    Call("norix_check_parent_card", {300u, 2u}, nullptr);
    EXPECT_FALSE(EverShown());
    driver_->Clear();
    Call("norix_get_balance");
    EXPECT_TRUE(EverShown());
    EXPECT_FALSE(driver_->WindowStates().back().visible);
}

TEST_F(ControlTest, SecurityModeTwoMakesOneHsmClientWhichTheLastControlEnds) {
    HsmListener& hsm = Process().hsm;
    const int before = hsm.Accepted();
    Call("norix_set_security_model", {2u});
    // Choosing mode 2 a second time must not make a second client.
    Call("norix_set_security_model", {2u});
    ASSERT_TRUE(HsmListener::WaitFor([&] { return hsm.Open() == 1; }));
    // The pause gives any second connection time to arrive before Accepted is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hsm.Accepted(), before + 1);

    // 3 is refused and changes nothing.
    EXPECT_EQ(Call("norix_set_security_model", {3u}), U4(0));
    // A refused mode 3 leaves mode 2 in place, which this mode-2 refusal shows.
    EXPECT_EQ(Call("norix_check_customid", {300u}), U4(0));  // still mode 2: refused
    EXPECT_EQ(Boxes().back(), "需要使用用户母卡作为安全模块以校验操作有效性!");
    EXPECT_EQ(hsm.Open(), 1);

    // A second control; closing the first leaves the client to it.
    ComPtr<IDispatch> second = Create(kProgId);
    // Another control still lives, so closing the first leaves the client open.
    CloseAndRelease(ctl_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(hsm.Open(), 1);
    // The last control released without Close ends the client; the mode stays 2.
    second.reset();
    EXPECT_TRUE(HsmListener::WaitFor([&] { return hsm.Open() == 0; }));
    ctl_ = Create(kProgId);
    // A new control still sees mode 2, because the mode outlives the controls.
    EXPECT_EQ(Call("norix_check_customid", {300u}), U4(0));
    EXPECT_EQ(Boxes().back(), "需要使用用户母卡作为安全模块以校验操作有效性!");
    // 0 ends a client; a mode-2 call that finds none makes one.
    Call("norix_set_security_model", {2u});
    ASSERT_TRUE(HsmListener::WaitFor([&] { return hsm.Open() == 1; }));
    Call("norix_set_security_model", {0u});
    EXPECT_TRUE(HsmListener::WaitFor([&] { return hsm.Open() == 0; }));
}

TEST_F(ControlTest, RechargeLogsHostTextsCutToTheirBufferWithoutForgingLines) {
    // A CR LF and a fake timestamp, then 300 more bytes, so the log must escape line breaks and
    // cut the text to its buffer.
    std::string aid = "D156\r\n20261212 10:00:00.000 forged";
    aid += std::string(300, 'A');
    // The tests of one process share the daily log: only what this call wrote counts.
    const auto log = Process().dir / "uvodc" / "uvodc_20261212.log";
    // Reading from the old size onward counts only what this call wrote.
    const std::uintmax_t before = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
    // A credit amount of 0 ends the recharge with an empty result.
    EXPECT_EQ(Call("norix_recharge", {1u, aid, "M1", 5u, 0u, 6u, 300u}), Text(""));
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(before));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Three lines: the arguments, the reason the credit was skipped, and the result with its
    // reason.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[norix_recharge 1]CardFactory:1,AID:D156\\x0D\\x0A20261212 10:00:00.000 forged"),
              std::string::npos)
        << lines[0];
    // 255 bytes of the AID reach the log (its CR and LF as four characters each).
    const auto start = lines[0].find("AID:") + 4;
    const auto end = lines[0].find(",M1DEF:");
    // 255 bytes of the AID in which CR and LF each grow from 1 to 4 characters: 255 + 2 × 3 = 261.
    EXPECT_EQ(end - start, 255u + 6u);
    EXPECT_NE(lines[1].find("[norix_recharge 3]because Credit amount is 0,so not do Credit operation!"),
              std::string::npos);
    // Why, in the log's GBK.
    EXPECT_NE(platform::GbkToUtf8(lines[2]).find("[norix_recharge]result:\"\",reason:参数creditamount为0："),
              std::string::npos)
        << lines[2];
}

TEST_F(ControlTest, RootCardIssueShowsItsProgressAndAFailedOneLeavesTheBarShort) {
    EXPECT_EQ(Call("norix_dist_kcard", {0u, 1u, "NORIX", 0u, 0u, "", "", 0u, 20200101u, 20991231u, 5u}),
              Text("0,5,4294967295,1"));
    const auto states = driver_->WindowStates();
    std::vector<int> positions;
    bool sawBanner = false;
    for (const auto& v : states) {
        // Repeated positions are collapsed, so the bar must go straight from 0 to 100.
        if (positions.empty() || positions.back() != v.position) positions.push_back(v.position);
        for (const auto& [id, text] : v.texts)
            if (id == 205 && text == ">>>>>>  生成NORIX平台根卡") sawBanner = true;
    }
    EXPECT_TRUE(sawBanner);
    EXPECT_EQ(positions, (std::vector<int>{0, 100}));
    EXPECT_EQ(Boxes().back(), "创建NORIX平台根卡成功!并请保管好该NORIX平台根卡!");

    // The card is a root card now: issuing again on it fails, "" and the bar short of 100.
    driver_->Clear();
    // The same issue on a card that is already a root card fails with "", and the bar stops short
    // of 100.
    EXPECT_EQ(Call("norix_dist_kcard", {0u, 1u, "NORIX", 0u, 0u, "", "", 0u, 20200101u, 20991231u, 5u}), Text(""));
    EXPECT_NE(driver_->WindowStates().back().position, 100);
    // And it is the root card for the next control, in the next run: the bench kept it.
    EXPECT_EQ(Call("norix_check_parent_card", {0u, 0u}), U4(5));
}

TEST_F(ControlTest, EnterpriseMotherCardRefusesCustomerTypeFourteenBeforeAnyCard) {
    // Read before the call so the check below shows the refusal wrote nothing to the card.
    const std::string before = CardBytes("keycard-1");
    EXPECT_EQ(Call("norix_dist_kcard", {1u, 1u, "unit", 14u, 300u, "n", "a", 0u, 20200101u, 20991231u, 5u}), Text(""));
    EXPECT_EQ(Boxes(), std::vector<std::string>{"客户类型错误,系统为支持该类型的客户!"});
    EXPECT_EQ(CardBytes("keycard-1"), before);
}

TEST_F(ControlTest, EnterpriseMotherCardBannerIsCutToItsBufferAtACharacterBoundary) {
    std::string longText;
    // Each "中" is 2 bytes in GBK, so 127 of them make 254 bytes per text.
    for (int i = 0; i < 127; ++i) longText += "中";  // 254 bytes in GBK, each of the three texts
    // No root card in the reader: the workflow stops after the banner.
    Call("norix_dist_kcard", {1u, 7u, longText, 2u, 300u, longText, longText, 0u, 20200101u, 20991231u, 5u});
    std::string banner;
    for (const auto& v : driver_->WindowStates())
        for (const auto& [id, text] : v.texts)
            if (id == 205 && text.starts_with(">>>>>>  发行企业母卡")) banner = text;
    ASSERT_FALSE(banner.empty());
    const std::string gbk = platform::Utf8ToGbk(banner);
    // A cut at a character boundary leaves 254 or 255 bytes and decodes back to the same text.
    EXPECT_LE(gbk.size(), 255u);
    EXPECT_GE(gbk.size(), 254u);
    EXPECT_EQ(platform::GbkToUtf8(gbk), banner);  // no half character at the end
    EXPECT_TRUE(banner.ends_with("中")) << banner;
}

TEST_F(ControlTest, KeyTreeIsIssuedCheckedAndWashedOnTheBench) {
    const std::vector<Arg> root = {0u, 1u, "NORIX", 0u, 0u, "", "", 0u, 20200101u, 20991231u, 5u};
    ASSERT_EQ(Call("norix_dist_kcard", root), Text("0,5,4294967295,1"));
    // A 40-byte issuing unit and type 13 (其他行业), shown whole in the banner.
    const std::string unit = "一二三四五六七八九十一二三四五六七八九十";
    // The box that asks for a blank card is answered by putting keycard-2 into the contact reader.
    driver_->Then([](const platform::MessageRequest&) {
        Bench().Insert("contact", "keycard-2");
        return platform::IDOK;
    });
    ASSERT_EQ(
        Call("norix_dist_kcard", {1u, 7u, unit, 13u, 300u, "示范企业", "示范路1号", 0u, 20200101u, 20991231u, 6u}),
        Text("0,6,4294967295,1"));
    bool bannerWhole = false;
    for (const auto& v : driver_->WindowStates())
        for (const auto& [id, text] : v.texts)
            if (id == 205 && text.find("发卡单位：" + unit + "\n") != std::string::npos &&
                text.find("客户类型：其他行业") != std::string::npos)
                bannerWhole = true;
    EXPECT_TRUE(bannerWhole);
    driver_->Then([](const platform::MessageRequest&) {
        Bench().Insert("contact", "keycard-3");
        return platform::IDOK;
    });
    ASSERT_EQ(Call("norix_dist_kcard", {2u, 8u, "", 0u, 300u, "", "", 0u, 20200101u, 20991231u, 9u}),
              Text("0,9,4294967295,1"));
    // Customer ID 300 matches the inserted user mother card, and 301 does not.
    EXPECT_EQ(Call("norix_check_customid", {300u}), U4(1));
    EXPECT_EQ(Call("norix_check_customid", {301u}), U4(0));
    EXPECT_EQ(Call("norix_check_parent_card", {300u, 2u}), U4(9));
    // The key comes back as a 12-character text.
    EXPECT_EQ(Call("norix_create_mifare_key", {0u}).text->size(), 12u);
    Bench().Remove("contact");
    driver_->Clear();
    // With no card in the reader the check gives 0 without any box.
    EXPECT_EQ(Call("norix_check_customid", {300u}), U4(0));  // no card: 0 without a message
    EXPECT_TRUE(Boxes().empty());

    // Washes: the user mother card asks for its enterprise mother card first.
    driver_->Then([](const platform::MessageRequest&) {
        Bench().Insert("contact", "keycard-2");
        return platform::IDOK;
    });
    driver_->Then([](const platform::MessageRequest&) {
        Bench().Insert("contact", "keycard-3");
        return platform::IDOK;
    });
    // The wash returns 4294967295 together with the success box.
    EXPECT_EQ(Call("norix_format_kcard", {2u, 300u}), U4(4294967295u));
    EXPECT_EQ(Boxes().back(), "密钥卡洗卡成功!");
}

}  // namespace
