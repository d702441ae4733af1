// CnorixctlCtrl: the control its host creates and drives through automation. Every method that
// touches a card runs through one frame (ctrl.cpp): the progress window made on first use, the
// refusals of the method's gate, the busy flag against re-entry, the text arguments converted to
// 8-bit text, the method's handler, the window hidden again and the result converted back.
#pragma once

#include "card_control/dialogs.h"
#include "card_control/methods.h"
#include "card_engine/reader/cpcsc.h"
#include "platform/com/control.h"

#include <memory>

namespace norixctl {

class CnorixctlCtrl : public com::ControlBase {
public:
    explicit CnorixctlCtrl(com::ModuleState& module);

protected:
    ~CnorixctlCtrl() override;
    com::HRESULT InvokeMethod(const com::FuncDesc& func, std::span<com::VARIANT> args, com::VARIANT* result) override;
    // Deletes the progress window (once its workflow is over) and ends the control's share of the
    // process-wide state.
    void OnClose() override;

private:
    MethodResult RunFrame(const MethodDesc& method, const Gate& gate, std::span<const com::VARIANT> args);
    bool EnsureDistribDialog();
    void EndOnce();

    std::unique_ptr<CDistribCard> m_pDistribDlg;
    // The PC/SC context of this control's workflows, kept from one call to the next until the
    // control is closed.
    PcscContextKeeper contexts_;
    bool deleteWindowWhenIdle_ = false;
    bool ended_ = false;
};

// The property page: template 200 with its one text, caption "常规"; it binds no properties.
class CnorixctlPropPage : public com::ControlBase {
public:
    explicit CnorixctlPropPage(com::ModuleState& module);

protected:
    com::HRESULT InvokeMethod(const com::FuncDesc&, std::span<com::VARIANT>, com::VARIANT*) override;
};

}  // namespace norixctl
