#include "card_control/ctrl.h"

#include "card_control/ids.h"
#include "card_control/state.h"
#include "card_engine/log/log.h"
#include "card_engine/message/show_message.h"
#include "card_engine/util/security_mode.h"
#include "platform/com/bstr_text.h"
#include "platform/com/module.h"
#include "platform/text/text.h"

namespace norixctl {
namespace {

// A failed or refused call answers "", a null text, 0, or a negative number (the one method with a
// signed result, norix_get_balance, whose 0 is a balance).
bool IsFailure(const MethodResult& r, com::VARTYPE type) {
    switch (r.kind) {
    case MethodResult::Text: return r.text.empty();
    case MethodResult::NullText: return true;
    case MethodResult::Number: break;
    }
    return type == com::VT_I4 ? static_cast<std::int32_t>(r.number) < 0 : r.number == 0;
}

std::string ResultForLog(const MethodResult& r, com::VARTYPE type) {
    switch (r.kind) {
    case MethodResult::Text: return "\"" + EscapeForLog(r.text) + "\"";
    case MethodResult::NullText: return "(null)";
    case MethodResult::Number: break;
    }
    return type == com::VT_I4 ? std::to_string(static_cast<std::int32_t>(r.number)) : std::to_string(r.number);
}

// A call that failed says why where a person looks, when a layer below noted why and no box has
// shown it: the daily log keeps the reason, and the host gets it as the reason of the call just
// made (the COM layer's error text of this thread, as an error object on Windows).
void ReportFailure(const MethodDesc& method, const MethodResult& r, const std::string& gbkReasons) {
    if (gbkReasons.empty() || !IsFailure(r, method.result)) return;
    LogWrite("[%s]result:%s,reason:%s", method.name, ResultForLog(r, method.result).c_str(),
             EscapeForLog(gbkReasons).c_str());
    com::SetLastComError(platform::Utf16ToUtf8(platform::GbkToDisplayUtf16(gbkReasons.c_str())));
}

com::VARIANT ToVariant(const MethodResult& r, com::VARTYPE type) {
    switch (r.kind) {
    case MethodResult::Text: return com::MakeBstr(com::AnsiToBstr(r.text));
    case MethodResult::NullText: return com::MakeBstr(nullptr);
    case MethodResult::Number: break;
    }
    return type == com::VT_I4 ? com::MakeI4(static_cast<std::int32_t>(r.number)) : com::MakeUI4(r.number);
}

}  // namespace

CnorixctlCtrl::CnorixctlCtrl(com::ModuleState& module)
    : ControlBase(module, kControlClsid, TypeLib().interfaces[0], kMiscStatus) {
    ControlOpened();
}

CnorixctlCtrl::~CnorixctlCtrl() {
    m_pDistribDlg.reset();
    EndOnce();
}

void CnorixctlCtrl::EndOnce() {
    if (ended_) return;
    ended_ = true;
    ControlEnded();
}

void CnorixctlCtrl::OnClose() {
    // Closed from inside a message box of a running workflow: the window goes when it is over.
    if (m_pDistribDlg && m_pDistribDlg->m_bBusy != 0) {
        deleteWindowWhenIdle_ = true;
    } else {
        m_pDistribDlg.reset();
        contexts_.Drop();
    }
    EndOnce();
}

bool CnorixctlCtrl::EnsureDistribDialog() {
    if (m_pDistribDlg) return true;
    auto window = std::make_unique<CDistribCard>();
    if (!window->Create()) return false;
    m_pDistribDlg = std::move(window);
    return true;
}

com::HRESULT CnorixctlCtrl::InvokeMethod(const com::FuncDesc& func, std::span<com::VARIANT> args,
                                         com::VARIANT* result) {
    const MethodDesc* method = FindMethod(func.id);
    if (method == nullptr) return com::DISP_E_MEMBERNOTFOUND;
    // The host may release its last reference from inside a message box: the call keeps one.
    AddRef();
    const Gate* gate = GateOf(func.id);
    MethodResult r;
    if (gate == nullptr) {
        MethodCall call;
        call.args = args;
        call.texts.resize(args.size());
        r = method->handler(call);
    } else {
        CallReasons reasons;
        com::SetLastComError({});
        r = RunFrame(*method, *gate, args);
        ReportFailure(*method, r, reasons.Take());
    }
    *result = ToVariant(r, method->result);
    Release();
    return com::S_OK;
}

MethodResult CnorixctlCtrl::RunFrame(const MethodDesc& method, const Gate& gate, std::span<const com::VARIANT> args) {
    MethodCall call;
    call.args = args;
    call.texts.resize(args.size());
    call.mode = GetSecurityMode();  // read once: the workflow keeps this mode to its end
    call.silent = DisablePrompt != 0;

    // A refusal with its message says why in its box; one without says why to the call's report.
    const auto refuse = [&](const Refusal& r) {
        if (r.message != nullptr) {
            ShowMessage(r.message);
        } else {
            NoteFailureReason(ReasonOf(r.when, method, call));
        }
        return AnswerOf(gate.refused);
    };
    for (const Refusal& r : gate.refusals) {
        if (r.when == Refuse::ModeArgAbove3BeforeWindow && Applies(r.when, call)) return refuse(r);
    }
    if (!EnsureDistribDialog()) {
        ShowMessage("norix智能卡管理模块创建失败!");
        return AnswerOf(gate.noWindow);
    }
    for (const Refusal& r : gate.refusals) {
        if (r.when != Refuse::ModeArgAbove3BeforeWindow && Applies(r.when, call)) return refuse(r);
    }
    CDistribCard& window = *m_pDistribDlg;
    if (window.m_bBusy != 0) {
        window.ShowWindow(SW_RESTORE);
        NoteFailureReason("本控件的上一项卡片业务尚未结束(进度窗口忙)，本次调用未执行");
        return AnswerOf(gate.busy);
    }

    window.m_bBusy = 1;
    WorkflowStarted();
    const bool show = gate.shown == Shown::Always || (gate.shown == Shown::UnlessSilent && !call.silent);
    window.ShowWindow(show ? SW_RESTORE : SW_HIDE);
    for (std::size_t i = 0; i < args.size() && i < method.params.size(); ++i) {
        if (method.params[i].buffer != 0) call.texts[i] = com::BstrToAnsi(args[i].bstrVal, method.params[i].buffer);
    }
    // A mode-2 workflow needs the HSM client: one ended meanwhile (another control closed) is
    // made again.
    if (call.mode == kModeHsm) EnsureHsmClient();
    call.window = &window;

    MethodResult result;
    {
        const PcscContextKeeper::Scope kept(contexts_);
        result = method.handler(call);
    }

    window.ShowWindow(SW_HIDE);
    window.m_bBusy = 0;
    if (deleteWindowWhenIdle_) {
        deleteWindowWhenIdle_ = false;
        m_pDistribDlg.reset();
        contexts_.Drop();
    }
    WorkflowEnded();
    return result;
}

CnorixctlPropPage::CnorixctlPropPage(com::ModuleState& module)
    : ControlBase(module, kPropPageClsid, TypeLib().interfaces[1], 0) {}

com::HRESULT CnorixctlPropPage::InvokeMethod(const com::FuncDesc&, std::span<com::VARIANT>, com::VARIANT*) {
    return com::DISP_E_MEMBERNOTFOUND;
}

}  // namespace norixctl
