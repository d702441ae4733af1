// The PSAM side of the PSAM forms: the PSAM in the SAM reader, its terminal number (EF 0016 at
// the MF, read by its short file identifier) and its application directory selected.
#pragma once

#include "card_engine/epurse/purse_common.h"
#include "card_engine/reader/card_op_context.h"
#include "card_engine/reader/cpcsc.h"

#include <cstdint>
#include <span>

namespace epurse {

class PsamSession {
public:
    // The opening of every PSAM-form transaction, in its order: the PSAM connected (else 1), the
    // purse application selected on the connected user card (else its failure message under
    // selectStep, 3), then Prepare. 0 when both cards are ready.
    int Open(const CardOpContext& context, CPCSC& user, const Aid& aid, const char* selectStep);

    std::span<const std::uint8_t, 6> Terminal() const { return terminal_; }
    CPCSC& Card() { return card_; }

private:
    // Connects the PSAM in the SAM reader; false after the message "no PSAM".
    bool Connect(const CardOpContext& context);

    // Reads the terminal number and selects the PSAM directory. 0, or after the card command
    // failure message -11 (terminal number unreadable) or -12 (directory not selected).
    int Prepare(const CardOpContext& context);

    CPCSC card_;
    std::uint8_t terminal_[6] = {};
};

}  // namespace epurse
