/*
 * Sets up a ReaderSet and exposes it to code under test through the PC/SC API. In-process mode
 * does this with SimPcsc; Pcscd mode forks a real pcscd whose generated reader.conf loads the
 * driver named at build time and points at a ReaderServer serving the same set. Start must run
 * before tests use PC/SC: in Pcscd mode it waits until pcscd lists every reader, then installs the
 * API globally. Once started under pcscd, Insert and Remove change the set and block until pcscd
 * reports the change. The destructor clears the global API, stops pcscd and the server, and
 * deletes the temporary folder.
 */
#include "sim/readers/reader_rig.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef NORIX_IFD_DRIVER
#error "NORIX_IFD_DRIVER must name the reader driver's file"
#endif

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
// Deadline for both pcscd start-up and each wait for a card to come or go.
constexpr auto kServiceTimeout = std::chrono::seconds(15);

std::string Hex(LONG rv) {
    std::ostringstream text;
    text << "0x" << std::hex << static_cast<unsigned long>(rv) << " (" << pcsc_stringify_error(rv) << ")";
    return text.str();
}

}  // namespace

// readers_ is shared with SimPcsc or the ReaderServer, so inserts made through the rig are seen by
// whichever serves PC/SC.
ReaderRig::ReaderRig(Mode mode) : mode_(mode), readers_(std::make_shared<ReaderSet>()) {
    if (mode_ == Mode::InProcess) {
        simPcsc_ = std::make_shared<SimPcsc>(readers_);
        api_ = simPcsc_;
    } else {
        api_ = platform::MakePcscLiteApi();
    }
}

// The global API is cleared first so no caller reaches a pcscd that is being stopped. Folder
// removal errors are ignored.
ReaderRig::~ReaderRig() {
    platform::SetPcscApi(nullptr);
    StopPcscd();
    server_.reset();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// An empty result means pcscd may be started. "private" is allowed outright. "shared" is allowed
// only when no system pcscd answers. Any other value, unset included, is refused.
std::string ReaderRig::WhyNoPcscd() {
    const char* value = std::getenv("NORIX_PCSCD_MODE");
    const std::string mode = value ? value : "";
    if (mode == "private") return {};
    if (mode != "shared") return "pcscd tests need root; run them through in_private_pcscd_namespace.sh";
    // Sharing the machine's socket place: never disturb a pcscd that is already there.
    SCARDCONTEXT context = 0;
    // This goes through the system library directly, not api_: a context that can be established
    // means a pcscd already owns the socket.
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) == SCARD_S_SUCCESS) {
        SCardReleaseContext(context);
        return "a pcscd of this machine is running and no private mount namespace can be made";
    }
    return {};
}

// If StartPcscd throws, the API stays uninstalled and started_ stays false.
void ReaderRig::Start() {
    if (mode_ == Mode::Pcscd) StartPcscd();
    platform::SetPcscApi(api_);
    started_ = true;
}

// Empty before pcscd was ever started. A missing log file reads as empty text.
std::string ReaderRig::PcscdLog() const {
    if (folder_.empty()) return {};
    std::ifstream log(folder_ + "/pcscd.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
}

void ReaderRig::StartPcscd() {
    if (const std::string why = WhyNoPcscd(); !why.empty()) throw std::runtime_error(why);
    // pcscd reads every file of its configuration folder, so its log lies beside that folder.
    if (folder_.empty()) {
        char folder[] = "/tmp/norix-pcscd-XXXXXX";
        if (!mkdtemp(folder)) throw std::runtime_error("cannot make a folder for pcscd");
        folder_ = folder;
    }
    const std::string confFolder = folder_ + "/reader.conf.d";
    std::filesystem::create_directory(confFolder);
    // The server is made once and kept across restarts, so reader indices and the socket stay the
    // same.
    if (!server_) server_ = std::make_unique<ReaderServer>(readers_);
    server_->WriteReaderConf(confFolder, NORIX_IFD_DRIVER);

    const char* pcscd = std::getenv("NORIX_PCSCD");
    // An empty NORIX_PCSCD is treated as unset.
    const std::string program = pcscd && *pcscd ? pcscd : "/usr/sbin/pcscd";
    const std::string logPath = folder_ + "/pcscd.log";
    std::vector<std::string> args = {program, "--foreground", "--debug", "-c", confFolder};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay alive until execv in the child.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pcscd_ = fork();
    if (pcscd_ < 0) throw std::runtime_error("cannot start pcscd");
    if (pcscd_ == 0) {
        // pcscd ends with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the log cannot be opened, the child keeps the inherited output streams.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execv(argv[0], argv.data());
        // _exit skips the test process's exit handlers in the child. The parent then reports that
        // pcscd ended at start.
        _exit(127);
    }

    // Ready when the daemon answers and lists every reader.
    const auto deadline = Clock::now() + kServiceTimeout;
    const std::size_t wanted = readers_->ReaderCount();
    while (true) {
        int status = 0;
        // A reaped pid is set to -1 so StopPcscd never signals a pid that may be reused.
        if (waitpid(pcscd_, &status, WNOHANG) == pcscd_) {
            pcscd_ = -1;
            throw std::runtime_error("pcscd ended at start:\n" + PcscdLog());
        }
        // Ready needs both a context and a reader count equal to the set's.
        if (ServiceAnswers() && ListedNames().size() == wanted) break;
        if (Clock::now() > deadline) throw std::runtime_error("pcscd did not list the readers:\n" + PcscdLog());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cards inserted before start must also be seen by pcscd before tests run.
    for (std::size_t i = 0; i < wanted; ++i) {
        if (readers_->CardSerial(i) != 0) WaitForCard(ListedNameOf(readers_->NameOf(i)), true);
    }
}

void ReaderRig::StopPcscd() {
    // -1 means no pcscd. 0 would be the child's own view of fork and is never stored here.
    if (pcscd_ <= 0) return;
    kill(pcscd_, SIGTERM);
    int status = 0;
    waitpid(pcscd_, &status, 0);
    pcscd_ = -1;
}

void ReaderRig::RestartPcscd() {
    if (mode_ != Mode::Pcscd) throw std::runtime_error("no pcscd to restart in-process");
    StopPcscd();
    StartPcscd();
}

void ReaderRig::StopService() {
    // In-process there is no daemon to kill, so the set is marked unavailable instead.
    if (mode_ == Mode::InProcess) readers_->SetServiceAvailable(false);
    else StopPcscd();
}

bool ReaderRig::ServiceAnswers() {
    SCARDCONTEXT context = 0;
    if (api_->EstablishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS) return false;
    api_->ReleaseContext(context);
    return true;
}

std::vector<std::string> ReaderRig::ListedNames() {
    if (mode_ == Mode::InProcess) return readers_->ListedNames();
    std::vector<std::string> names;
    SCARDCONTEXT context = 0;
    // With no context the list is empty, which the start loop reads as not ready yet.
    if (api_->EstablishContext(SCARD_SCOPE_SYSTEM, &context) != SCARD_S_SUCCESS) return names;
    api_->ListReaders(context, &names);
    api_->ReleaseContext(context);
    return names;
}

std::string ReaderRig::ListedNameOf(std::string_view reader) {
    // Readers are listed in the order of the set, each with a suffix.
    const std::size_t index = readers_->Find(reader);
    std::vector<std::string> names = ListedNames();
    if (index >= names.size() || !names[index].starts_with(reader))
        throw std::runtime_error("reader \"" + std::string(reader) + "\" is not listed in its place");
    return names[index];
}

void ReaderRig::WaitForCard(const std::string& listedName, bool present) {
    SCARDCONTEXT context = 0;
    // Uses the system library rather than api_, since only Pcscd mode waits here.
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) throw std::runtime_error("no PC/SC context: " + Hex(rv));
    SCARD_READERSTATE state{};
    state.szReader = listedName.c_str();
    // UNAWARE makes the first call return the current state at once.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto deadline = Clock::now() + kServiceTimeout;
    bool seen = false;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // +1 keeps the timeout above zero when less than a millisecond is left, which would
        // otherwise turn the wait into a mere poll.
        rv = SCardGetStatusChange(context, static_cast<DWORD>(left.count()) + 1, &state, 1);
        // Any error other than a timeout ends the wait. rv is kept for the message.
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) break;
        const bool isPresent = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (isPresent == present) {
            seen = true;
            break;
        }
        // Feeding the reported state back makes the next call wait for a change from it.
        state.dwCurrentState = state.dwEventState;
    }
    SCardReleaseContext(context);
    if (!seen)
        throw std::runtime_error("pcscd did not see the card " + std::string(present ? "come" : "go") + " in " +
                                 listedName + ": " + Hex(rv) + "\n" + PcscdLog());
}

void ReaderRig::Insert(std::string_view reader, std::shared_ptr<Card> card) {
    // In Pcscd mode, a card already in the reader is removed and awaited first, so pcscd sees a
    // removal and then a new insertion.
    if (mode_ == Mode::Pcscd && started_ && readers_->CardSerial(readers_->Find(reader)) != 0) Remove(reader);
    readers_->Insert(reader, std::move(card));
    if (mode_ == Mode::Pcscd && started_) WaitForCard(ListedNameOf(reader), true);
}

void ReaderRig::Remove(std::string_view reader) {
    readers_->Remove(reader);
    if (mode_ == Mode::Pcscd && started_) WaitForCard(ListedNameOf(reader), false);
}

// Returns an empty string when nothing is left open. In-process it reports SimPcsc's own counts.
// Under pcscd it tries an exclusive connect to each reader holding a card, and any failure is
// taken as a handle still held by the code under test.
std::string ReaderRig::WhatIsLeftOpen() {
    std::ostringstream open;
    if (mode_ == Mode::InProcess) {
        if (simPcsc_->OpenContexts() != 0) open << simPcsc_->OpenContexts() << " context(s) open; ";
        if (simPcsc_->OpenConnections() != 0) open << simPcsc_->OpenConnections() << " connection(s) open; ";
        return open.str();
    }
    // With pcscd not running, nothing can be held.
    if (pcscd_ <= 0) return {};
    SCARDCONTEXT context = 0;
    LONG rv = api_->EstablishContext(SCARD_SCOPE_SYSTEM, &context);
    if (rv != SCARD_S_SUCCESS) return "no PC/SC context: " + Hex(rv);
    for (std::size_t i = 0; i < readers_->ReaderCount(); ++i) {
        if (readers_->CardSerial(i) == 0) continue;
        const std::string name = ListedNameOf(readers_->NameOf(i));
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        rv = api_->Connect(context, name, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol);
        // LEAVE_CARD keeps the check from resetting the card.
        if (rv == SCARD_S_SUCCESS) api_->Disconnect(card, SCARD_LEAVE_CARD);
        else open << name << " is still held: " << Hex(rv) << "; ";
    }
    api_->ReleaseContext(context);
    return open.str();
}

}  // namespace sim
