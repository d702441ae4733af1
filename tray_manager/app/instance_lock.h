#pragma once
// The one-copy rule of orv_scs: a lock file in the user's runtime folder, held with flock for as
// long as the program runs. The lock's descriptor is never passed to a started program, so a server
// that outlives orv_scs (the FastCGI server is never stopped) cannot keep the lock held.

#include <string>

namespace orv {

// The folder that holds the lock and the control socket, in `folder`: $XDG_RUNTIME_DIR when set,
// otherwise /tmp/orv_scs-UID, made for the user alone. False, with `why`, when that cannot be used.
bool InstanceFolder(std::string& folder, std::string& why);

class InstanceLock {
public:
    enum class State {
        kTaken,   // this copy holds the lock
        kHeld,    // another copy holds it
        kFailed,  // the lock file cannot be made or locked; Error() says why
    };

    // Opens (making it when missing) FOLDER/orv_scs.lock and tries to lock it without waiting.
    explicit InstanceLock(const std::string& folder);
    ~InstanceLock();  // releases the lock
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State state() const { return state_; }
    const std::string& Error() const { return error_; }
    const std::string& Path() const { return path_; }
    void Release();

private:
    State state_ = State::kFailed;
    std::string path_;
    std::string error_;
    int fd_ = -1;
};

}  // namespace orv
