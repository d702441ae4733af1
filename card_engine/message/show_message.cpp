#include "card_engine/message/show_message.h"

#include "card_engine/util/caller_fault.h"
#include "platform/msgbox/msgbox.h"
#include "platform/text/text.h"

#include <cstring>

namespace {

// The faults the utility layer reports become the control's message boxes wherever this layer
// is part of the program.
[[maybe_unused]] const CallerFaultReport kPreviousReport = SetCallerFaultReport(&ShowMessage);

}  // namespace

namespace {

// Plain buffers: the module this layer is part of may be unloaded while threads that used it go
// on, so its thread-local data must need no destructor.
thread_local char t_reason[512];

struct NotedReasons {
    static constexpr int kKept = 4;
    char text[kKept][320];
    bool inNextBox[kKept];  // ends the next box (t_reason holds it)
    bool shown[kKept];      // a box showed it
    int count;
};
thread_local NotedReasons t_noted;

}  // namespace

void SetReasonForNextMessage(const std::string& gbkReason) {
    platform::CopyToBuffer(t_reason, sizeof t_reason, gbkReason, platform::kCodePageGbk);
    // The reason that waited for a box no longer does.
    for (int i = 0; i < t_noted.count; ++i) t_noted.inNextBox[i] = false;
}

void NoteFailureReason(const std::string& gbkReason, bool alsoInNextBox) {
    if (gbkReason.empty()) return;
    if (alsoInNextBox) SetReasonForNextMessage("(原因:" + gbkReason + ")");
    char text[sizeof t_noted.text[0]];
    platform::CopyToBuffer(text, sizeof text, gbkReason, platform::kCodePageGbk);
    int i = 0;
    while (i < t_noted.count && std::strcmp(t_noted.text[i], text) != 0) ++i;
    if (i < t_noted.count) {
        t_noted.inNextBox[i] = t_noted.inNextBox[i] || alsoInNextBox;
        return;
    }
    if (t_noted.count == NotedReasons::kKept) return;
    std::memcpy(t_noted.text[i], text, sizeof text);
    t_noted.inNextBox[i] = alsoInNextBox;
    t_noted.shown[i] = false;
    ++t_noted.count;
}

struct CallReasons::Saved {
    NotedReasons noted;
};

CallReasons::CallReasons() : saved_(std::make_unique<Saved>(Saved{t_noted})) { t_noted.count = 0; }

CallReasons::~CallReasons() { t_noted = saved_->noted; }

std::string CallReasons::Take() {
    std::string reasons;
    for (int i = 0; i < t_noted.count; ++i) {
        if (t_noted.shown[i]) continue;
        if (!reasons.empty()) reasons += "；";
        reasons += t_noted.text[i];
    }
    t_noted.count = 0;
    return reasons;
}

void ShowMessage(const char* gbkText) {
    std::string gbk = gbkText ? gbkText : "";
    if (t_reason[0] != '\0') {
        gbk += t_reason;
        t_reason[0] = '\0';
        for (int i = 0; i < t_noted.count; ++i) {
            t_noted.shown[i] = t_noted.shown[i] || t_noted.inNextBox[i];
            t_noted.inNextBox[i] = false;
        }
    }
    const std::u16string text = platform::GbkToDisplayUtf16(gbk.c_str());
    platform::ShowMessageBox(platform::Utf16ToUtf8(text), kControlTitle, platform::MB_OK);
}

void SetWindowTextGbk(const char* gbkText, TextWindow& window) {
    window.SetText(platform::GbkToDisplayUtf16(gbkText ? gbkText : ""));
}
