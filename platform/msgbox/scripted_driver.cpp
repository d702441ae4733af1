#include "platform/msgbox/scripted_driver.h"

namespace platform {

void ScriptedMessageDriver::Then(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void ScriptedMessageDriver::ThenAnswer(int answer) {
    Then([answer](const MessageRequest&) { return answer; });
}

int ScriptedMessageDriver::Show(const MessageRequest& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.push_back(request);
        if (!handlers_.empty()) {
            handler = std::move(handlers_.front());
            handlers_.pop_front();
        }
    }
    // Outside the lock: a handler may show a box itself or look at what was shown.
    return handler ? handler(request) : DefaultAnswer(request.style);
}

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
}

ScopedMessageDriver::ScopedMessageDriver(std::shared_ptr<MessageDriver> driver) : previous_(CurrentMessageDriver()) {
    SetMessageDriver(std::move(driver));
}

ScopedMessageDriver::~ScopedMessageDriver() { SetMessageDriver(std::move(previous_)); }

}  // namespace platform
