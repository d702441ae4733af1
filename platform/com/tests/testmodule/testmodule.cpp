// A small in-process server for the COM layer's tests: the control "NorixTest.Echo.1" with methods
// over UI4, I4 and BSTR, and a second class without a ProgID (like a property page).
#include "platform/com/bstr_text.h"
#include "platform/com/control.h"
#include "platform/com/module.h"
#include "platform/msgbox/msgbox.h"

#include <string>

namespace {

using namespace com;

constexpr CLSID kControlClsid = {0x842A1C30, 0x5BF7, 0x4DFD, {0xA0, 0x40, 0xEF, 0xF3, 0x94, 0xBA, 0x2F, 0x17}};
constexpr CLSID kPageClsid = {0x2B9CF1BE, 0x78D1, 0x4557, {0xA5, 0x55, 0x42, 0xCD, 0x36, 0x4C, 0xD3, 0x02}};
constexpr GUID kLibid = {0x26170586, 0x6DAA, 0x4E78, {0x9E, 0x7F, 0x82, 0xB3, 0xEF, 0x1E, 0x7E, 0x50}};
constexpr IID kDispIid = {0x0859452A, 0x92FD, 0x41BC, {0x9A, 0x52, 0x71, 0xA9, 0xA1, 0xAE, 0x6A, 0x83}};
constexpr IID kEventsIid = {0x0859452B, 0x92FD, 0x41BC, {0x9A, 0x52, 0x71, 0xA9, 0xA1, 0xAE, 0x6A, 0x83}};
constexpr char kProgId[] = "NorixTest.Echo.1";
// The same value goes to TestControl's base and into the control's registration.
constexpr std::uint32_t kMiscStatus = 0x20191;

// DISPIDs run from 1 in this order; kTypeLib declares each method under the same id, and
// InvokeMethod switches on it.
enum Method : DISPID { kAdd = 1, kNegate, kEcho, kDescribe, kLifecycle, kAsk, kAnsiCut, kAnsiHex };

// interfaces[0] is the control's dispatch interface and interfaces[1] an event interface without
// methods, which TestPage reuses; the only coclass is the control, flagged as one by its last
// field.
const TypeLibDesc kTypeLib = {
    "NorixTestLib",
    kLibid,
    1,
    0,
    0x0409,
    LIBFLAG_FCONTROL,
    {
        {"_DNorixTest",
         kDispIid,
         {
             {kAdd, "add", VT_UI4, {{"a", VT_UI4}, {"b", VT_UI4}}},
             {kNegate, "negate", VT_I4, {{"value", VT_I4}}},
             {kEcho, "echo", VT_BSTR, {{"text", VT_BSTR}}},
             {kDescribe, "describe", VT_BSTR, {{"text", VT_LPWSTR}}},
             {kLifecycle, "lifecycle", VT_BSTR, {}},
             {kAsk, "ask", VT_I4, {{"question", VT_BSTR}}},
             {kAnsiCut, "ansi_cut", VT_BSTR, {{"text", VT_LPWSTR}, {"size", VT_UI4}}},
             {kAnsiHex, "ansi_hex", VT_BSTR, {{"text", VT_BSTR}, {"size", VT_UI4}}},
         }},
        {"_DNorixTestEvents", kEventsIid, {}},
    },
    {{"NorixTest", kControlClsid, "_DNorixTest", "_DNorixTestEvents", true}},
};

// Built over kTypeLib; its Objects() count is what lifecycle reports.
ModuleState g_module(&kTypeLib);
int g_closed = 0;  // controls closed by their host, for the lifecycle tests

// Widens each byte to one UTF-16 unit, correct only for the ASCII texts built here.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Units below 0x80 are kept and any other becomes '?'.
std::string Utf8OfAscii(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

class TestControl : public ControlBase {
public:
    explicit TestControl(ModuleState& module)
        : ControlBase(module, kControlClsid, kTypeLib.interfaces[0], kMiscStatus) {}

protected:
    // Each case reads args by the parameter's position in kTypeLib, through the union member of
    // its declared type.
    HRESULT InvokeMethod(const FuncDesc& func, std::span<VARIANT> args, VARIANT* result) override {
        switch (func.id) {
        // Unsigned addition wraps: 4294967295 plus 1 gives 0.
        case kAdd: *result = MakeUI4(args[0].ulVal + args[1].ulVal); return S_OK;
        // Negating in unsigned arithmetic avoids signed overflow: 5 becomes 0xFFFFFFFB, read as
        // -5, and -2147483648 comes back unchanged.
        case kNegate:
            *result = MakeI4(static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(args[0].lVal)));
            return S_OK;
        // A null argument gives a null result; other text is copied into a new BSTR owned by the
        // result.
        case kEcho:
            *result = MakeBstr(args[0].bstrVal == nullptr ? nullptr : BstrFrom(BstrView(args[0].bstrVal)));
            return S_OK;
        // A null pointer gives "null", a zero-length BSTR "empty", and "abc" gives "text:3", its
        // length in UTF-16 units.
        case kDescribe: {
            BSTR text = args[0].bstrVal;
            std::string what = text == nullptr           ? "null"
                               : SysStringLen(text) == 0 ? "empty"
                                                         : "text:" + std::to_string(SysStringLen(text));
            *result = MakeBstr(BstrFrom(Ascii(what)));
            return S_OK;
        }
        // For example "objects=1,closed=0" while one object lives and none has been closed.
        case kLifecycle: {
            std::string what = "objects=" + std::to_string(g_module.Objects()) + ",closed=" + std::to_string(g_closed);
            *result = MakeBstr(BstrFrom(Ascii(what)));
            return S_OK;
        }
        // The box's answer to the OK/Cancel question becomes the I4 result.
        case kAsk:
            *result = MakeI4(platform::ShowMessageBox(Utf8OfAscii(BstrView(args[0].bstrVal)), "NorixTest",
                                                      platform::MB_OKCANCEL | platform::MB_ICONQUESTION));
            return S_OK;
        case kAnsiCut:
            // Through the boundary and back, as a control does with a text argument and its result.
            *result = MakeBstr(AnsiToBstr(BstrToAnsi(args[0].bstrVal, args[1].ulVal)));
            return S_OK;
        case kAnsiHex: {
            std::string hex;
            // Each byte becomes two uppercase hex digits, high half first: byte 0x4A yields "4A".
            for (unsigned char c : BstrToAnsi(args[0].bstrVal, args[1].ulVal)) {
                static const char kDigits[] = "0123456789ABCDEF";
                hex += kDigits[c >> 4];
                hex += kDigits[c & 15];
            }
            *result = MakeBstr(BstrFrom(Ascii(hex)));
            return S_OK;
        }
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    // Counted so lifecycle can show that the host closed the control.
    void OnClose() override { ++g_closed; }
};

// No ProgID and no coclass in kTypeLib; misc status 0, and every method call answers
// DISP_E_MEMBERNOTFOUND.
class TestPage : public ControlBase {
public:
    explicit TestPage(ModuleState& module) : ControlBase(module, kPageClsid, kTypeLib.interfaces[1], 0) {}

protected:
    HRESULT InvokeMethod(const FuncDesc&, std::span<VARIANT>, VARIANT*) override { return DISP_E_MEMBERNOTFOUND; }
};

ClassFactory g_controlFactory(g_module, kControlClsid, &ControlBase::Create<TestControl>);
ClassFactory g_pageFactory(g_module, kPageClsid, &ControlBase::Create<TestPage>);

// The control is registered with ProgID, type name, misc status and LIBID; the page only as a
// plain class under its CLSID.
void RegisterClasses(RegistryData& registry, const std::string& modulePath) {
    ControlClassInfo info;
    info.clsid = kControlClsid;
    info.progId = kProgId;
    info.typeName = "NorixTest Control";
    info.miscStatus = kMiscStatus;
    info.libid = kLibid;
    RegisterControlClass(registry, info, modulePath);
    RegisterPlainClass(registry, kPageClsid, "NorixTest Property Page", modulePath);
}

// The page has no ProgID, so an empty one is passed; the module path goes unused.
void UnregisterClasses(RegistryData& registry, const std::string&) {
    UnregisterClass(registry, kControlClsid, kProgId);
    UnregisterClass(registry, kPageClsid, {});
}

}  // namespace

NORIX_COM_MODULE_EXPORTS(g_module, &RegisterClasses, &UnregisterClasses)
