// The user-card workflows, which are not built yet. Each says so on standard error, touches no card and
// returns its failure value, so that the methods answer as they do for a failed workflow.
#include "card_control/workflows.h"

#include <cstdio>

namespace norixctl {
namespace {

void NotBuilt(const char* workflow) {
    std::fprintf(stderr, "norixctl: %s is not built yet; no card was touched\n", workflow);
}

}  // namespace

int DistUserCard(CDistribCard&, std::uint32_t, char*) {
    NotBuilt("DistUserCard");
    return 0;
}

std::uint32_t FormatUserCard(CDistribCard&, std::uint32_t) {
    NotBuilt("FormatUserCard");
    return 0;
}

int DetectContactlessCard(CDistribCard&, char*, std::int32_t) {
    NotBuilt("DetectContactlessCard");
    return 0;
}

int DetectAllCards(CDistribCard&, char*) {
    NotBuilt("DetectAllCards");
    return 0;
}

std::uint32_t SetUserPrivateInfo(CDistribCard&, std::uint32_t) {
    NotBuilt("SetUserPrivateInfo");
    return 0;
}

std::uint32_t SetUserCardExpiry(CDistribCard&, std::uint32_t) {
    NotBuilt("SetUserCardExpiry");
    return 0;
}

std::uint32_t ActivateSmallWallet(CDistribCard&, std::uint32_t) {
    NotBuilt("ActivateSmallWallet");
    return 0;
}

std::int32_t GetUserCardBalance(CDistribCard&, std::uint32_t) {
    NotBuilt("GetUserCardBalance");
    return -2;
}

std::int32_t CreditLoadForUserCard(CDistribCard&, std::uint32_t, std::uint16_t*) {
    NotBuilt("CreditLoadForUserCard");
    return -2;
}

std::int32_t DeductionForUserCard(CDistribCard&, std::uint32_t, std::uint16_t*, std::uint32_t*) {
    NotBuilt("DeductionForUserCard");
    return -2;
}

int GetUserCardTradeList(CDistribCard&, std::uint32_t, char*) {
    NotBuilt("GetUserCardTradeList");
    return 0;
}

}  // namespace norixctl
