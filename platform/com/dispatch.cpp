/*
 * Implements IDispatch name lookup and invocation over an InterfaceDesc table. DispGetIDsOfNames
 * matches names with ASCII case folding. DispInvoke checks the call, copies each argument from
 * COM's reversed rgvarg into declared order while coercing it with VariantChangeType, and passes
 * them to the MethodCall. It then coerces the result to the declared type and delivers it. The
 * converted arguments are cleared on every path after the call.
 */
#include "platform/com/dispatch.h"

#include <vector>

namespace com {
namespace {

// Only A to Z are folded, by adding 32 to reach a to z; every other code unit is compared as it
// is.
char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Method names are ASCII; a name holding anything else matches nothing.
bool SameName(const std::string& declared, const char16_t* asked) {
    std::size_t i = 0;
    for (; i < declared.size(); ++i) {
        // Declared "Open" matches u"OPEN" but not u"Opens", which fails the final check because
        // asked[4] is not the terminator.
        if (asked[i] == 0 || FoldAscii(asked[i]) != FoldAscii(static_cast<unsigned char>(declared[i]))) return false;
    }
    return asked[i] == 0;
}

// Parameters and results declared VT_LPWSTR are coerced to VT_BSTR, the type passed across the
// call.
VARTYPE PassedAs(VARTYPE declared) { return declared == VT_LPWSTR ? VARTYPE(VT_BSTR) : declared; }

}  // namespace

HRESULT DispGetIDsOfNames(const InterfaceDesc& iface, const char16_t* const* names, unsigned count, DISPID* ids) {
    // A zero count succeeds before the pointers are checked.
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    // The first name is the member; further names would be its named parameters.
    const FuncDesc* found = nullptr;
    if (names[0] != nullptr) {
        for (const auto& f : iface.funcs) {
            if (SameName(f.name, names[0])) {
                found = &f;
                break;
            }
        }
    }
    // ids[0] is always written, and the remaining names are filled in even when the member is
    // unknown.
    ids[0] = found != nullptr ? found->id : DISPID_UNKNOWN;
    if (found == nullptr) hr = DISP_E_UNKNOWNNAME;
    for (unsigned n = 1; n < count; ++n) {
        ids[n] = DISPID_UNKNOWN;
        if (found != nullptr && names[n] != nullptr) {
            for (std::size_t p = 0; p < found->params.size(); ++p) {
                // Parameter DISPIDs are zero-based positions in the declaration; the loop does not
                // stop at a match, so a later duplicate name wins.
                if (SameName(found->params[p].name, names[n])) ids[n] = static_cast<DISPID>(p);
            }
        }
        // One unknown name makes the whole result DISP_E_UNKNOWNNAME, but every entry of ids is
        // still set.
        if (ids[n] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispInvoke(const InterfaceDesc& iface, DISPID id, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   unsigned* argError, const MethodCall& call) {
    const FuncDesc* func = iface.Find(id);
    // Property gets and puts, which lack DISPATCH_METHOD, are reported as not found.
    if (func == nullptr || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr) return E_INVALIDARG;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    // The count must match exactly; no parameter is optional.
    if (params->cArgs != func->params.size()) return DISP_E_BADPARAMCOUNT;
    if (params->cArgs > 0 && params->rgvarg == nullptr) return E_INVALIDARG;

    // rgvarg holds the arguments last first.
    const std::size_t count = func->params.size();
    std::vector<VARIANT> args(count);
    auto clearArgs = [&] {
        for (auto& a : args) VariantClear(&a);
    };
    for (std::size_t i = 0; i < count; ++i) {
        // With 3 parameters, declared parameter 0 reads rgvarg[2] and parameter 2 reads rgvarg[0];
        // argError reports the rgvarg index.
        const std::size_t slot = count - 1 - i;
        // Converting into a fresh VARIANT leaves the caller's argument unchanged.
        HRESULT hr = VariantChangeType(&args[i], &params->rgvarg[slot], 0, PassedAs(func->params[i].vt));
        if (Failed(hr)) {
            if (argError != nullptr) *argError = static_cast<unsigned>(slot);
            clearArgs();
            return hr;
        }
    }
    VARIANT out;
    HRESULT hr = call(*func, args, &out);
    // The arguments are cleared as soon as the method returns, so the method must copy anything it
    // keeps.
    clearArgs();
    // The caller gets the declared result type whatever the method set.
    if (Succeeded(hr) && func->result != VT_VOID && out.vt != PassedAs(func->result)) {
        // The conversion happens in place; a failure falls through to the clearing below.
        hr = VariantChangeType(&out, &out, 0, PassedAs(func->result));
    }
    if (Failed(hr)) {
        VariantClear(&out);
        return hr;
    }
    if (result != nullptr) {
        // The caller's previous result is cleared before the new one is copied over it, and
        // ownership passes to the caller.
        VariantClear(result);
        *result = out;
    } else {
        VariantClear(&out);
    }
    return hr;
}

}  // namespace com
