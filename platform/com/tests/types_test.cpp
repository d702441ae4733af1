// GUID text form, BSTR, VARIANT coercion, HRESULT names and the dispatch helper.
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace com;

// Parsing accepts lowercase hex and fills Data1, Data2, Data3 and the Data4 bytes; printing gives
// uppercase, and parsing the printed text yields an equal GUID.
TEST(Guid, TextFormRoundTripsAndIsUpperCase) {
    auto g = GuidFromString("{842a1c30-5bf7-4dfd-a040-eff394ba2f17}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Data1, 0x842A1C30u);
    EXPECT_EQ(g->Data2, 0x5BF7);
    EXPECT_EQ(g->Data3, 0x4DFD);
    EXPECT_EQ(g->Data4[0], 0xA0);
    EXPECT_EQ(g->Data4[7], 0x17);
    EXPECT_EQ(GuidToString(*g), "{842A1C30-5BF7-4DFD-A040-EFF394BA2F17}");
    EXPECT_EQ(GuidFromString(GuidToString(*g)), g);
}

TEST(Guid, RejectsMalformedTexts) {
    // Each text breaks one rule: empty, no braces, one digit short, one digit too many, a hyphen
    // moved, a non-hex G, round brackets, a trailing blank.
    for (const char* bad : {"", "842A1C30-5BF7-4DFD-A040-EFF394BA2F17", "{842A1C30-5BF7-4DFD-A040-EFF394BA2F1}",
                            "{842A1C30-5BF7-4DFD-A040-EFF394BA2F170}", "{842A1C30-5BF74DFD-A040-EFF394BA2F17-}",
                            "{842A1C3G-5BF7-4DFD-A040-EFF394BA2F17}", "(842A1C30-5BF7-4DFD-A040-EFF394BA2F17)",
                            "{842A1C30-5BF7-4DFD-A040-EFF394BA2F17} "}) {
        EXPECT_FALSE(GuidFromString(bad)) << bad;
    }
}

// A null source gives a null BSTR whose length reads as 0, while empty text gives a real
// allocation holding just a terminator.
TEST(Bstr, NullAndEmptyAreDistinct) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);  // allowed

    BstrPtr empty(SysAllocString(u""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty.get()), 0u);
    EXPECT_EQ(empty.get()[0], u'\0');

    // Even an empty view yields a non-null BSTR.
    BstrPtr fromView(BstrFrom(std::u16string_view()));
    ASSERT_NE(fromView, nullptr);
    EXPECT_EQ(SysStringLen(fromView.get()), 0u);
}

TEST(Bstr, LengthPrefixHoldsBytesAndTextMayHoldNul) {
    const char16_t text[] = u"ab\0cd";
    BstrPtr b(SysAllocStringLen(text, 5));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b.get()), 5u);
    std::uint32_t prefix;
    // The four bytes before the text hold its size in bytes: 5 units times 2 gives 10, the
    // embedded NUL included, with a terminator after it.
    std::memcpy(&prefix, reinterpret_cast<const char*>(b.get()) - 4, 4);
    EXPECT_EQ(prefix, 10u);
    EXPECT_EQ(b.get()[5], u'\0');
    EXPECT_EQ(BstrView(b.get()), std::u16string_view(text, 5));

    // Length counts UTF-16 units: three characters give 3.
    BstrPtr chinese(SysAllocString(u"卡管理"));
    EXPECT_EQ(SysStringLen(chinese.get()), 3u);

    // With a null source the requested length is still allocated, as zero units.
    BstrPtr zeroed(SysAllocStringLen(nullptr, 3));
    EXPECT_EQ(BstrView(zeroed.get()), std::u16string_view(u"\0\0\0", 3));
}

namespace {

// The variant owns the new BSTR.
VARIANT Text(const char16_t* s) { return MakeBstr(SysAllocString(s)); }

// Copies the text out, so it outlives the variant.
std::u16string Str(const VARIANT& v) { return std::u16string(BstrView(v.bstrVal)); }

}  // namespace

TEST(Variant, CoercionToNumbers) {
    struct Case {
        VARIANT (*make)();
        VARTYPE to;
        HRESULT hr;
        std::int64_t value;
    };
    // clang-format off
    const Case cases[] = {
        {[] { return MakeI4(-5); }, VT_I4, S_OK, -5},
        {[] { return MakeI4(7); }, VT_UI4, S_OK, 7},
        {[] { return MakeI4(-1); }, VT_UI4, DISP_E_OVERFLOW, 0},
        {[] { return MakeUI4(0x7FFFFFFF); }, VT_I4, S_OK, 0x7FFFFFFF},
        {[] { return MakeUI4(0x80000000u); }, VT_I4, DISP_E_OVERFLOW, 0},
        {[] { return Text(u"4294967295"); }, VT_UI4, S_OK, 4294967295},
        {[] { return Text(u"4294967296"); }, VT_UI4, DISP_E_OVERFLOW, 0},
        {[] { return Text(u"99999999999999999999999"); }, VT_UI4, DISP_E_OVERFLOW, 0},
        {[] { return Text(u" -2147483648 "); }, VT_I4, S_OK, -2147483648LL},
        {[] { return Text(u"-2147483649"); }, VT_I4, DISP_E_OVERFLOW, 0},
        {[] { return Text(u"+12"); }, VT_I4, S_OK, 12},
        {[] { return Text(u"12a"); }, VT_I4, DISP_E_TYPEMISMATCH, 0},
        {[] { return Text(u""); }, VT_UI4, DISP_E_TYPEMISMATCH, 0},
        {[] { return Text(u"-"); }, VT_I4, DISP_E_TYPEMISMATCH, 0},
        {[] { return MakeBstr(nullptr); }, VT_I4, DISP_E_TYPEMISMATCH, 0},
        {[] { return VARIANT(); }, VT_UI4, S_OK, 0},
        {[] { VARIANT v; v.vt = VT_NULL; return v; }, VT_I4, DISP_E_TYPEMISMATCH, 0},
        {[] { VARIANT v; v.vt = VT_ERROR; v.scode = DISP_E_PARAMNOTFOUND; return v; }, VT_UI4, DISP_E_TYPEMISMATCH, 0},
        {[] { VARIANT v; v.vt = 77; return v; }, VT_I4, DISP_E_BADVARTYPE, 0},
    };
    // clang-format on
    int n = 0;
    // Edges: -1 and 0x80000000 overflow across signedness, 4294967296 is one past the UI4 maximum,
    // blanks around a number pass but trailing letters fail, a null BSTR is a mismatch, an empty
    // variant gives 0, and type 77 is unknown.
    for (const auto& c : cases) {
        VariantHolder src(c.make());
        // Starting every case from I4 12345 lets a failing case prove dest kept its type and
        // value.
        VARIANT dest = MakeI4(12345);
        HRESULT hr = VariantChangeType(&dest, src.get(), 0, c.to);
        EXPECT_EQ(hr, c.hr) << "case " << n;
        if (c.hr == S_OK) {
            EXPECT_EQ(dest.vt, c.to) << "case " << n;
            // Reads the member of the target type so both signs compare as 64-bit numbers.
            EXPECT_EQ(c.to == VT_I4 ? std::int64_t(dest.lVal) : std::int64_t(dest.ulVal), c.value) << "case " << n;
        } else {
            EXPECT_EQ(dest.vt, VT_I4) << "failed conversion must leave the target alone, case " << n;
            EXPECT_EQ(dest.lVal, 12345) << "case " << n;
        }
        VariantClear(&dest);
        ++n;
    }
}

// Numbers convert to decimal text, -42 as "-42"; an empty variant gives a non-null BSTR of length
// 0.
TEST(Variant, CoercionToText) {
    VARIANT dest;
    VARIANT src = MakeI4(-42);
    ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Str(dest), u"-42");
    src = MakeUI4(4294967295u);
    ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_BSTR), S_OK);  // frees the previous text
    EXPECT_EQ(Str(dest), u"4294967295");
    VARIANT empty;
    ASSERT_EQ(VariantChangeType(&dest, &empty, 0, VT_BSTR), S_OK);
    ASSERT_NE(dest.bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(dest.bstrVal), 0u);
    VariantClear(&dest);
}

// Converting a variant into itself replaces its text with the number; copying keeps a null BSTR
// null instead of making it empty, and duplicates a non-null one, as the differing pointers show.
TEST(Variant, InPlaceConversionAndCopyKeepNullDistinct) {
    VARIANT v = Text(u"17");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_UI4), S_OK);  // frees the text it replaces
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, 17u);

    VariantHolder null(MakeBstr(nullptr));
    VARIANT copy;
    ASSERT_EQ(VariantCopy(&copy, null.get()), S_OK);
    EXPECT_EQ(copy.vt, VT_BSTR);
    EXPECT_EQ(copy.bstrVal, nullptr);

    VariantHolder text(Text(u"abc"));
    ASSERT_EQ(VariantCopy(&copy, text.get()), S_OK);
    EXPECT_NE(copy.bstrVal, text->bstrVal);
    EXPECT_EQ(Str(copy), u"abc");
    VariantClear(&copy);
    // Clearing leaves the variant empty.
    EXPECT_EQ(copy.vt, VT_EMPTY);
}

// A known code prints as hex plus its name, any other as hex alone. Parsing takes a name or a 0x
// number, either case for prefix and digits, and rejects signs, blanks, stray characters, no
// digits and ten digits.
TEST(Hresult, NamesAndNumbers) {
    EXPECT_EQ(HresultText(DISP_E_TYPEMISMATCH), "0x80020005 (DISP_E_TYPEMISMATCH)");
    EXPECT_EQ(HresultText(MakeHresult(0x80001234)), "0x80001234");
    HRESULT hr = 0;
    EXPECT_TRUE(ParseHresult("DISP_E_BADPARAMCOUNT", &hr));
    EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
    EXPECT_TRUE(ParseHresult("0x80040200", &hr));
    EXPECT_EQ(hr, SELFREG_E_TYPELIB);
    EXPECT_FALSE(ParseHresult("DISP_E_NOPE", &hr));
    EXPECT_FALSE(ParseHresult("0x", &hr));
    EXPECT_FALSE(ParseHresult("0x1234567890", &hr));
    for (const char* bad : {"0x-1", "0x+5", "0x 12", "0x12g", "1x12"}) EXPECT_FALSE(ParseHresult(bad, &hr)) << bad;
    EXPECT_TRUE(ParseHresult("0X8002000e", &hr));
    EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
    // S_FALSE still counts as success.
    EXPECT_TRUE(Failed(SELFREG_E_CLASS));
    EXPECT_TRUE(Succeeded(S_FALSE));
}

// rgvarg is reversed: reversed[1] holds the first declared parameter, I4 -3, and reversed[0] the
// last, the text.
TEST(Dispatch, ArgumentsArriveInDeclaredOrderAndTheResultInItsDeclaredType) {
    const InterfaceDesc iface{"_DTest", {}, {{7, "pair", VT_UI4, {{"first", VT_I4}, {"second", VT_LPWSTR}}}}};
    VARIANT reversed[2] = {MakeBstr(SysAllocString(u"second")), MakeI4(-3)};
    DISPPARAMS params{reversed, nullptr, 2, 0};
    VARIANT result;
    HRESULT hr = DispInvoke(iface, 7, DISPATCH_METHOD, &params, &result, nullptr,
                            [](const FuncDesc& f, std::span<VARIANT> args, VARIANT* out) {
                                EXPECT_EQ(f.name, "pair");
                                EXPECT_EQ(args[0].vt, VT_I4);
                                EXPECT_EQ(args[0].lVal, -3);
                                EXPECT_EQ(args[1].vt, VT_BSTR);  // a declared LPWSTR travels as a BSTR
                                EXPECT_EQ(BstrView(args[1].bstrVal), std::u16string_view(u"second"));
                                *out = MakeI4(42);  // not the declared type
                                return S_OK;
                            });
    EXPECT_EQ(hr, S_OK);
    // The I4 42 the method stored arrives converted to the declared UI4 result.
    EXPECT_EQ(result.vt, VT_UI4);
    EXPECT_EQ(result.ulVal, 42u);
    EXPECT_EQ(reversed[1].vt, VT_I4) << "the caller's arguments stay as they were";
    // The test allocated this BSTR for the arguments and frees it itself.
    VariantClear(&reversed[0]);

    // A method's failure reaches the caller, and its result is dropped.
    reversed[0] = MakeBstr(nullptr);
    // Preset so the checks below can see the result left alone after the failure.
    result = MakeI4(5);
    hr = DispInvoke(iface, 7, DISPATCH_METHOD, &params, &result, nullptr,
                    [](const FuncDesc&, std::span<VARIANT>, VARIANT* out) {
                        *out = MakeBstr(SysAllocString(u"leak?"));
                        return E_FAIL;
                    });
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 5);
}
