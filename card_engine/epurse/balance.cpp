// The purse balance of a CPU user card.
#include "card_engine/epurse/epurse.h"
#include "card_engine/epurse/purse_common.h"

std::int32_t GetCpuBalance(const char* aidText, const CardOpContext& context) {
    epurse::Aid aid;
    if (!epurse::ParseAid(aidText, aid)) return -1;
    CPCSC user;
    if (user.Connect(context.UserCardSlot) == 0) return -1;
    if (!user.SelectDfName(aid)) return -1;
    std::uint8_t balance[4];
    if (user.GetBalance(balance) != 0) return -1;
    return static_cast<std::int32_t>(epurse::GetBe32(balance));
}
