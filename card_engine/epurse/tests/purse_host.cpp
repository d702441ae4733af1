// A host that runs one e-purse operation in a process of its own, as a host that runs one process
// per call does: the user card and the PSAM come from image files and go back into them after
// the operation; the register and the log root are the settings of the environment. It prints
// what the operation returned and the texts of the boxes it showed, one per line:
//
//     code N / balance N / counter N / number N / text TEXT ...
//
// --hang-after-ins XX: once the user card has carried out the first command with instruction XX
// (hexadecimal), the images are saved, "hung" is printed and the host waits, before the reply
// reaches the engine, to be killed.
// --east-river: the readers are of the EastRiver family (else W5181).
#include "card_engine/epurse/tests/money_cards.h"
#include "platform/msgbox/scripted_driver.h"
#include "sim/cpucard/card_image.h"
#include "sim/readers/reader_rig.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

using namespace money_test;

const char* const kUsage =
    "usage: purse_host OP AMOUNT USER_IMAGE PSAM_IMAGE [--random-uid] [--hang-after-ins XX] [--east-river]\n"
    "  OP: load-key, load-psam, deduct-key or deduct-psam\n";

int Usage(const char* what) {
    std::fprintf(stderr, "purse_host: %s\n%s", what, kUsage);
    return 2;
}

class HangingCard : public sim::Card {
public:
    HangingCard(std::shared_ptr<sim::cpucard::CpuCard> user, std::shared_ptr<sim::cpucard::CpuCard> psam,
                std::uint8_t ins, std::string userPath, std::string psamPath)
        : user_(std::move(user)),
          psam_(std::move(psam)),
          ins_(ins),
          userPath_(std::move(userPath)),
          psamPath_(std::move(psamPath)) {}
    Bytes Atr() const override { return user_->Atr(); }
    Bytes Uid() const override { return user_->Uid(); }
    void Reset() override { user_->Reset(); }
    Bytes Transmit(const Bytes& command) override {
        Bytes reply = user_->Transmit(command);
        if (command.size() > 1 && command[0] == 0x80 && command[1] == ins_) {
            sim::cpucard::SaveCardImage(*user_, userPath_);
            sim::cpucard::SaveCardImage(*psam_, psamPath_);
            std::puts("hung");
            std::fflush(stdout);
            for (;;) ::pause();
        }
        return reply;
    }

private:
    std::shared_ptr<sim::cpucard::CpuCard> user_;
    std::shared_ptr<sim::cpucard::CpuCard> psam_;
    std::uint8_t ins_;
    std::string userPath_;
    std::string psamPath_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 5) return Usage("too few arguments");
    Op op;
    const std::string opName = argv[1];
    if (opName == "load-key") {
        op = Op::LoadKey;
    } else if (opName == "load-psam") {
        op = Op::LoadPsam;
    } else if (opName == "deduct-key") {
        op = Op::DeductKey;
    } else if (opName == "deduct-psam") {
        op = Op::DeductPsam;
    } else {
        return Usage(("unknown OP " + opName).c_str());
    }
    char* end = nullptr;
    const unsigned long amount = std::strtoul(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || amount > 0xFFFFFFFFul) return Usage("AMOUNT is not a number");
    const std::string userPath = argv[3];
    const std::string psamPath = argv[4];
    bool randomUid = false;
    sim::ReaderFamily family = sim::ReaderFamily::W5181;
    int hangIns = -1;
    for (int i = 5; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--random-uid") {
            randomUid = true;
        } else if (option == "--east-river") {
            family = sim::ReaderFamily::EastRiver;
        } else if (option == "--hang-after-ins") {
            char* insEnd = nullptr;
            const unsigned long ins = i + 1 < argc ? std::strtoul(argv[i + 1], &insEnd, 16) : 256;
            if (ins > 0xFF || insEnd == argv[i + 1] || *insEnd != '\0') return Usage("--hang-after-ins needs XX");
            hangIns = static_cast<int>(ins);
            ++i;
        } else {
            return Usage(("unknown option " + option).c_str());
        }
    }

    try {
        std::shared_ptr<sim::cpucard::CpuCard> user = sim::cpucard::LoadCardImage(userPath);
        std::shared_ptr<sim::cpucard::CpuCard> psam = sim::cpucard::LoadCardImage(psamPath);
        std::shared_ptr<sim::Card> inReader = user;
        if (hangIns >= 0)
            inReader =
                std::make_shared<HangingCard>(user, psam, static_cast<std::uint8_t>(hangIns), userPath, psamPath);
        if (randomUid) inReader = std::make_shared<RandomUidCard>(inReader);

        sim::ReaderRig rig(sim::ReaderRig::Mode::InProcess);
        rig.Readers().AddFamily(family);
        rig.Start();
        rig.Insert(sim::NamesOf(family).contactless, inReader);
        rig.Insert(sim::NamesOf(family).sam, psam);
        auto driver = std::make_shared<platform::ScriptedMessageDriver>();
        platform::ScopedMessageDriver scoped(driver);

        const Outcome o = Run(op, static_cast<std::uint32_t>(amount));
        sim::cpucard::SaveCardImage(*user, userPath);
        sim::cpucard::SaveCardImage(*psam, psamPath);
        std::printf("code %d\nbalance %d\ncounter %u\nnumber %u\n", o.code, o.balance, unsigned(o.counter), o.number);
        for (const auto& text : driver->Texts()) std::printf("text %s\n", text.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "purse_host: %s\n", e.what());
        return 1;
    }
}
