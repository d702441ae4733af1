// The COM interfaces the system's modules and hosts use: IUnknown, IClassFactory, IDispatch, and
// IOleObjectLite, the part of an ActiveX control's site protocol that a host needs (close the
// control, ask its class and status bits). Object lifetime follows COM: AddRef/Release counting,
// the object is destroyed on its last Release.
#pragma once

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/variant.h"

#include <cstdint>
#include <utility>

namespace com {

struct InterfaceDesc;  // typelib.h

using LCID = std::uint32_t;
using ULONG = std::uint32_t;

// The standard interface identifiers.
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_NULL = {};
// Our own interface, so it has an identifier of its own.
constexpr IID IID_IOleObjectLite = {0x6A1F3C52, 0x0E47, 0x4B9D, {0x9C, 0x61, 0x2F, 0x84, 0x5D, 0x10, 0xB3, 0x7E}};

// Invoke flags.
constexpr std::uint16_t DISPATCH_METHOD = 0x1;
constexpr std::uint16_t DISPATCH_PROPERTYGET = 0x2;
constexpr std::uint16_t DISPATCH_PROPERTYPUT = 0x4;
constexpr std::uint16_t DISPATCH_PROPERTYPUTREF = 0x8;

struct IUnknown {
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;  // objects are destroyed by Release, never by delete through an interface
};

struct IClassFactory : IUnknown {
    // Aggregation is not supported: a non-null `outer` gives CLASS_E_NOAGGREGATION.
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
    // Keeps the module loaded while `lock` calls outnumber unlock calls.
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(unsigned* count) = 0;
    // The description of the dispatch interface (index 0). It belongs to the module and stays
    // valid while the object lives.
    virtual HRESULT GetTypeInfo(unsigned index, LCID lcid, const InterfaceDesc** info) = 0;
    // Names are matched without regard to case; unknown names give DISPID_UNKNOWN and
    // DISP_E_UNKNOWNNAME.
    virtual HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, unsigned count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* exception, unsigned* argError) = 0;

protected:
    ~IDispatch() = default;
};

// OLECLOSE options of Close.
constexpr std::uint32_t OLECLOSE_SAVEIFDIRTY = 0;
constexpr std::uint32_t OLECLOSE_NOSAVE = 1;
// The content aspect for GetMiscStatus.
constexpr std::uint32_t DVASPECT_CONTENT = 1;

struct IOleObjectLite : IUnknown {
    // The host closes the control: the control runs its OnClose once; a second Close does nothing.
    virtual HRESULT Close(std::uint32_t saveOption) = 0;
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT GetMiscStatus(std::uint32_t aspect, std::uint32_t* status) = 0;

protected:
    ~IOleObjectLite() = default;
};

// Holds one reference to an interface and releases it.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~ComPtr() { reset(); }
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    // Takes over a reference the caller already owns.
    static ComPtr Adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out-parameters: releases what is held and hands out the slot.
    void** put() {
        reset();
        return reinterpret_cast<void**>(&p_);
    }

    template <typename U>
    HRESULT As(const IID& iid, ComPtr<U>* out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(iid, out->put());
    }

private:
    T* p_ = nullptr;
};

}  // namespace com
