#include "tools/comhost/session.h"

#include "platform/com/host.h"
#include "platform/com/module.h"
#include "platform/text/text.h"

#include <cctype>
#include <cstdlib>

namespace comhost {
namespace {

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

std::string WithReason(std::string text) {
    const std::string reason = com::LastComError();
    return reason.empty() ? text : text + ": " + reason;
}

com::HRESULT ObjectSession::Create(const std::string& classText, std::string* error) {
    CloseAndRelease();
    com::SetLastComError({});
    com::CLSID clsid;
    com::HRESULT hr = com::CLSIDFromText(classText, &clsid);
    if (com::Succeeded(hr)) hr = com::CoCreateInstance(clsid, nullptr, com::IID_IDispatch, object_.put());
    if (com::Failed(hr)) *error = WithReason("cannot create " + classText + ": " + com::HresultText(hr));
    closed_ = false;
    return hr;
}

com::HRESULT ObjectSession::Call(const std::string& method, std::vector<com::VARIANT>& args, com::VARIANT* result,
                                 std::string* error) {
    if (!object_) {
        *error = "no object: create one first";
        return com::E_UNEXPECTED;
    }
    unsigned argError = ~0u;
    com::HRESULT hr;
    if (IsDispid(method)) {
        hr = com::CallMethod(object_.get(), static_cast<com::DISPID>(std::strtol(method.c_str(), nullptr, 10)), args,
                             result, &argError);
    } else {
        hr = com::CallMethod(object_.get(), platform::Utf8ToUtf16(method), args, result, &argError);
    }
    if (com::Failed(hr)) {
        *error = method + " failed: " + com::HresultText(hr);
        if (argError < args.size()) *error += " at argument " + std::to_string(argError + 1);
    }
    return hr;
}

com::HRESULT ObjectSession::Close() {
    if (!object_) return com::E_UNEXPECTED;
    com::ComPtr<com::IOleObjectLite> ole;
    com::HRESULT hr = object_.As(com::IID_IOleObjectLite, &ole);
    if (com::Succeeded(hr)) hr = ole->Close(com::OLECLOSE_NOSAVE);
    closed_ = true;
    return hr;
}

void ObjectSession::Release() {
    object_.reset();
    closed_ = false;
    com::CoFreeUnusedLibraries();
}

void ObjectSession::CloseAndRelease() {
    if (object_ && !closed_) Close();
    Release();
}

}  // namespace comhost
