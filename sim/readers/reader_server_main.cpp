// norix_reader_server: hosts simulated readers and cards for the pcscd reader driver, so that a
// real pcscd shows them, and takes commands on standard input to put cards in and take them out
// (norix_reader_server --help lists its options and commands).
#include "platform/cli/command_line.h"
#include "platform/pcsc/pcsc.h"
#include "sim/bench/bench_folder.h"
#include "sim/bench/bench_reader_source.h"
#include "sim/cpucard/card_image.h"
#include "sim/mifare/mifare_image.h"
#include "sim/readers/reader_server.h"
#include "sim/readers/test_cards.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <cstring>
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
  quit                      (or the end of the input) stops the server
A card put into a reader that holds one replaces it (a swap).
With --bench the readers and cards are those of the card bench: put cards in, swap and take them
out with cardbench (insert and remove are refused), and each card is saved to its file
when its connection ends (pcscd powers it down), as the bench saves every card.)TEXT";

// pcscd reads every file of its configuration folder as a reader list, so the folder holds
// reader.conf alone: it is made when missing, and refused when it holds anything else.
std::string PrepareConfFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::exists(folder, error)) {
        if (!fs::create_directories(folder, error)) return "cannot make the folder " + folder + ": " + error.message();
        return "";
    }
    if (!fs::is_directory(folder, error)) return folder + " is not a folder";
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
        "driver, prints \"ready 127.0.0.1:PORT\", then takes commands on standard input. Start\n"
        "pcscd --foreground -c FOLDER after \"ready\". pcscd reads every file of FOLDER, so FOLDER must\n"
        "hold nothing but reader.conf; it is made when missing.");
    std::string conf, driver = NORIX_IFD_DRIVER, bench;
    bool familyGiven = false;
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
        .Epilog(kCommands);
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    if (conf.empty()) return cli.UsageError("--conf: the folder name is empty");
    if (!bench.empty() && familyGiven) return cli.UsageError("--family: the bench has its own readers (--bench)");
    if (readers->ReaderCount() == 0) readers->AddFamily(sim::ReaderFamily::W5181);
    if (access(driver.c_str(), R_OK) != 0)
        return cli.Failure("the reader driver " + driver + ": " + platform::cli::SystemReason());
    if (const std::string why = PrepareConfFolder(conf); !why.empty()) return cli.Failure(why);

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
        sim::ReaderServer server(served);
        server.WriteReaderConf(conf, driver);
        std::cout << "ready 127.0.0.1:" << server.Port() << std::endl;
        bool quit = false;
        std::string line;
        while (!quit && std::getline(std::cin, line)) {
            const std::string answer = Run(*served, bench.empty() ? readers.get() : nullptr, line, &quit);
            if (!answer.empty()) std::cout << answer << std::endl;
        }
        // The server stops (its connections end) before the bench's cards are let go and saved.
        server.Stop();
    } catch (const std::exception& e) {
        return cli.Failure(e.what());
    }
    return 0;
}
