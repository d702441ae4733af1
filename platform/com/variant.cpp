/*
 * Implements the VARIANT operations for I4, UI4 and BSTR. VariantChangeType picks a branch by
 * target: numeric targets go through AsNumber, which reads BSTR text with ParseDecimal, and a text
 * target formats numbers with DecimalBstr. VariantCopy and VariantChangeType build the new value
 * in a local and clear dest only at the end, so a failure leaves dest as it was and dest may be
 * the source itself.
 */
#include "platform/com/variant.h"

#include <cstdint>
#include <limits>
#include <string>

namespace com {
namespace {

// Reads optional blanks, an optional sign and decimal digits, optional blanks.
HRESULT ParseDecimal(std::u16string_view text, bool* negative, std::uint64_t* magnitude) {
    std::size_t i = 0;
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (i < text.size() && blank(text[i])) ++i;
    *negative = false;
    // Only space and tab count as blanks, and a sign must stand right before the digits.
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        *negative = text[i] == u'-';
        ++i;
    }
    std::size_t digits = 0;
    std::uint64_t value = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        // Beyond 32 bits the exact value no longer matters: the text is out of range.
        if (!overflow) value = value * 10 + static_cast<std::uint64_t>(text[i] - u'0');
        // Accumulation stops at the first overflow, so the value stays far below 2^64 however many
        // digits follow: "99999999999999999999999" halts at 9999999999.
        if (value > std::numeric_limits<std::uint32_t>::max()) overflow = true;
        ++i;
        ++digits;
    }
    while (i < text.size() && blank(text[i])) ++i;
    // Text without digits, such as "" or "-", or with anything after the trailing blanks, such as
    // "12a", is a mismatch even when its digits also overflow.
    if (digits == 0 || i != text.size()) return DISP_E_TYPEMISMATCH;
    *magnitude = value;
    return overflow ? DISP_E_OVERFLOW : S_OK;
}

// The source as a signed 64-bit number, for the numeric targets.
HRESULT AsNumber(const VARIANT& src, std::int64_t* out) {
    switch (src.vt) {
    // An empty variant reads as 0.
    case VT_EMPTY: *out = 0; return S_OK;
    case VT_I4: *out = src.lVal; return S_OK;
    case VT_UI4: *out = src.ulVal; return S_OK;
    case VT_BSTR: {
        bool negative;
        std::uint64_t magnitude;
        HRESULT hr = ParseDecimal(BstrView(src.bstrVal), &negative, &magnitude);
        // After success the magnitude is at most 4294967295, so negating it fits in 64 bits.
        if (Failed(hr)) return hr;
        *out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
        return S_OK;
    }
    case VT_NULL:
    case VT_ERROR: return DISP_E_TYPEMISMATCH;
    default: return DISP_E_BADVARTYPE;
    }
}

BSTR DecimalBstr(std::int64_t value) {
    std::string digits = std::to_string(value);
    return BstrFrom(std::u16string(digits.begin(), digits.end()));
}

}  // namespace

void VariantInit(VARIANT* v) {
    v->vt = VT_EMPTY;
    v->lVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_POINTER;
    // Only a BSTR is owned; any other type is just reset.
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_POINTER;
    if (dest == src) return S_OK;
    // The duplicate is made before dest is cleared, so a failed allocation leaves dest untouched,
    // and a null BSTR is copied as null.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
        copy.bstrVal = BstrFrom(BstrView(src->bstrVal));
        if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    }
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, std::uint16_t /*flags*/, VARTYPE vt) {
    if (dest == nullptr || src == nullptr) return E_POINTER;
    if (src->vt == vt) return VariantCopy(dest, src);
    // With dest equal to src, src is read completely before VariantClear frees its text.
    VARIANT result;
    result.vt = vt;
    switch (vt) {
    case VT_I4:
    case VT_UI4: {
        std::int64_t n;
        HRESULT hr = AsNumber(*src, &n);
        if (Failed(hr)) return hr;
        if (vt == VT_I4) {
            // The check runs on 64 bits: UI4 0x80000000 is 2147483648, above the I4 maximum.
            if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
                return DISP_E_OVERFLOW;
            result.lVal = static_cast<std::int32_t>(n);
        } else {
            if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return DISP_E_OVERFLOW;
            result.ulVal = static_cast<std::uint32_t>(n);
        }
        break;
    }
    case VT_BSTR:
        switch (src->vt) {
        case VT_EMPTY: result.bstrVal = BstrFrom(u""); break;
        case VT_I4: result.bstrVal = DecimalBstr(src->lVal); break;
        case VT_UI4: result.bstrVal = DecimalBstr(src->ulVal); break;
        case VT_NULL:
        case VT_ERROR: return DISP_E_TYPEMISMATCH;
        default: return DISP_E_BADVARTYPE;
        }
        if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
        break;
    // These targets are refused from any other type; the same type was already copied.
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR: return DISP_E_TYPEMISMATCH;
    default: return DISP_E_BADVARTYPE;
    }
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

VARIANT MakeI4(std::int32_t value) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT MakeUI4(std::uint32_t value) {
    VARIANT v;
    v.vt = VT_UI4;
    v.ulVal = value;
    return v;
}

VARIANT MakeBstr(BSTR value) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = value;
    return v;
}

}  // namespace com
