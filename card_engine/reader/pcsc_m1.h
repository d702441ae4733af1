// PCSC_M1: the reader connection for Mifare Classic work. The M1 user-card operations build it
// where the others build a CPCSC; the Mifare commands per reader family come on top of it.
#pragma once

#include "card_engine/reader/cpcsc.h"

class PCSC_M1 : public CPCSC {
public:
    PCSC_M1() = default;
    ~PCSC_M1() override = default;
};
