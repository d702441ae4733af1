/*
 * Implements the recording driver. The methods that touch state take mutex_, and boxes and choices
 * are answered first in, first out from handlers_ and choiceAnswers_. Each shown request, window
 * state and choice is appended for later reading. ScopedMessageDriver swaps the process-wide
 * driver for a scope by saving CurrentMessageDriver in its constructor.
 */
#include "platform/msgbox/scripted_driver.h"

namespace platform {

void ScriptedMessageDriver::Then(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void ScriptedMessageDriver::ThenAnswer(int answer) {
    // The answer is captured by value; the handler ignores the request it receives.
    Then([answer](const MessageRequest&) { return answer; });
}

int ScriptedMessageDriver::Show(const MessageRequest& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.push_back(request);
        if (!handlers_.empty()) {
            // Each handler is used once, in queue order; the request is recorded even when no
            // handler is left.
            handler = std::move(handlers_.front());
            handlers_.pop_front();
        }
    }
    // Outside the lock: a handler may show a box itself or look at what was shown.
    return handler ? handler(request) : DefaultAnswer(request.style);
}

// Returns a copy taken under the lock, so it can be read while other threads keep showing boxes.
std::vector<MessageRequest> ScriptedMessageDriver::Shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

std::vector<std::string> ScriptedMessageDriver::Texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& r : shown_) texts.push_back(r.text);
    return texts;
}

size_t ScriptedMessageDriver::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handlers_.size();
}

void ScriptedMessageDriver::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.clear();
    shown_.clear();
    // Pending window failures are cancelled too.
    failWindows_ = 0;
    windows_.clear();
    choiceAnswers_.clear();
    choices_.clear();
}

void ScriptedMessageDriver::FailWindows(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    failWindows_ = count;
}

void ScriptedMessageDriver::ThenChoose(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    choiceAnswers_.push_back(index);
}

bool ScriptedMessageDriver::OpenWindow(const WindowView& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each refused window uses up one of the count, and refused windows are not recorded.
    if (failWindows_ > 0) {
        --failWindows_;
        return false;
    }
    windows_.push_back(view);
    return true;
}

void ScriptedMessageDriver::UpdateWindow(const WindowView& view) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each update is appended rather than merged, so WindowStates holds a window's whole history.
    windows_.push_back(view);
}

void ScriptedMessageDriver::CloseWindow(std::uintptr_t) {}

int ScriptedMessageDriver::Choose(const ChoiceRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    choices_.push_back(request);
    if (choiceAnswers_.empty()) return kChoiceCancelled;
    const int answer = choiceAnswers_.front();
    choiceAnswers_.pop_front();
    return answer;
}

std::vector<WindowView> ScriptedMessageDriver::WindowStates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_;
}

std::vector<ChoiceRequest> ScriptedMessageDriver::Choices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return choices_;
}

// previous_ is read before the new driver is set; when none was set, it is the console driver that
// CurrentMessageDriver installs.
ScopedMessageDriver::ScopedMessageDriver(std::shared_ptr<MessageDriver> driver) : previous_(CurrentMessageDriver()) {
    SetMessageDriver(std::move(driver));
}

ScopedMessageDriver::~ScopedMessageDriver() { SetMessageDriver(std::move(previous_)); }

}  // namespace platform
