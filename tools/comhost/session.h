// One object that comhost drives, as a container would: created by ProgID or CLSID, called by
// method name or DISPID, closed and released.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/typelib.h"

#include <string>
#include <vector>

namespace comhost {

// The text followed by the COM layer's reason for its last failure, when it kept one (a reason
// about the registry file names the settings that choose it).
std::string WithReason(std::string text);

class ObjectSession {
public:
    ObjectSession() = default;
    ~ObjectSession() { CloseAndRelease(); }
    ObjectSession(const ObjectSession&) = delete;
    ObjectSession& operator=(const ObjectSession&) = delete;

    // Creates the object (after closing and releasing a previous one); on failure `error` says why.
    com::HRESULT Create(const std::string& classText, std::string* error);
    bool HasObject() const { return static_cast<bool>(object_); }

    // Calls a method by name, or by DISPID when `method` is a number, with the arguments in
    // declared order (they stay the caller's). Returns the call's HRESULT; `error` explains a
    // failure, with the argument's position when an argument was refused.
    com::HRESULT Call(const std::string& method, std::vector<com::VARIANT>& args, com::VARIANT* result,
                      std::string* error);
    // Why the last call answered as it did, when the object said (the reason it left as the COM
    // layer's error text of the thread: the control does so for a failed or refused call); "" when
    // it said nothing.
    const std::string& CallReason() const { return callReason_; }

    // The description of a method of the object's class (by name, any case, or by DISPID), from its
    // type library; null when the class has none or no such method.
    const com::FuncDesc* FindMethod(const std::string& method) const;

    // The host closes the control (it runs OnClose).
    com::HRESULT Close();
    // Releases the object and unloads the modules that allow it.
    void Release();
    // Close if still open, then release.
    void CloseAndRelease();

private:
    com::ComPtr<com::IDispatch> object_;
    bool closed_ = false;
    com::TypeLibDesc typeLib_;
    const com::InterfaceDesc* interface_ = nullptr;
    std::string callReason_;
};

}  // namespace comhost
