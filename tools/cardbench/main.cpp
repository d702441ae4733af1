// cardbench: looks after the card bench of the simulated readers (sim/bench): lists its readers
// and cards, puts cards in, swaps them and takes them out, makes blank cards and shows a card.
#include "platform/cli/command_line.h"
#include "sim/bench/bench_folder.h"
#include "sim/cpucard/card_image_tool.h"
#include "sim/mifare/mifare_image_tool.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr char kAbout[] =
    "The card bench: the simulated readers and the cards in them, kept as files in a folder, which the\n"
    "control's host uses when NORIX_PCSC_PROVIDER=sim. A fresh bench is made on first use.";

constexpr char kCommands[] = R"TEXT(Commands:
  list                     the readers with the card in each, then the cards at hand
  insert READER CARD       put CARD into READER; a card already there goes back to hand
  swap READER CARD         the same: take out what READER holds and put CARD in
  remove READER            take the card out of READER
  new KIND NAME            make a blank card at hand: KIND keycard, psam, m1, or a CPU user
                           card of the vendor dialog's maker 1, 5 or 6: cpu, cpu5, cpu6
                           (newer cards), cpu5old, cpu6old (older cards)
  show CARD                what the card holds (keys are never shown)

READER is the reader's name, its number in the list, or contact, contactless or sam for the
readers of the first family listed (the family the control works with).)TEXT";

int List(const sim::bench::BenchFolder& bench) {
    const auto slots = bench.Readers();
    std::printf("readers of the bench in %s:\n", bench.Folder().c_str());
    for (std::size_t i = 0; i < slots.size(); ++i)
        std::printf("  %zu  %-40s %s\n", i, slots[i].reader.c_str(),
                    slots[i].card.empty() ? "(empty)" : slots[i].card.c_str());
    std::printf("cards at hand:");
    for (const auto& card : bench.CardsAtHand()) std::printf(" %s", card.c_str());
    std::printf("\n");
    return 0;
}

int Show(const sim::bench::BenchFolder& bench, const std::string& card) {
    const std::string path = bench.CardPath(card);
    std::ifstream in(path);
    std::string first;
    if (!in || !std::getline(in, first)) throw std::invalid_argument("no card \"" + card + "\" on the bench");
    const bool mifare = first.rfind("norix-mifare-card", 0) == 0;
    const int rc = mifare ? sim::mifare::RunMifareImageTool({"show", path}, std::cout, std::cerr)
                          : sim::cpucard::RunCardImageTool({"show", path}, std::cout, std::cerr);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    platform::cli::CommandLine cli("cardbench", kAbout);
    std::string folder;
    cli.Custom("--bench", "FOLDER",
               "the bench folder (default: $NORIX_SIM_BENCH, else $XDG_DATA_HOME/norix/bench, else\n"
               "~/.local/share/norix/bench)",
               [&folder](const std::string& name) -> std::string {
                   if (name.empty()) return "needs a folder";
                   folder = name;
                   return "";
               })
        .EnvNote("NORIX_SIM_BENCH", "the bench folder when --bench is not given")
        .Operands({"list", "insert READER CARD", "swap READER CARD", "remove READER", "new KIND NAME", "show CARD"})
        .Epilog(kCommands);
    if (auto exit = cli.Parse(argc, argv)) return *exit;
    if (folder.empty()) folder = sim::bench::DefaultBenchFolder();
    auto Usage = [&cli](const std::string& why) { return cli.UsageError(why); };
    const std::vector<std::string>& args = cli.operands();
    if (args.empty()) return Usage("no command");
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    auto wants = [&](std::size_t n, const char* form) -> bool {
        if (rest.size() == n) return true;
        Usage(std::string(command) + " takes " + form);
        return false;
    };
    if (command != "list" && command != "insert" && command != "swap" && command != "remove" && command != "new" &&
        command != "show")
        return Usage("unknown command " + command);
    sim::bench::BenchFolder bench(folder);
    try {
        bench.EnsureExists();
        if (command == "list") return wants(0, "no arguments") ? List(bench) : 2;
        if (command == "insert" || command == "swap") {
            if (!wants(2, "READER CARD")) return 2;
            bench.Insert(rest[0], rest[1]);
            std::printf("%s is in %s\n", rest[1].c_str(), bench.Readers().at(bench.FindReader(rest[0])).reader.c_str());
            return 0;
        }
        if (command == "remove") {
            if (!wants(1, "READER")) return 2;
            bench.Remove(rest[0]);
            std::printf("%s is empty\n", bench.Readers().at(bench.FindReader(rest[0])).reader.c_str());
            return 0;
        }
        if (command == "new") {
            if (!wants(2, "KIND NAME")) return 2;
            bench.NewCard(rest[0], rest[1]);
            std::printf("blank %s card %s is at hand\n", rest[0].c_str(), rest[1].c_str());
            return 0;
        }
        return wants(1, "CARD") ? Show(bench, rest[0]) : 2;
    } catch (const std::exception& e) {
        return cli.Failure(e.what());
    }
}
