// Base of an ActiveX control object: IUnknown, IDispatch over the control's dispatch interface
// description, and IOleObjectLite for the host. Lifecycle:
// - created by its class factory, with one reference; the module counts it as a live object;
// - the host closes it (IOleObjectLite::Close): OnClose runs once;
// - destroyed on the last Release (the derived destructor runs, then the module's count drops).
// The control is apartment-threaded: IDispatch and Close work only on the thread that created the
// object; from any other thread they return RPC_E_WRONG_THREAD and do nothing.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/module.h"

#include <atomic>
#include <new>
#include <thread>

namespace com {

class ControlBase : public IDispatch, public IOleObjectLite {
public:
    ControlBase(ModuleState& module, const CLSID& clsid, const InterfaceDesc& iface, std::uint32_t miscStatus);
    ControlBase(const ControlBase&) = delete;
    ControlBase& operator=(const ControlBase&) = delete;

    // IUnknown
    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch
    HRESULT GetTypeInfoCount(unsigned* count) override;
    HRESULT GetTypeInfo(unsigned index, LCID lcid, const InterfaceDesc** info) override;
    HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, unsigned count, LCID lcid,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, unsigned* argError) override;

    // IOleObjectLite
    HRESULT Close(std::uint32_t saveOption) override;
    HRESULT GetUserClassID(CLSID* clsid) override;
    HRESULT GetMiscStatus(std::uint32_t aspect, std::uint32_t* status) override;

    // Creates a control of type T for a class factory (ClassFactory::Creator).
    template <typename T>
    static IUnknown* Create(ModuleState& module) {
        T* object = new (std::nothrow) T(module);
        return object != nullptr ? static_cast<IDispatch*>(object) : nullptr;
    }

protected:
    virtual ~ControlBase();

    // One method call, arguments already checked and converted to the declared types, in declared
    // order; `result` is to be set to the declared result type.
    virtual HRESULT InvokeMethod(const FuncDesc& func, std::span<VARIANT> args, VARIANT* result) = 0;
    // The host closes the control.
    virtual void OnClose() {}

    bool closed() const { return closed_; }

private:
    bool OnCreatingThread() const { return std::this_thread::get_id() == thread_; }

    ModuleState& module_;
    CLSID clsid_;
    const InterfaceDesc& iface_;
    std::uint32_t miscStatus_;
    std::thread::id thread_;
    std::atomic<ULONG> refs_{1};
    bool closed_ = false;
};

}  // namespace com
