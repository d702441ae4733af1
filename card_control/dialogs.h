// The control's windows as models: a dialog made from its template holds its texts by control id,
// its progress bar, its rectangle and whether it is shown, and hands its state to the message
// layer's driver at every change (console line, Qt window, or the scripted record of tests).
//
// CDistribCard is the modeless progress window in which every card workflow runs; it owns the six
// card-role records the workflows pass to the card engine and the busy flag that turns re-entry
// away. CSelectCPUCardType is the modal choice of the blank user card's maker.
#pragma once

#include "card_engine/reader/card_op_context.h"
#include "platform/msgbox/msgbox.h"

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norixctl {

// Command and control ids of the templates.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdcProgress = 201;       // the bar
inline constexpr int kIdcStep = 203;           // the current step
inline constexpr int kIdcProgressLabel = 204;  // "总体进度："
inline constexpr int kIdcBanner = 205;         // the operation banner
inline constexpr int kIdcStepLabel = 206;      // "正在处理："
inline constexpr int kIdcInstruction = 214;
inline constexpr int kIdcVendorGroup = 215;

inline constexpr int kTemplatePropPage = 200;
inline constexpr int kTemplateProgress = 201;
inline constexpr int kTemplateVendor = 203;

// ShowWindow commands and progress-bar messages, with their Windows values.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_RESTORE = 9;
inline constexpr unsigned PBM_SETRANGE = 0x401;
inline constexpr unsigned PBM_SETPOS = 0x402;
inline constexpr unsigned PBM_SETSTEP = 0x404;

struct ControlTemplate {
    int id;
    const char* cls;   // "Button", "Static", "msctls_progress32"
    const char* text;  // GBK
    int x, y, cx, cy;  // dialog units
    bool groupStart;   // WS_GROUP: the first button of a radio group
    bool hidden;       // stored without WS_VISIBLE
};

struct DialogTemplate {
    int id;
    const char* caption;  // GBK
    int cx, cy;           // dialog units
    std::span<const ControlTemplate> controls;
};

const DialogTemplate& ProgressTemplate();
const DialogTemplate& VendorTemplate();
const DialogTemplate& PropPageTemplate();

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

// The screen that a window without a parent is centred on.
inline constexpr Rect kDesktopRect{0, 0, 1024, 768};

// A dialog made from a template. Texts are UTF-16, as the window holds them.
class DialogWindow {
public:
    explicit DialogWindow(const DialogTemplate& tmpl, DialogWindow* parent = nullptr);
    virtual ~DialogWindow();
    DialogWindow(const DialogWindow&) = delete;
    DialogWindow& operator=(const DialogWindow&) = delete;

    // Makes the modeless window (hidden) and runs OnInitDialog; false when the window cannot be
    // made.
    bool Create();
    bool Created() const { return created_; }

    void ShowWindow(int command);
    bool Visible() const { return visible_; }

    // Control 0 is the window's own title.
    void SetText(int controlId, std::u16string text);
    std::u16string Text(int controlId) const;
    // Sets a GBK text as SetWindowTextGbk does (traditional characters under OEM code page 950).
    void SetTextGbk(int controlId, const char* gbk);

    // The progress bar's messages; other messages are ignored (0).
    long SendMessage(int controlId, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);
    int RangeMin() const { return rangeMin_; }
    int RangeMax() const { return rangeMax_; }
    int Step() const { return step_; }
    int Position() const { return position_; }

    DialogWindow* GetParent() const { return parent_; }
    Rect GetWindowRect() const { return rect_; }
    // Moves the window, size kept (SWP_NOSIZE).
    void SetWindowPos(int x, int y);

    // A command reached the window (Enter is IDOK, Escape IDCANCEL).
    virtual void OnCommand(int id);

protected:
    virtual bool OnInitDialog() { return true; }
    void Publish();
    // The window's whole state for the driver: texts, bar, template.
    platform::WindowView View() const;
    const DialogTemplate& tmpl_;

private:
    DialogWindow* parent_;
    bool created_ = false;
    bool visible_ = false;
    Rect rect_;
    // The controls' texts, each with its UTF-8 form for the driver, converted when it is set:
    // the view is published at every change, with every text in it.
    struct ControlTextValue {
        int id;
        std::u16string value;
        std::string utf8;
    };
    std::vector<ControlTextValue> texts_;
    std::set<int> setSinceShown_;  // ids of the texts set since the window was last shown
    int rangeMin_ = 0, rangeMax_ = 100, step_ = 10, position_ = 0;
};

// Centres the window on its parent, or on the desktop when it has none (halves truncated toward
// zero), keeping its size; returns 1.
int CenterOnParent(DialogWindow& window);

class CDistribCard : public DialogWindow {
public:
    CDistribCard();

    // Enter and Escape (IDOK, IDCANCEL) go to one empty handler: the window stays.
    void OnCommand(int id) override;

    // What the workflows do to the window: banner (205), step (203), bar position.
    void Banner(const char* gbk) { SetTextGbk(kIdcBanner, gbk); }
    void StepText(const char* gbk) { SetTextGbk(kIdcStep, gbk); }
    void Progress(int position) { SendMessage(kIdcProgress, PBM_SETPOS, static_cast<std::uintptr_t>(position), 0); }

    std::int32_t m_bBusy = 0;
    CardOpContext m_ctxRootCard;
    CardOpContext m_ctxM1Card;
    CardOpContext m_ctxContactless;
    CardOpContext m_ctxPsam;
    CardOpContext m_ctxKeyCard;
    CardOpContext m_ctxPurse;

protected:
    bool OnInitDialog() override;
};

class CSelectCPUCardType : public DialogWindow {
public:
    CSelectCPUCardType() : DialogWindow(VendorTemplate()) {}

    // Runs the dialog modally: IDOK with m_nCardVendor set to the chosen index (template order:
    // 0 普通白卡, 1 握奇, 2 天喻, 3 南方全球通, 4 恒宝, 5 明华白卡, 6 华虹), else IDCANCEL (also when
    // the dialog is closed without a choice).
    int DoModal();

    std::int32_t m_nCardVendor = 0;
    // An address in the module whose version the title shows: this one's own by default.
    const void* moduleAddress = nullptr;

protected:
    bool OnInitDialog() override;
};

// The module's product version "%u.%u.%u.%u" from the version record of the module that holds
// `addressInModule`, into `out` (128 bytes, at most 127 characters and the NUL); the text's
// length. Without a module file name of at least 12 characters, or without a version record:
// 0 and `out` unchanged; a record whose version is empty: "1.0.0.0" and 7.
int GetModuleVersionText(const void* addressInModule, char out[128]);

}  // namespace norixctl
