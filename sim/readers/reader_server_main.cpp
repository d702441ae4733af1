// norix_reader_server: hosts simulated readers and cards for the pcscd reader driver, so that a
// real pcscd shows them, and takes commands on standard input to put cards in and take them out
// (norix_reader_server --help lists its options and commands). When it ends (quit, the end of its
// input, SIGTERM, SIGINT or SIGHUP) it removes what it made: the reader list, the folder for it when
// it made that, and its socket.
#include "platform/cli/command_line.h"
#include "platform/pcsc/pcsc.h"
#include "sim/bench/bench_folder.h"
#include "sim/bench/bench_reader_source.h"
#include "sim/cpucard/card_image.h"
#include "sim/mifare/mifare_image.h"
#include "sim/readers/reader_server.h"
#include "sim/readers/test_cards.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr char kCommands[] = R"TEXT(Commands on standard input, one a line, each answered with "ok ..." or "error: ...":
  list                      the readers, with their index and whether a card is in
  insert N challenge [UID]  a small test card (UID in hexadecimal for a contactless one)
  insert N cpu FILE         a CPU card from its card image (norix_cpucard_image)
  insert N m1 FILE          a Mifare Classic 1K from its card image (norix_mifare_image)
  remove N                  takes the card out of reader N
  quit                      (or the end of the input, SIGTERM, Ctrl-C) stops the server
A card put into a reader that holds one replaces it (a swap). When the server stops it removes
FOLDER/reader.conf, FOLDER itself when it made it, and its socket.
With --bench the readers and cards are those of the card bench: put cards in, swap and take them
out with cardbench (insert and remove are refused), and each card is saved to its file
when its connection ends (pcscd powers it down), as the bench saves every card.)TEXT";

// pcscd reads every file of its configuration folder as a reader list, and loads the driver each
// list names, so the folder holds reader.conf alone and only this user can change it: it is made
// (mode 0700) when missing, and refused when it holds anything else, is not this user's own, or
// may be written by others. `made` tells whether it was made here.
std::string PrepareConfFolder(const std::string& folder, bool* made) {
    namespace fs = std::filesystem;
    *made = false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return "cannot look at the folder " + folder + ": " + platform::cli::SystemReason();
        if (::mkdir(folder.c_str(), 0700) != 0)
            return "cannot make the folder " + folder + ": " + platform::cli::SystemReason();
        *made = true;
        return "";
    }
    if (S_ISLNK(st.st_mode)) return folder + " is a symbolic link: give the folder itself";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != ::geteuid())
        return folder + " belongs to user " + std::to_string(st.st_uid) + ", not to user " +
               std::to_string(::geteuid()) + ": pcscd loads what its reader lists name, so give a folder of your own";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return folder + " may be written by others than its owner, who could change what pcscd loads (chmod go-w " +
               folder + ")";
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return "cannot read the folder " + folder + ": " + error.message();
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name != "reader.conf")
            return folder + " holds " + name +
                   ": pcscd reads every file of its folder, so give a folder that holds nothing else";
    }
    return "";
}

// Standard input, line by line, until `quit`, its end, or one of the stopping signals.
class Input {
public:
    // Blocks the stopping signals (before any thread starts, so that all threads keep them
    // blocked) and takes them through a descriptor instead.
    Input() {
        sigset_t stopping;
        sigemptyset(&stopping);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopping, signal);
        ::sigprocmask(SIG_BLOCK, &stopping, nullptr);
        signals_ = ::signalfd(-1, &stopping, SFD_CLOEXEC);
        ::signal(SIGPIPE, SIG_IGN);  // a closed standard output is no reason to stop unclean
    }
    ~Input() {
        if (signals_ >= 0) ::close(signals_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // The next line; false at the end of the input or at a stopping signal.
    bool Next(std::string* line) {
        for (;;) {
            if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
                *line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            if (ended_) {
                if (pending_.empty()) return false;
                line->swap(pending_);
                pending_.clear();
                return true;
            }
            pollfd fds[2] = {{0, POLLIN, 0}, {signals_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) ended_ = true;
            else pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int signals_ = -1;
    std::string pending_;
    bool ended_ = false;
};

bool ParseHex(const std::string& text, sim::Bytes* bytes) {
    if (text.size() % 2 != 0) return false;
    bytes->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1 || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        bytes->push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// Carries out one command line on the served readers; returns the answer line. `set` is the
// server's own reader set, null on the bench, whose cards are moved with cardbench.
std::string Run(sim::ReaderSource& served, sim::ReaderSet* set, const std::string& line, bool* quit) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command.empty()) return "";
    if (command == "quit") {
        *quit = true;
        return "ok";
    }
    if (command != "list" && command != "insert" && command != "remove")
        return "error: unknown command " + command + " (list, insert, remove, quit)";
    if (command == "list") {
        std::ostringstream out;
        out << "ok " << served.ReaderCount();
        for (std::size_t i = 0; i < served.ReaderCount(); ++i)
            out << "\n" << i << " " << (served.CardSerial(i) ? "card" : "empty") << " " << served.NameOf(i);
        return out.str();
    }
    if (set == nullptr) return "error: the cards of the bench are put in and taken out with cardbench";
    sim::ReaderSet& readers = *set;
    std::size_t reader = 0;
    if (!(words >> reader) || reader >= readers.ReaderCount()) return "error: give the index of a reader (see list)";
    if (command == "remove") {
        readers.Remove(reader);
        return "ok";
    }

    std::string kind, argument;
    words >> kind >> argument;
    std::shared_ptr<sim::Card> card;
    try {
        if (kind == "challenge") {
            sim::Bytes uid;
            if (!argument.empty() && !ParseHex(argument, &uid))
                return "error: the UID must be hexadecimal digits, two a byte";
            card = std::make_shared<sim::ChallengeCard>(uid);
        } else if (kind == "cpu" && !argument.empty()) {
            card = sim::cpucard::LoadCardImage(argument);
        } else if (kind == "m1" && !argument.empty()) {
            card = sim::mifare::LoadMifareImage(argument);
        } else {
            return "error: insert N challenge [UID] | insert N cpu FILE | insert N m1 FILE";
        }
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    readers.Insert(reader, card);
    return "ok";
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli(
        "norix_reader_server",
        "Hosts simulated readers and cards for a real pcscd: it writes FOLDER/reader.conf for the reader\n"
        "driver, prints \"ready SOCKET\", then takes commands on standard input. Start\n"
        "pcscd --foreground -c FOLDER after \"ready\". pcscd reads every file of FOLDER, so FOLDER must\n"
        "hold nothing but reader.conf and be yours alone; it is made when missing. The driver reaches\n"
        "the server through SOCKET, in a folder of its own in $TMPDIR (else /tmp) that only you can\n"
        "enter; only your own user and root (pcscd) are served.");
    std::string conf, driver = NORIX_IFD_DRIVER, bench;
    bool familyGiven = false;
    long idleSeconds = 60, maxConnections = 512;
    auto readers = std::make_shared<sim::ReaderSet>();
    readers->SetLogKept(false);  // nobody reads the log of the program's readers: it would only grow
    cli.Text("--conf", "FOLDER", "the folder for pcscd's reader list", &conf)
        .Text("--driver", "FILE", "the reader driver pcscd loads", &driver)
        .Custom(
            "--family", "NAME",
            "add the readers of a family: w5181, eastriver or d5, in the order given\n(default w5181)",
            [&readers, &familyGiven](const std::string& family) -> std::string {
                familyGiven = true;
                if (family == "w5181") readers->AddFamily(sim::ReaderFamily::W5181);
                else if (family == "eastriver") readers->AddFamily(sim::ReaderFamily::EastRiver);
                else if (family == "d5") readers->AddFamily(sim::ReaderFamily::D5);
                else return "unknown family \"" + family + "\" (w5181, eastriver, d5)";
                return "";
            },
            true)
        .Custom("--bench", "FOLDER",
                "serve the readers and cards of the card bench in FOLDER (the bench of cardbench and\n"
                "NORIX_PCSC_PROVIDER=sim; made fresh when it holds none) instead of readers of its own",
                [&bench](const std::string& folder) -> std::string {
                    if (folder.empty()) return "needs a folder";
                    bench = folder;
                    return "";
                })
        .Require("--conf")
        .EnvNumber("NORIX_READER_SERVER_IDLE_S",
                   "seconds a driver connection may send nothing before it is closed (pcscd asks each\n"
                   "reader about every 0.4 s while it runs)",
                   1, 86400, &idleSeconds)
        .EnvNumber("NORIX_READER_SERVER_MAX_CONNECTIONS",
                   "driver connections served at once (pcscd keeps one per reader); more are closed", 1, 100000,
                   &maxConnections)
        .Epilog(kCommands);
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    if (conf.empty()) return cli.UsageError("--conf: the folder name is empty");
    if (!bench.empty() && familyGiven) return cli.UsageError("--family: the bench has its own readers (--bench)");
    if (readers->ReaderCount() == 0) readers->AddFamily(sim::ReaderFamily::W5181);
    if (access(driver.c_str(), R_OK) != 0)
        return cli.Failure("the reader driver " + driver + ": " + platform::cli::SystemReason());
    Input input;  // before any thread: the stopping signals are taken by the input loop
    bool madeConf = false;
    if (const std::string why = PrepareConfFolder(conf, &madeConf); !why.empty()) return cli.Failure(why);
    const std::string readerConf = conf + "/reader.conf";

    int status = 0;
    try {
        std::shared_ptr<sim::ReaderSource> served;
        if (!bench.empty()) {
            // The bench's own provider, as NORIX_PCSC_PROVIDER=sim loads it, on this folder.
            sim::bench::BenchFolder(bench).EnsureExists();
            ::setenv("NORIX_SIM_BENCH", bench.c_str(), 1);
            ::setenv("NORIX_PCSC_PROVIDER", "sim", 1);
            served = std::make_shared<sim::bench::BenchReaderSource>(bench, platform::PcscApiFromSetting());
        } else {
            served = sim::SourceOf(readers);
        }
        sim::ReaderServer server(served, {static_cast<int>(idleSeconds * 1000), static_cast<int>(maxConnections)});
        server.WriteReaderConf(conf, driver);
        std::cout << "ready " << server.SocketPath() << std::endl;
        bool quit = false;
        std::string line;
        while (!quit && input.Next(&line)) {
            const std::string answer = Run(*served, bench.empty() ? readers.get() : nullptr, line, &quit);
            if (!answer.empty()) std::cout << answer << std::endl;
        }
        // The server stops (its connections end, their cards are powered down) before the bench's
        // cards are let go and saved.
        server.Stop();
    } catch (const std::exception& e) {
        status = cli.Failure(e.what());
    }
    ::unlink(readerConf.c_str());
    if (madeConf) ::rmdir(conf.c_str());
    return status;
}
