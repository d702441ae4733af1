/*
 * Implements the shared IUnknown, IDispatch and IOleObjectLite parts of a control, leaving method
 * bodies to InvokeMethod and close handling to OnClose. The constructor and destructor report to
 * ModuleState so the module can count live objects. The reference count starts at one and the
 * object deletes itself at zero. Name lookup and Invoke check the calling thread and the IID, then
 * defer to DispGetIDsOfNames and DispInvoke over the control's InterfaceDesc.
 */
#include "platform/com/control.h"

namespace com {

ControlBase::ControlBase(ModuleState& module, const CLSID& clsid, const InterfaceDesc& iface, std::uint32_t miscStatus)
    : module_(module), clsid_(clsid), iface_(iface), miscStatus_(miscStatus), thread_(std::this_thread::get_id()) {
    module_.ObjectCreated();
}

ControlBase::~ControlBase() { module_.ObjectDestroyed(); }

HRESULT ControlBase::QueryInterface(const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    // The dispatch interface's own IID is answered with the IDispatch pointer, because the control
    // implements that interface through IDispatch.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == iface_.iid) {
        *object = static_cast<IDispatch*>(this);
    } else if (iid == IID_IOleObjectLite) {
        *object = static_cast<IOleObjectLite*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Every successful query adds a reference, which the caller owns and must Release.
    AddRef();
    return S_OK;
}

ULONG ControlBase::AddRef() { return ++refs_; }

ULONG ControlBase::Release() {
    ULONG left = --refs_;
    // The virtual destructor runs the derived destructor first, then ~ControlBase reports the
    // object gone to the module. `left` is a local, so returning it after the delete is fine.
    if (left == 0) delete this;
    return left;
}

HRESULT ControlBase::GetTypeInfoCount(unsigned* count) {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT ControlBase::GetTypeInfo(unsigned index, LCID, const InterfaceDesc** info) {
    if (info == nullptr) return E_POINTER;
    if (index != 0) return DISP_E_BADINDEX;
    *info = &iface_;
    return S_OK;
}

HRESULT ControlBase::GetIDsOfNames(const IID& iid, const char16_t* const* names, unsigned count, LCID, DISPID* ids) {
    if (!OnCreatingThread()) return RPC_E_WRONG_THREAD;
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    return DispGetIDsOfNames(iface_, names, count, ids);
}

HRESULT ControlBase::Invoke(DISPID id, const IID& iid, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO*, unsigned* argError) {
    if (!OnCreatingThread()) return RPC_E_WRONG_THREAD;
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // The object stays alive for the whole call, also when the method lets the host release it.
    AddRef();
    HRESULT hr = DispInvoke(
        iface_, id, flags, params, result, argError,
        [this](const FuncDesc& f, std::span<VARIANT> args, VARIANT* out) { return InvokeMethod(f, args, out); });
    Release();
    return hr;
}

HRESULT ControlBase::Close(std::uint32_t) {
    if (!OnCreatingThread()) return RPC_E_WRONG_THREAD;
    // A second Close returns S_OK without running OnClose again.
    if (closed_) return S_OK;
    // The flag is set before OnClose, so a Close made from inside OnClose returns at once.
    closed_ = true;
    // The same guard as in Invoke, so OnClose can release the host's reference without destroying
    // the object under it.
    AddRef();
    OnClose();
    Release();
    return S_OK;
}

HRESULT ControlBase::GetUserClassID(CLSID* clsid) {
    if (clsid == nullptr) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
}

HRESULT ControlBase::GetMiscStatus(std::uint32_t, std::uint32_t* status) {
    if (status == nullptr) return E_POINTER;
    *status = miscStatus_;
    return S_OK;
}

}  // namespace com
