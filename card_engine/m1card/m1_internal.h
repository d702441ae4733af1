// What the M1 operations share among themselves.
#pragma once

#include "card_engine/m1card/m1_card.h"

#include <ctime>

namespace m1card {

// The messages of a missing card: the operations name it differently.
inline constexpr const char* kNoUserCard = "无法检测到NORIX平台企业用户卡，请确定卡已放好！";
inline constexpr const char* kNoM1UserCard = "无法检测到NORIX平台M1用户卡，请确定卡已放好！";
inline constexpr const char* kNoMotherCard = "无法检测到NORIX平台企业用户母卡，请确定卡已放好！";
inline constexpr const char* kResetFailed = "Mifare卡复位失败！";

// Connects the user card and activates it. 0 with the UID; 1 no card (`noCard` shown); 2 the
// reset failed (its message shown). The reader is released on failure.
int OpenM1Card(PCSC_M1& reader, const CardOpContext& ctx, const char* noCard, std::uint32_t* uid);

// The local time of a record's seconds since 2000-01-01 00:00:00 local time.
bool M1RecordLocalTime(std::uint32_t seconds, std::tm* out);

}  // namespace m1card
