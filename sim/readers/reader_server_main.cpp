// norix_reader_server: hosts simulated readers and cards for the pcscd reader driver, so that a
// real pcscd shows them, and takes commands on standard input to put cards in and take them out.
//
//   norix_reader_server --conf FOLDER [--driver FILE] [--family w5181|eastriver|d5]...
//
// It writes FOLDER/reader.conf (start `pcscd --foreground -c FOLDER` after "ready"), prints
// "ready 127.0.0.1:PORT" and then answers each command line with "ok ..." or "error: ...":
//   list                               the readers, with their index and whether a card is in
//   insert N challenge [UID]           a small test card (UID in hexadecimal for a contactless one)
//   insert N cpu FILE                  a CPU card from its card image
//   insert N m1 FILE                   a Mifare Classic 1K from its card image
//   remove N                           takes the card out of reader N
//   quit                               (or the end of the input) stops the server
// A card put into a reader that holds one replaces it (a swap).
#include "sim/cpucard/card_image.h"
#include "sim/mifare/mifare_image.h"
#include "sim/readers/reader_server.h"
#include "sim/readers/test_cards.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int Usage() {
    std::cerr << "usage: norix_reader_server --conf FOLDER [--driver FILE] "
                 "[--family w5181|eastriver|d5]...\n";
    return 2;
}

bool ParseHex(const std::string& text, sim::Bytes* bytes) {
    if (text.size() % 2 != 0) return false;
    bytes->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        bytes->push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// Carries out one command line; returns the answer line.
std::string Run(sim::ReaderSet& readers, const std::string& line, bool* quit) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command.empty()) return "";
    if (command == "quit") {
        *quit = true;
        return "ok";
    }
    if (command == "list") {
        std::ostringstream out;
        out << "ok " << readers.ReaderCount();
        for (std::size_t i = 0; i < readers.ReaderCount(); ++i)
            out << "\n" << i << " " << (readers.CardSerial(i) ? "card" : "empty") << " "
                << readers.NameOf(i);
        return out.str();
    }
    std::size_t reader = 0;
    if (!(words >> reader) || reader >= readers.ReaderCount())
        return "error: give the index of a reader (see list)";
    if (command == "remove") {
        readers.Remove(reader);
        return "ok";
    }
    if (command != "insert") return "error: unknown command " + command;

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
    std::string conf, driver = NORIX_IFD_DRIVER;
    auto readers = std::make_shared<sim::ReaderSet>();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--conf") {
            conf = value;
        } else if (arg == "--driver") {
            driver = value;
        } else if (arg == "--family" && value == "w5181") {
            readers->AddFamily(sim::ReaderFamily::W5181);
        } else if (arg == "--family" && value == "eastriver") {
            readers->AddFamily(sim::ReaderFamily::EastRiver);
        } else if (arg == "--family" && value == "d5") {
            readers->AddFamily(sim::ReaderFamily::D5);
        } else {
            return Usage();
        }
    }
    if (conf.empty()) return Usage();
    if (readers->ReaderCount() == 0) readers->AddFamily(sim::ReaderFamily::W5181);

    try {
        sim::ReaderServer server(readers);
        server.WriteReaderConf(conf, driver);
        std::cout << "ready 127.0.0.1:" << server.Port() << std::endl;
        bool quit = false;
        std::string line;
        while (!quit && std::getline(std::cin, line)) {
            const std::string answer = Run(*readers, line, &quit);
            if (!answer.empty()) std::cout << answer << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "norix_reader_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
