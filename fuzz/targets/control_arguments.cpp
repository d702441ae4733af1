// The control's 19 automation methods with any arguments: texts of any UTF-16 code units (lone
// surrogates, control characters, texts longer than their buffers, null texts) and any numbers, in
// security mode 0 or 1, silent or not. The control is created through its registration, as a host
// creates it; the card bench holds no card in any reader, so every call ends in its argument checks
// and conversions or at the first card step, and no card is touched. Boxes are answered at once and
// shown nowhere. Every call succeeds with a result of its declared type; the bench stays as it was;
// every line the control writes to its daily log is one line of its own (a text cannot forge one);
// and the recharge logs its arguments as the host gave them, the texts converted and cut as a
// plain reference cuts them.
#include "fuzz/fuzz_support.h"
#include "platform/com/bstr.h"
#include "platform/com/host.h"
#include "platform/com/registry.h"
#include "platform/com/typelib.h"
#include "platform/text/text.h"
#include "sim/bench/bench_folder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace com;

constexpr char kClsid[] = "{4231C21E-0469-40C9-AE7D-2E91300D82A1}";
constexpr DISPID kSetSecurityModel = 6, kDetectContactless = 7, kSetSilent = 8, kRecharge = 14;
constexpr char kLogTime[] = "20261212 10:00:00";

// Boxes, windows and the vendor choice answered at once; the choice as the input says.
class Answers : public platform::MessageDriver {
public:
    int Show(const platform::MessageRequest& request) override { return platform::DefaultAnswer(request.style); }
    int Choose(const platform::ChoiceRequest& request) override {
        return choice < request.options.size() ? static_cast<int>(choice) : platform::kChoiceCancelled;
    }
    std::size_t choice = 0;
};

struct Setup {
    fs::path dir;
    std::string readers;  // the bench's readers file as it must stay
    fs::path log;
    std::vector<FuncDesc> funcs;
    ComPtr<IDispatch> control;
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();

    Setup() {
        char folder[] = "/tmp/norix-fuzz-control-XXXXXX";
        if (::mkdtemp(folder) == nullptr) std::abort();
        dir = folder;
        ::setenv("NORIX_ANSI_CODEPAGE", "936", 1);
        ::setenv("NORIX_OEM_CODEPAGE", "936", 1);
        ::setenv("NORIX_PCSC_PROVIDER", "sim", 1);
        ::setenv("NORIX_SIM_BENCH", (dir / "bench").c_str(), 1);
        ::setenv("NORIX_LOG_ROOT", dir.c_str(), 1);
        ::setenv("NORIX_FIXED_TIME", "2026-12-12 10:00:00.000", 1);
        // Security mode 2 is never set: no HSM client is made. Should one be, it finds no server.
        ::setenv("NORIX_HSM_HOST", "127.0.0.1", 1);
        ::setenv("NORIX_HSM_PORT", "1", 1);
        platform::SetMessageDriver(answers);
        const sim::bench::BenchFolder bench((dir / "bench").string());
        bench.EnsureExists();
        for (const sim::bench::ReaderSlot& slot : bench.Readers())
            if (!slot.card.empty()) bench.Remove(slot.reader);
        readers = fuzz::ReadFile((dir / "bench" / "readers").string());
        log = dir / "uvodc" / "uvodc_20261212.log";

        // Loaded once for the whole run and never unloaded (its coverage counters with it).
        if (::dlopen(NORIXCTL_MODULE, RTLD_NOW | RTLD_NODELETE) == nullptr) std::abort();
        SetRegistryPath((dir / "registry.reg").string());
        CLSID clsid;
        TypeLibDesc lib;
        if (RegisterServer(NORIXCTL_MODULE, false) != S_OK || CLSIDFromText(kClsid, &clsid) != S_OK ||
            LoadTypeLibOfClass(clsid, &lib) != S_OK ||
            CoCreateInstance(clsid, nullptr, IID_IDispatch, control.put()) != S_OK)
            std::abort();
        funcs = lib.interfaces.at(0).funcs;
        if (funcs.size() != 19) std::abort();
    }
    ~Setup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    VARIANT Call(DISPID id, std::vector<VARIANT>& args) {
        VARIANT result;
        FUZZ_CHECK(CallMethod(control.get(), id, args, &result) == S_OK);
        return result;
    }
    void SetNumber(DISPID id, std::uint32_t value) {
        std::vector<VARIANT> args{MakeI4(static_cast<std::int32_t>(value))};
        if (id == kSetSecurityModel) args[0] = MakeUI4(value);
        VARIANT result = Call(id, args);
        VariantClear(&result);
    }
};

// A text argument as the recharge logs it: in GBK, cut to its buffer (terminator included) after
// the last whole character that fits, and at a zero byte; control characters as \xHH.
std::string Logged(BSTR text, std::size_t buffer) {
    if (text == nullptr) return {};
    const std::string gbk = platform::Utf16ToGbk(BstrView(text));
    std::size_t end = 0;
    while (end < gbk.size()) {
        const auto lead = static_cast<unsigned char>(gbk[end]);
        const std::size_t n = lead >= 0x81 && lead <= 0xFE ? 2 : 1;
        if (end + n > buffer - 1) break;
        end += n;
    }
    std::string out;
    for (const char c : gbk.substr(0, std::min(end, gbk.find('\0')))) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// Reads the input from the front.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t Number() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
        return v;
    }
    // A length byte (FFh: a null text), then that many UTF-16 code units.
    BSTR Text() {
        const std::uint8_t length = Byte();
        if (length == 0xFF) return nullptr;
        std::u16string text;
        for (std::uint8_t i = 0; i < length && at_ < size_; ++i) {
            const std::uint8_t high = Byte();
            text.push_back(static_cast<char16_t>(high << 8 | Byte()));
        }
        return SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
    }

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    Input in(data, size);
    const FuncDesc& func = setup.funcs[in.Byte() % setup.funcs.size()];
    const std::uint8_t flags = in.Byte();
    setup.SetNumber(kSetSecurityModel, flags & 1);
    setup.SetNumber(kSetSilent, flags >> 1 & 1);
    setup.answers->choice = in.Byte();

    std::vector<VARIANT> args;
    for (const ParamDesc& p : func.params) {
        if (p.vt == VT_UI4 || p.vt == VT_I4) {
            std::uint32_t n = in.Number();
            // Mode 2 would start the HSM client; a detection would wait its block time for a card.
            if (func.id == kSetSecurityModel && n == 2) n = 3;
            if (func.id == kDetectContactless && static_cast<std::int32_t>(n) > 0) n = 0;
            args.push_back(p.vt == VT_I4 ? MakeI4(static_cast<std::int32_t>(n)) : MakeUI4(n));
        } else {
            args.push_back(MakeBstr(in.Text()));
        }
    }
    VARIANT result = setup.Call(func.id, args);
    FUZZ_CHECK(result.vt == func.result);
    std::string recharge;  // the first log line the recharge must write
    if (func.id == kRecharge) {
        if (static_cast<std::int32_t>(args[4].ulVal) <= 0)
            FUZZ_CHECK(result.bstrVal != nullptr && SysStringLen(result.bstrVal) == 0);
        recharge = std::string(kLogTime) + ".000 [norix_recharge 1]CardFactory:" + std::to_string(args[0].lVal) +
                   ",AID:" + Logged(args[1].bstrVal, 256) + ",M1DEF:" + Logged(args[2].bstrVal, 32) +
                   ",card_serial_num:" + std::to_string(args[3].lVal) + ",creditamount:" +
                   std::to_string(args[4].lVal) + ",OperationID:" + std::to_string(args[5].lVal) +
                   ",EnterpriseID:" + std::to_string(args[6].lVal) + "\r\n";
    }
    VariantClear(&result);
    for (VARIANT& a : args) VariantClear(&a);

    FUZZ_CHECK(fuzz::ReadFile((setup.dir / "bench" / "readers").string()) == setup.readers);
    // Every line of the daily log is one the control began; then the log starts afresh.
    const std::string log = fuzz::ReadFile(setup.log.string());
    if (!recharge.empty()) FUZZ_CHECK(log.starts_with(recharge));
    for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
        FUZZ_CHECK(log.compare(at, sizeof kLogTime - 1, kLogTime) == 0);
        if (log.find('\n', at) == std::string::npos) break;
    }
    if (!log.empty() && ::truncate(setup.log.c_str(), 0) != 0) std::abort();
    return 0;
}
