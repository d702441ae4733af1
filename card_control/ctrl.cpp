#include "card_control/ctrl.h"

#include "card_control/ids.h"
#include "card_control/state.h"
#include "card_engine/util/security_mode.h"
#include "card_engine/message/show_message.h"
#include "platform/com/bstr_text.h"

namespace norixctl {
namespace {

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
        r = RunFrame(*method, *gate, args);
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

    for (const Refusal& r : gate.refusals) {
        if (r.when == Refuse::ModeArgAbove3BeforeWindow && Applies(r.when, call)) return AnswerOf(gate.refused);
    }
    if (!EnsureDistribDialog()) {
        ShowMessage("norix智能卡管理模块创建失败!");
        return AnswerOf(gate.noWindow);
    }
    for (const Refusal& r : gate.refusals) {
        if (r.when == Refuse::ModeArgAbove3BeforeWindow || !Applies(r.when, call)) continue;
        if (r.message != nullptr) ShowMessage(r.message);
        return AnswerOf(gate.refused);
    }
    CDistribCard& window = *m_pDistribDlg;
    if (window.m_bBusy != 0) {
        window.ShowWindow(SW_RESTORE);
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
