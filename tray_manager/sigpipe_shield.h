#pragma once
// Keeps SIGPIPE from the calling thread while it writes to sockets: a write to a connection that
// the peer has closed then fails with EPIPE instead of ending the process. A SIGPIPE raised
// meanwhile is taken off the thread before the old signal mask comes back. The process's signal
// handling is left alone, so programs started later get it unchanged.

#include <csignal>

namespace orv {

class SigpipeShield {
public:
    SigpipeShield();
    ~SigpipeShield();
    SigpipeShield(const SigpipeShield&) = delete;
    SigpipeShield& operator=(const SigpipeShield&) = delete;

private:
    sigset_t old_;
    bool wasPending_ = false;
};

}  // namespace orv
