// VARIANT: a tagged value as automation passes it, for the types the system's interfaces use
// (I4, UI4, BSTR), and DISPPARAMS, the arguments of one IDispatch::Invoke.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/hresult.h"

#include <cstdint>

namespace com {

using VARTYPE = std::uint16_t;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_UI4 = 19,
    VT_VOID = 24,     // type descriptions only: a method without a result
    VT_HRESULT = 25,  // type descriptions only
    VT_LPWSTR = 31,   // type descriptions only: a text parameter declared as a plain wide pointer
};

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    union {
        std::int32_t lVal;
        std::uint32_t ulVal;
        BSTR bstrVal;
        HRESULT scode;
    };
    VARIANT() : lVal(0) {}
};

// Sets the variant empty without freeing anything.
void VariantInit(VARIANT* v);
// Frees what the variant owns (a BSTR) and sets it empty.
HRESULT VariantClear(VARIANT* v);
// Makes `dest` an independent copy of `src` (a BSTR is duplicated). `dest` is cleared first.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Converts `src` to type `vt` into `dest` (which may be `src` itself); `dest` is cleared first.
// I4 and UI4 convert into each other when the value fits (else DISP_E_OVERFLOW); a BSTR holding a
// decimal number converts to either (else DISP_E_TYPEMISMATCH, or DISP_E_OVERFLOW when out of range);
// numbers convert to their decimal text; an empty variant becomes 0 or "". On failure `dest` is
// left as it was. `flags` is accepted for the shape of the call and ignored.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, std::uint16_t flags, VARTYPE vt);

// Constructors for callers.
VARIANT MakeI4(std::int32_t value);
VARIANT MakeUI4(std::uint32_t value);
// Takes ownership of the BSTR (which may be null).
VARIANT MakeBstr(BSTR value);

// Owns one VARIANT and clears it.
class VariantHolder {
public:
    VariantHolder() = default;
    explicit VariantHolder(VARIANT v) : v_(v) {}
    ~VariantHolder() { VariantClear(&v_); }
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;
    VARIANT* get() { return &v_; }
    const VARIANT& operator*() const { return v_; }
    const VARIANT* operator->() const { return &v_; }

private:
    VARIANT v_;
};

using DISPID = std::int32_t;
constexpr DISPID DISPID_UNKNOWN = -1;

// The arguments of one Invoke. As in COM, rgvarg holds the positional arguments in reverse
// order: the last argument of the call is rgvarg[0].
struct DISPPARAMS {
    VARIANT* rgvarg = nullptr;
    DISPID* rgdispidNamedArgs = nullptr;
    std::uint32_t cArgs = 0;
    std::uint32_t cNamedArgs = 0;
};

// Exception details a method may report with DISP_E_EXCEPTION (unused by the system's methods).
struct EXCEPINFO {
    std::uint16_t wCode = 0;
    BSTR bstrSource = nullptr;
    BSTR bstrDescription = nullptr;
    HRESULT scode = S_OK;
};

}  // namespace com
