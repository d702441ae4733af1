/*
 * Drives one dispatch object for comhost. Create turns a ProgID or CLSID text into an IDispatch
 * object and, when the class has a type library, finds the library's entry for the class's default
 * interface. Call invokes a method by name or DISPID, and when a call fails it builds a message,
 * using FindMethod on that interface to spell out a wrong argument count. Close closes the object
 * without saving through IOleObjectLite, and Release drops it and unloads unused modules.
 * CloseAndRelease runs before every Create and in the destructor. The thread's last COM error text
 * is cleared around each step, so any reason read afterwards comes from that step alone.
 */
#include "tools/comhost/session.h"

#include "platform/com/host.h"
#include "platform/com/module.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace comhost {
namespace {

// A DISPID is an optional leading minus followed by digits, at most 10 characters including the
// sign. For example "77" and "-5" count, while "-", "add" and the 11-character "12345678901" do
// not.
bool IsDispid(const std::string& method) {
    if (method.empty() || method.size() > 10) return false;
    std::size_t start = method[0] == '-' ? 1 : 0;
    if (start == method.size()) return false;
    for (std::size_t i = start; i < method.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(method[i]))) return false;
    }
    return true;
}

}  // namespace

// Example: with the reason "registry file X is corrupt", the result is "TEXT: registry file X is
// corrupt (the registry file is chosen with --registry or NORIX_REGISTRY)".
std::string WithReason(std::string text) {
    const std::string reason = com::LastComError();
    if (reason.empty()) return text;
    if (reason.find("registry file") == std::string::npos) return text + ": " + reason;
    // A reason about the registry file says which setting chooses it, and a class that is not
    // there how it gets there.
    text += ": " + reason + " (the registry file is chosen with --registry or NORIX_REGISTRY)";
    // A missing class gets the regsvr hint on top.
    if (reason.find(" is not registered in ") != std::string::npos)
        text += "; a module registers its classes there with: comhost regsvr MODULE";
    return text;
}

com::HRESULT ObjectSession::Create(const std::string& classText, std::string* error) {
    CloseAndRelease();
    // Cleared so that a reason left by an earlier step cannot be attached to this failure.
    com::SetLastComError({});
    com::CLSID clsid;
    com::HRESULT hr = com::CLSIDFromText(classText, &clsid);
    if (com::Succeeded(hr)) hr = com::CoCreateInstance(clsid, nullptr, com::IID_IDispatch, object_.put());
    if (com::Failed(hr)) *error = WithReason("cannot create " + classText + ": " + com::HresultText(hr));
    // Cleared even when creation failed, so a later CloseAndRelease only looks at whether object_
    // is set.
    closed_ = false;
    // The class's description, for messages that name a method's parameters; a class without one
    // is called all the same.
    interface_ = nullptr;
    if (com::Succeeded(hr) && com::Succeeded(com::LoadTypeLibOfClass(clsid, &typeLib_))) {
        if (const com::CoClassDesc* coclass = typeLib_.FindCoClass(clsid); coclass != nullptr)
            interface_ = typeLib_.FindInterface(coclass->defaultInterface);
    }
    // Drops any error text left by loading the type library, so it is not read later as the reason
    // of the next call.
    com::SetLastComError({});
    return hr;
}

const com::FuncDesc* ObjectSession::FindMethod(const std::string& method) const {
    if (interface_ == nullptr) return nullptr;
    if (IsDispid(method)) return interface_->Find(static_cast<com::DISPID>(std::strtol(method.c_str(), nullptr, 10)));
    for (const com::FuncDesc& f : interface_->funcs) {
        // Sizes are compared first, then each character is compared after ASCII tolower. "ADD"
        // finds add.
        if (f.name.size() == method.size() &&
            std::equal(f.name.begin(), f.name.end(), method.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return &f;
    }
    return nullptr;
}

com::HRESULT ObjectSession::Call(const std::string& method, std::vector<com::VARIANT>& args, com::VARIANT* result,
                                 std::string* error) {
    if (!object_) {
        *error = "no object: create one first";
        return com::E_UNEXPECTED;
    }
    // ~0u means no argument was blamed, so only a position below args.size() is reported. It is
    // reported 1-based, so argError 1 prints "at argument 2".
    unsigned argError = ~0u;
    com::HRESULT hr;
    callReason_.clear();
    com::SetLastComError({});
    if (IsDispid(method)) {
        hr = com::CallMethod(object_.get(), static_cast<com::DISPID>(std::strtol(method.c_str(), nullptr, 10)), args,
                             result, &argError);
    } else {
        hr = com::CallMethod(object_.get(), platform::Utf8ToUtf16(method), args, result, &argError);
    }
    // A reason is kept only when the call succeeded, which is when an object explains the value it
    // answered.
    if (com::Succeeded(hr)) callReason_ = com::LastComError();
    com::SetLastComError({});
    if (com::Failed(hr)) {
        *error = method + " failed: " + com::HresultText(hr);
        if (argError < args.size()) *error += " at argument " + std::to_string(argError + 1);
        const com::FuncDesc* f = FindMethod(method);
        // Needs the type library: with no interface description, f is null and the message stops
        // at the HRESULT.
        if (hr == com::DISP_E_BADPARAMCOUNT && f != nullptr) {
            *error += ": " + std::to_string(args.size()) + (args.size() == 1 ? " argument given, " : " arguments given, ") +
                      f->name + " takes " + std::to_string(f->params.size()) + ": " + com::FormatFunc(*f);
        }
    }
    return hr;
}

com::HRESULT ObjectSession::Close() {
    if (!object_) return com::E_UNEXPECTED;
    com::ComPtr<com::IOleObjectLite> ole;
    // The object is closed only when it offers IOleObjectLite; otherwise the query's failure is
    // returned.
    com::HRESULT hr = object_.As(com::IID_IOleObjectLite, &ole);
    if (com::Succeeded(hr)) hr = ole->Close(com::OLECLOSE_NOSAVE);
    // Set even when closing failed, so CloseAndRelease does not try to close the object a second
    // time.
    closed_ = true;
    return hr;
}

void ObjectSession::Release() {
    object_.reset();
    closed_ = false;
    // Called after the last reference is dropped, so the module of the released object can be
    // unloaded.
    com::CoFreeUnusedLibraries();
}

void ObjectSession::CloseAndRelease() {
    if (object_ && !closed_) Close();
    Release();
}

}  // namespace comhost
