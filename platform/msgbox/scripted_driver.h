// Scripted driver: for tests and scripts. Every box shown is recorded (UTF-8, in order) and
// answered by the next queued handler; a handler may also act while the box is up (swap a card,
// change a setting) before it returns the answer. A box with no handler left gets the default
// answer of its style (OK, or Cancel / No where offered). Windows: every state a window goes
// through is recorded, and window creation can be made to fail. Choices are answered from their
// own queue (cancelled when it is empty).
#pragma once

#include "platform/msgbox/msgbox.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class ScriptedMessageDriver : public MessageDriver {
public:
    using Handler = std::function<int(const MessageRequest&)>;

    // Queues a handler for the next box.
    void Then(Handler handler);
    // Queues a plain answer for the next box.
    void ThenAnswer(int answer);

    int Show(const MessageRequest& request) override;

    std::vector<MessageRequest> Shown() const;  // every box so far, in order
    std::vector<std::string> Texts() const;     // their texts
    size_t Pending() const;                     // handlers not used yet
    void Clear();                               // forgets boxes, handlers, windows and choices

    // The next `count` windows cannot be made.
    void FailWindows(int count);
    // Queues the answer of the next choice: an option's index, or kChoiceCancelled.
    void ThenChoose(int index);

    bool OpenWindow(const WindowView& view) override;
    void UpdateWindow(const WindowView& view) override;
    void CloseWindow(std::uintptr_t handle) override;
    int Choose(const ChoiceRequest& request) override;

    std::vector<WindowView> WindowStates() const;  // every state of every window, in order
    std::vector<ChoiceRequest> Choices() const;    // every choice asked, in order

private:
    mutable std::mutex mutex_;
    std::deque<Handler> handlers_;
    std::vector<MessageRequest> shown_;
    int failWindows_ = 0;
    std::vector<WindowView> windows_;
    std::deque<int> choiceAnswers_;
    std::vector<ChoiceRequest> choices_;
};

// Puts a driver in force for a scope and restores the previous one at its end.
class ScopedMessageDriver {
public:
    explicit ScopedMessageDriver(std::shared_ptr<MessageDriver> driver);
    ~ScopedMessageDriver();
    ScopedMessageDriver(const ScopedMessageDriver&) = delete;
    ScopedMessageDriver& operator=(const ScopedMessageDriver&) = delete;

private:
    std::shared_ptr<MessageDriver> previous_;
};

}  // namespace platform
