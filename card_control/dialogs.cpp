/*
 * Keeps each dialog as an in-memory model (texts by control id with id 0 as the caption, progress
 * range and position, visibility, rectangle) and sends the whole model to the current message
 * driver as a WindowView whenever it changes. Create must succeed before any change is published.
 * Before that, the model only collects state. CDistribCard is the progress window: it sets its bar
 * and labels when created. CSelectCPUCardType fills the vendor dialog's texts and asks the driver
 * for one radio index. GetModuleVersionText reads a version record from an already loaded module
 * for that dialog's title.
 */
#include "card_control/dialogs.h"

#include "card_control/ids.h"
#include "card_engine/message/show_message.h"
#include "platform/com/module.h"
#include "platform/msgbox/msgbox.h"
#include "platform/text/text.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace norixctl {
namespace {

// Dialog units to pixels, at the fixed scale of the stand-in's screen.
constexpr int kPixelsPerUnit = 2;

// clang-format off
constexpr ControlTemplate kProgressControls[] = {
    {kIdOk, "Button", "确定", 205, 45, 50, 14, false, true},
    {kIdCancel, "Button", "取消", 259, 45, 50, 14, false, true},
    {kIdcProgress, "msctls_progress32", "", 27, 99, 262, 14, false, false},
    {kIdcProgressLabel, "Static", "总体进度：", 27, 87, 41, 8, false, false},
    {kIdcStep, "Static", "BD", 67, 70, 227, 8, false, false},
    {kIdcBanner, "Static", "0\n1\n2\n3\n4\n5", 27, 8, 158, 33, false, false},
    {kIdcStepLabel, "Static", "正在处理：", 27, 70, 40, 8, false, false},
};
// clang-format on
constexpr DialogTemplate kProgress = {kTemplateProgress, "NORIX卡管理模块", 316, 133, kProgressControls};

// clang-format off
constexpr ControlTemplate kVendorControls[] = {
    {211, "Button", "普通白卡", 49, 126, 48, 10, true, false},
    {207, "Button", "握奇", 49, 87, 32, 10, false, false},
    {208, "Button", "天喻", 98, 87, 32, 10, false, false},
    {210, "Button", "南方全球通", 147, 87, 56, 10, false, false},
    {209, "Button", "恒宝", 220, 87, 32, 10, false, false},
    {212, "Button", "明华白卡", 49, 103, 48, 10, false, false},
    {213, "Button", "华虹", 262, 87, 32, 10, false, false},
    {kIdOk, "Button", "确定", 119, 180, 50, 14, false, false},
    {kIdCancel, "Button", "取消", 178, 180, 50, 14, false, false},
    {kIdcVendorGroup, "Button", "NORIX支持的用户卡厂商", 7, 65, 334, 82, false, false},
    {kIdcInstruction, "Static", "", 17, 15, 313, 37, false, false},
    {-1, "Static", "CPU卡:", 14, 88, 25, 8, false, false},
    {-1, "Static", "M1卡:", 15, 127, 21, 8, false, false},
    {-1, "Static", "", 47, 119, 286, 1, false, false},
};
// clang-format on
constexpr DialogTemplate kVendor = {kTemplateVendor, "NORIX卡管理模块-选择用户卡厂商", 348, 201, kVendorControls};

// The radio group of the vendor dialog, in template order: the index is the vendor.
constexpr int kVendorRadios[] = {211, 207, 208, 210, 209, 212, 213};

// Its only control has id -1, so the constructor keeps just the caption and View lists no controls
// for this page.
constexpr ControlTemplate kPageControls[] = {
    {-1, "Static", "NORIX卡管理模块", 7, 25, 229, 16, false, false},
};
constexpr DialogTemplate kPage = {kTemplatePropPage, "常规", 250, 62, kPageControls};

// SetWindowTextGbk writes through this adapter into one control of a dialog.
class ControlText : public TextWindow {
public:
    // Holds a reference to the window, so it lives only as a local inside SetTextGbk.
    ControlText(DialogWindow& window, int id) : window_(window), id_(id) {}
    void SetText(const std::u16string& text) override { window_.SetText(id_, text); }

private:
    DialogWindow& window_;
    int id_;
};

std::string Utf8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

}  // namespace

// Each returns a reference to a namespace-scope constant, so the tmpl_ reference each DialogWindow
// keeps stays valid for the process.
const DialogTemplate& ProgressTemplate() { return kProgress; }
const DialogTemplate& VendorTemplate() { return kVendor; }
const DialogTemplate& PropPageTemplate() { return kPage; }

// The size is the template's scaled by kPixelsPerUnit: the progress template's 316 by 133 units
// gives 632 by 266 pixels. Controls with id -1 get no text entry. Each entry keeps UTF-16 and
// UTF-8 so View needs no conversion.
DialogWindow::DialogWindow(const DialogTemplate& tmpl, DialogWindow* parent) : tmpl_(tmpl), parent_(parent) {
    rect_ = {0, 0, tmpl.cx * kPixelsPerUnit, tmpl.cy * kPixelsPerUnit};
    const auto add = [this](int id, std::u16string value) {
        std::string utf8 = Utf8(value);
        texts_.push_back({id, std::move(value), std::move(utf8)});
    };
    add(0, platform::GbkToUtf16(tmpl.caption));
    for (const ControlTemplate& c : tmpl.controls) {
        if (c.id > 0) add(c.id, platform::GbkToUtf16(c.text));
    }
}

// The driver knows the window by this object's address, the same handle View sends. Nothing is
// closed if Create failed.
DialogWindow::~DialogWindow() {
    if (created_) platform::CurrentMessageDriver()->CloseWindow(reinterpret_cast<std::uintptr_t>(this));
}

// On failure created_ stays false, so later changes are never published. OnInitDialog runs after
// created_ is set, so each of its changes is published, and the last Publish sends the finished
// state.
bool DialogWindow::Create() {
    if (!platform::CurrentMessageDriver()->OpenWindow(View())) return false;
    created_ = true;
    OnInitDialog();
    Publish();
    return true;
}

// Any command but SW_HIDE shows the window. setSinceShown_ is cleared only when a hidden window
// becomes visible, so repeated restores keep the ids set during the current showing.
void DialogWindow::ShowWindow(int command) {
    const bool visible = command != SW_HIDE;
    if (visible && !visible_) setSinceShown_.clear();
    visible_ = visible;
    Publish();
}

// The id is recorded as set even if the text is unchanged. An id not in the template gets a new
// entry.
void DialogWindow::SetText(int controlId, std::u16string text) {
    setSinceShown_.insert(controlId);
    std::string utf8 = Utf8(text);
    for (auto& t : texts_) {
        if (t.id == controlId) {
            t.value = std::move(text);
            t.utf8 = std::move(utf8);
            Publish();
            return;
        }
    }
    texts_.push_back({controlId, std::move(text), std::move(utf8)});
    Publish();
}

// An id that was never set gives an empty text.
std::u16string DialogWindow::Text(int controlId) const {
    for (const auto& t : texts_)
        if (t.id == controlId) return t.value;
    return {};
}

void DialogWindow::SetTextGbk(int controlId, const char* gbk) {
    ControlText target(*this, controlId);
    SetWindowTextGbk(gbk, target);
}

// Only the progress control is modelled. Another id or message returns 0 and publishes nothing.
// PBM_SETRANGE takes the minimum from the low 16 bits of lParam and the maximum from the next 16:
// 0x640000 gives 0 to 100. PBM_SETPOS clamps only when set: with 0 to 100, 150 becomes 100.
// Handled messages return the position before the message.
long DialogWindow::SendMessage(int controlId, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (controlId != kIdcProgress) return 0;
    const long previous = position_;
    switch (message) {
    case PBM_SETRANGE:
        rangeMin_ = static_cast<int>(lParam & 0xFFFF);
        rangeMax_ = static_cast<int>((lParam >> 16) & 0xFFFF);
        break;
    case PBM_SETSTEP: step_ = static_cast<int>(wParam); break;
    case PBM_SETPOS:
        position_ = static_cast<int>(wParam);
        position_ = position_ < rangeMin_ ? rangeMin_ : position_ > rangeMax_ ? rangeMax_ : position_;
        break;
    default: return 0;
    }
    Publish();
    return previous;
}

// The size is kept. The published view carries no position, so nothing is published here.
void DialogWindow::SetWindowPos(int x, int y) {
    const int w = rect_.Width();
    const int h = rect_.Height();
    rect_ = {x, y, x + w, y + h};
}

void DialogWindow::OnCommand(int) {}

void DialogWindow::Publish() {
    if (created_) platform::CurrentMessageDriver()->UpdateWindow(View());
}

// The caption comes from the id-0 entry. Size and control geometry come from the template, not
// from rect_. Any class other than Button or msctls_progress32 is shown as text.
platform::WindowView DialogWindow::View() const {
    platform::WindowView view;
    view.handle = reinterpret_cast<std::uintptr_t>(this);
    for (const auto& t : texts_) {
        if (t.id == 0) view.title = t.utf8;
        else view.texts.emplace_back(t.id, t.utf8);
    }
    view.bannerControl = kIdcBanner;
    view.stepControl = kIdcStep;
    view.setSinceShown.assign(setSinceShown_.begin(), setSinceShown_.end());
    view.rangeMin = rangeMin_;
    view.rangeMax = rangeMax_;
    view.position = position_;
    view.visible = visible_;
    view.width = tmpl_.cx * kPixelsPerUnit;
    view.height = tmpl_.cy * kPixelsPerUnit;
    for (const ControlTemplate& c : tmpl_.controls) {
        if (c.id <= 0) continue;
        platform::WindowControl control;
        control.id = c.id;
        const std::string cls = c.cls;
        control.kind = cls == "Button"              ? platform::WindowControl::Kind::Button
                       : cls == "msctls_progress32" ? platform::WindowControl::Kind::Progress
                                                    : platform::WindowControl::Kind::Text;
        control.x = c.x * kPixelsPerUnit;
        control.y = c.y * kPixelsPerUnit;
        control.width = c.cx * kPixelsPerUnit;
        control.height = c.cy * kPixelsPerUnit;
        control.visible = !c.hidden;
        view.controls.push_back(control);
    }
    return view;
}

// With no parent the desktop is the reference. A reference 1000 pixels wide and a window 632 wide
// gives x = left + 184. A window larger than the reference gets a position before the reference's
// origin.
int CenterOnParent(DialogWindow& window) {
    const Rect reference = window.GetParent() != nullptr ? window.GetParent()->GetWindowRect() : kDesktopRect;
    const Rect own = window.GetWindowRect();
    const int x = reference.left + (reference.Width() - own.Width()) / 2;
    const int y = reference.top + (reference.Height() - own.Height()) / 2;
    window.SetWindowPos(x, y);
    return 1;
}

CDistribCard::CDistribCard() : DialogWindow(ProgressTemplate()) {}

void CDistribCard::OnCommand(int) {
    // IDOK and IDCANCEL: nothing, so that Enter and Escape leave the window as it is.
}

// The range message's 0x640000 splits to 0 and 100 in SendMessage, the step is 1, and the bar
// starts at 0. The caption set here replaces the template's.
bool CDistribCard::OnInitDialog() {
    SendMessage(kIdcProgress, PBM_SETRANGE, 0, 0x640000);
    SendMessage(kIdcProgress, PBM_SETSTEP, 1, 0);
    SendMessage(kIdcProgress, PBM_SETPOS, 0, 0);
    CenterOnParent(*this);
    SetTextGbk(0, "UVO发卡功能模块");
    SetTextGbk(kIdcStepLabel, "正在处理：");
    SetTextGbk(kIdcProgressLabel, "总体进度：");
    return true;
}

// The version buffer starts empty because GetModuleVersionText leaves it untouched on failure,
// which gives a title with an empty version. Without moduleAddress, the module that holds this
// code is read.
bool CSelectCPUCardType::OnInitDialog() {
    char version[128] = "";
    GetModuleVersionText(
        moduleAddress != nullptr ? moduleAddress : reinterpret_cast<const void*>(&GetModuleVersionText), version);
    char title[256];
    std::snprintf(title, sizeof title, "NORIX平台发卡模块(版本:%s)", version);
    SetTextGbk(0, title);
    SetTextGbk(kIdcInstruction,
               "        请将NORIX平台企业用户母卡插入到发卡器上，并将待发行的新用户卡放在非接触卡界\r\r"
               "面上，然后在下列框中选择待发卡的类型。");
    SetTextGbk(kIdcVendorGroup, "NORIX平台用户卡类型选择 ");
    SetTextGbk(207, "握奇");
    SetTextGbk(208, "天喻");
    SetTextGbk(209, "恒宝");
    SetTextGbk(210, "南方全球通");
    SetTextGbk(211, "普通白卡");
    SetTextGbk(212, "明华白卡");
    SetTextGbk(213, "华虹");
    SetTextGbk(kIdOk, "确定");
    SetTextGbk(kIdCancel, "取消");
    CenterOnParent(*this);
    return true;
}

// No window is created here. OnInitDialog only fills the texts, which are read back in
// kVendorRadios order so that the chosen index is the vendor.
int CSelectCPUCardType::DoModal() {
    OnInitDialog();
    platform::ChoiceRequest request;
    request.title = Utf8(Text(0));
    request.instruction = Utf8(Text(kIdcInstruction));
    request.group = Utf8(Text(kIdcVendorGroup));
    for (int id : kVendorRadios) request.options.push_back(Utf8(Text(id)));
    request.initial = m_nCardVendor;
    const int chosen = platform::CurrentMessageDriver()->Choose(request);
    // OK with no option checked gives no vendor: taken as Cancel, never as a card of vendor -1.
    if (chosen < 0 || chosen >= static_cast<int>(std::size(kVendorRadios))) {
        NoteFailureReason("用户卡类型选择对话框被取消(未选择卡片厂商)，未发卡");
        return kIdCancel;
    }
    // m_nCardVendor is changed only on OK with an option checked, so after a cancel it keeps the
    // vendor offered as initial.
    m_nCardVendor = chosen;
    return kIdOk;
}

int GetModuleVersionText(const void* addressInModule, char out[128]) {
    const std::string path = com::ModulePathOf(addressInModule);
    if (path.size() < 12) return 0;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return 0;
    const auto* info = static_cast<const ModuleVersionInfo*>(dlsym(module, kVersionInfoSymbol));
    dlclose(module);
    if (info == nullptr) return 0;
    if (info->productVersionMS == 0 && info->productVersionLS == 0) {
        std::memcpy(out, "1.0.0.0", 8);
        return 7;
    }
    char text[64];
    const int n =
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", info->productVersionMS >> 16, info->productVersionMS & 0xFFFF,
                      info->productVersionLS >> 16, info->productVersionLS & 0xFFFF);
    const int length = n < 127 ? n : 127;
    std::memcpy(out, text, static_cast<std::size_t>(length));
    out[length] = '\0';
    return length;
}

}  // namespace norixctl
