// The module norixctl.ocx: the module state with its two class factories (the control and its
// property page), self-registration, the version record and the four exports.
#include "card_control/ctrl.h"
#include "card_control/ids.h"
#include "card_control/methods.h"
#include "card_control/state.h"
#include "platform/com/module.h"

namespace norixctl {
namespace {

com::ModuleState g_module(&TypeLib());
com::ClassFactory g_controlFactory(g_module, kControlClsid, &com::ControlBase::Create<CnorixctlCtrl>);
com::ClassFactory g_pageFactory(g_module, kPropPageClsid, &com::ControlBase::Create<CnorixctlPropPage>);

// The HSM client's worker thread runs module code: the module stays while it lives.
const bool g_inUseCheckSet = [] {
    g_module.SetInUseCheck(&HsmClientExists);
    return true;
}();

void RegisterClasses(com::RegistryData& registry, const std::string& modulePath) {
    com::ControlClassInfo info;
    info.clsid = kControlClsid;
    info.progId = kControlProgId;
    info.typeName = kControlTypeName;
    info.bitmapId = 1;
    info.threadingModel = "Apartment";
    info.miscStatus = kMiscStatus;
    info.libid = kLibid;
    info.version = "1.0";
    com::RegisterControlClass(registry, info, modulePath);
    com::RegisterPlainClass(registry, kPropPageClsid, kPropPageTypeName, modulePath);
}

void UnregisterClasses(com::RegistryData& registry, const std::string&) {
    com::UnregisterClass(registry, kControlClsid, kControlProgId);
    com::UnregisterClass(registry, kPropPageClsid, {});
}

}  // namespace
}  // namespace norixctl

// The version resource: file and product version 1.1.0.1.
extern "C" __attribute__((visibility("default"))) const norixctl::ModuleVersionInfo NorixModuleVersionInfo = {
    0x00010001,     0x00000001,     0x00010001, 0x00000001,
    "norixctl.ocx", "norixctl.ocx", "norix",    "orvane smartcard application activex",
};

NORIX_COM_MODULE_EXPORTS(norixctl::g_module, &norixctl::RegisterClasses, &norixctl::UnregisterClasses)
