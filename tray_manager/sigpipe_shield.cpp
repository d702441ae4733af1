/*
 * Blocks SIGPIPE for the calling thread while the shield lives, noting whether one was already
 * pending; on destruction it drains only SIGPIPEs raised in the meantime, then restores the
 * earlier mask.
 */
#include "tray_manager/sigpipe_shield.h"

#include <ctime>
#include <pthread.h>

namespace orv {
namespace {

sigset_t PipeOnly() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
}

}  // namespace

SigpipeShield::SigpipeShield() {
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    const sigset_t pipe = PipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeShield::~SigpipeShield() {
    if (!wasPending_) {
        const sigset_t pipe = PipeOnly();
        const timespec now{0, 0};
        // A zero timeout turns sigtimedwait into a poll that takes one pending SIGPIPE per pass.
        while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace orv
