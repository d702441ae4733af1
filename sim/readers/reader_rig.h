// Test support: a simulated reader set made available to the engine's PC/SC seam either
// in-process or through a real pcscd (started by the rig as its direct child, with the reader
// server and the reader driver of this folder). Tests write their scenarios once and run them
// both ways.
//
// Through pcscd the rig needs pcscd's fixed socket place for itself: tests run through
// tests/in_private_pcscd_namespace.sh, and WhyNoPcscd() says when that could not be arranged.
#pragma once

#include "platform/pcsc/pcsc.h"
#include "sim/readers/reader_server.h"
#include "sim/readers/reader_set.h"
#include "sim/readers/sim_pcsc.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class ReaderRig {
public:
    enum class Mode { InProcess, Pcscd };

    explicit ReaderRig(Mode mode);
    ~ReaderRig();  // stops pcscd and the server, puts back the seam's provider

    // Empty when this process may start its own pcscd; otherwise why not (for a skipped test).
    static std::string WhyNoPcscd();

    Mode GetMode() const { return mode_; }
    ReaderSet& Readers() { return *readers_; }

    // Makes the readers known to the service and installs the provider in the seam. Add the
    // readers before; cards may come before or after. Throws std::runtime_error (with pcscd's
    // log) when the service does not come up.
    void Start();

    // Puts a card into a reader (taking out one that is there) or takes it out, and returns once
    // the service has seen it.
    void Insert(std::string_view reader, std::shared_ptr<Card> card);
    void Remove(std::string_view reader);

    // The PC/SC service as the engine sees it (also available before Start()).
    platform::PcscApi& Api() { return *api_; }

    // The reader names the service lists.
    std::vector<std::string> ListedNames();

    // Empty when nothing the engine opened is open any more; otherwise what is still open.
    // In-process this is the service's own count of contexts and connections; through pcscd
    // every reader holding a card must accept an exclusive connection.
    std::string WhatIsLeftOpen();

    // The in-process service (its counts of open contexts and connections); null through pcscd.
    SimPcsc* InProcessService() { return simPcsc_.get(); }

    // Makes the service unreachable (in-process: "no service"; pcscd: stops the daemon).
    void StopService();

    std::string PcscdLog() const;

    // Through pcscd: stops the daemon and starts a new one over the same reader server, as a
    // machine's pcscd that is restarted; returns once it lists the readers again.
    void RestartPcscd();
    // The reader server behind pcscd (null in-process or before Start()).
    const ReaderServer* Server() const { return server_.get(); }

private:
    void StartPcscd();
    void StopPcscd();
    bool ServiceAnswers();
    void WaitForCard(const std::string& listedName, bool present);
    std::string ListedNameOf(std::string_view reader);

    Mode mode_;
    std::shared_ptr<ReaderSet> readers_;
    std::shared_ptr<SimPcsc> simPcsc_;
    std::shared_ptr<platform::PcscApi> api_;
    std::unique_ptr<ReaderServer> server_;
    std::string folder_;
    pid_t pcscd_ = -1;
    bool started_ = false;
};

}  // namespace sim
