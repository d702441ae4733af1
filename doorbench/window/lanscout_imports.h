// The five exports of the Ethernet module library that the tool calls by name. The tool links the
// library at load time (it does not start without it) and declares what it imports here, as any
// caller of the library's C interface does; every call is made from the window thread.
#pragma once

#include <cstdint>

extern "C" {
std::int32_t Ether_ConnectPort(const char* port_spec, std::int32_t* slot);
std::int32_t Ether_NetFind_Start(std::int32_t slot, const unsigned char* id);
std::int32_t Ether_NetFind_Read(std::int32_t slot, char* out_text);
std::int32_t Ether_Modify_NetPara(std::int32_t slot, const char* id_hex, const char* net_para_text,
                                  const char* password);
std::int32_t Ether_DisConnectPort(std::int32_t slot);
}
