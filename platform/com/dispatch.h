// IDispatch by the book, for any object described by an InterfaceDesc: names to DISPIDs without
// regard to case, and Invoke with the standard checks and argument coercion.
#pragma once

#include "platform/com/typelib.h"

#include <functional>
#include <span>

namespace com {

HRESULT DispGetIDsOfNames(const InterfaceDesc& iface, const char16_t* const* names, unsigned count, DISPID* ids);

// Runs one method call: the arguments, coerced to the declared types and in declared order (not
// COM's reversed order), and a VARIANT for the result, to be set to the declared result type.
using MethodCall = std::function<HRESULT(const FuncDesc& func, std::span<VARIANT> args, VARIANT* result)>;

// Checks and unpacks one Invoke, then calls `call`:
// - unknown DISPID, or flags without DISPATCH_METHOD: DISP_E_MEMBERNOTFOUND;
// - named arguments: DISP_E_NONAMEDARGS;
// - a number of arguments other than declared: DISP_E_BADPARAMCOUNT;
// - an argument that does not convert to its declared type: the conversion's code
//   (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW, DISP_E_BADVARTYPE) with *argError set to the
//   argument's index in rgvarg.
// The caller's arguments are left untouched; `result` (may be null) receives the result, converted
// to the declared result type when the method set another one.
HRESULT DispInvoke(const InterfaceDesc& iface, DISPID id, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   unsigned* argError, const MethodCall& call);

}  // namespace com
