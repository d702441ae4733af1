// Lanscout: finds Ethernet serial-server modules on the local network by UDP broadcast and reads
// and changes their network and serial parameters.
//
// Use: open a port slot with Ether_ConnectPort (towards one module or the broadcast address),
// issue one or more commands on it, close it with Ether_DisConnectPort. The library starts no
// threads and takes no locks; its slot table, destination address, discovery buffer and reply
// time-out are process-wide, so call it from one thread at a time.
//
// Texts are NUL-terminated 8-bit strings. Bytes travel as hexadecimal text, two digits a byte,
// either case on input (a trailing odd digit is ignored), upper case on output. A module ID
// (SerialNo) is 12 bytes, given to the command calls as 24 hexadecimal digits;
// "FFFFFFFFFFFFFFFFFFFFFFFF" addresses every module. The module ID comparisons (the all-F test of
// Ether_Reset_Mcu and Ether_Write_Flash, the reply check of Ether_Modify_NetPara) compare the
// caller's text unchanged, so they only succeed for upper-case digits.
//
// Output texts are written into buffers that the caller owns; the library takes no buffer size, so
// the caller must provide the room stated at each call.
//
// Results (EtherResult, signed 32 bits):
//   0        success
//   1        slot -1; a slot out of range or not open; Ether_ConnectPort failed; a hexadecimal
//            argument that is not hexadecimal or too short; a payload that does not fit one
//            command frame (more than 80 bytes; for Ether_Write_Flash more than 73 data bytes);
//            a raw datagram over 2301 bytes; a parameter text that does not fit a 200-byte buffer
//            or gives fewer than 36 bytes; Ether_NetFind_Read decoded nothing
//   100      Ether_SimpleRecvData / Ether_SimpleCmd: no datagram within the reply time-out
//   101      a command's reply wait failed (nothing within the time-out, or the receive failed:
//            an empty datagram, a datagram over 2301 bytes)
//   102      the reply does not begin with B1 B2 B3 B4 B4 B3 B2 B1 (or is too short for a status)
//   103      Ether_Modify_NetPara: the reply's length field is not 000E
//   104      Ether_Modify_NetPara: the reply's module ID differs from the ID text
//   105 + s  the module answered with the nonzero status s (so 106 for status 1)
//   106      also: Ether_Read_CommPara got status 0 but no payload
//   others   a socket error, as its Windows Sockets number (the numbers callers of this library
//            have always seen), mapped from the Linux errno:
//              10013 WSAEACCES        (EACCES, EPERM: e.g. a broadcast without permission)
//              10022 WSAEINVAL        (EINVAL)
//              10024 WSAEMFILE        (EMFILE, ENFILE: no more sockets)
//              10035 WSAEWOULDBLOCK   (EAGAIN)
//              10038 WSAENOTSOCK      (EBADF, ENOTSOCK)
//              10040 WSAEMSGSIZE      (EMSGSIZE, and a received datagram longer than the buffer)
//              10048 WSAEADDRINUSE    (EADDRINUSE)
//              10049 WSAEADDRNOTAVAIL (EADDRNOTAVAIL)
//              10050 WSAENETDOWN      (ENETDOWN)
//              10051 WSAENETUNREACH   (ENETUNREACH: e.g. no route for 255.255.255.255)
//              10054 WSAECONNRESET    (ECONNRESET)
//              10055 WSAENOBUFS       (ENOBUFS, ENOMEM)
//              10061 WSAECONNREFUSED  (ECONNREFUSED: an ICMP port-unreachable came back)
//              10065 WSAEHOSTUNREACH  (EHOSTUNREACH)
//            any other errno is passed as 10000 + errno.
//
// Calling convention: the Windows build used the standard Windows call (callee pops its arguments)
// with 32-bit arguments. On x86-64 Linux there is one calling convention, so these are plain C
// functions; every number argument and the result stay 32-bit.
#pragma once

#include <stdint.h>

#if defined(LANSCOUT_BUILDING)
#define LANSCOUT_API __attribute__((visibility("default")))
#else
#define LANSCOUT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The reply time-out of the command calls in milliseconds (3000 when the library is loaded).
// A negative value makes every later wait fail at once. Always 0.
LANSCOUT_API int32_t Ether_SetTimeout(int32_t milliseconds);

// Sends the bytes of `data_hex` as one datagram; when `wait_flag` is exactly 1 then waits for one
// datagram as Ether_SimpleRecvData does. `out_hex` needs room for 4603 bytes.
LANSCOUT_API int32_t Ether_SimpleCmd(int32_t slot, const char* data_hex, char* out_hex, int32_t wait_flag);

// Waits for one datagram and writes it as hexadecimal text (room for 4603 bytes). 0, 1, 100, 101.
LANSCOUT_API int32_t Ether_SimpleRecvData(int32_t slot, char* out_hex);

// Sends the bytes of `data_hex` (at most 2301) as one datagram without any framing.
LANSCOUT_API int32_t Ether_SimpleSendData(int32_t slot, const char* data_hex);

// Restarts the addressed module(s); with the all-F ID it returns right after sending.
// `unused` is not looked at.
LANSCOUT_API int32_t Ether_Reset_Mcu(int32_t slot, const char* id_hex, const char* unused, const char* password);

// Writes `count` bytes of `data_hex` at `address` of memory `kind` (the low byte of kind, all four
// bytes of address, the low two bytes of count travel). With the all-F ID it returns right after
// sending.
LANSCOUT_API int32_t Ether_Write_Flash(int32_t slot, const char* id_hex, int32_t kind, int32_t address, int32_t count,
                                       const char* data_hex, const char* password);

// Reads the module's serial-port parameters as hexadecimal text into `out_hex` (room for 4553
// bytes); the buffer is only written when the result is 0.
LANSCOUT_API int32_t Ether_Read_CommPara(int32_t slot, const char* id_hex, char* out_hex, const char* password);

// Writes the module's serial-port parameters (the bytes of `data_hex`, at most 80).
LANSCOUT_API int32_t Ether_Modify_CommPara(int32_t slot, const char* id_hex, const char* data_hex,
                                           const char* password);

// Changes the module's network and serial parameters to those of `net_para_text` (a NetParaText,
// the 14 fields joined by ","), which is read from a buffer of at most 200 bytes.
LANSCOUT_API int32_t Ether_Modify_NetPara(int32_t slot, const char* id_hex, const char* net_para_text,
                                          const char* password);

// Asks the addressed module(s) to go back to their factory network parameters; waits for nothing.
LANSCOUT_API int32_t Ether_Reset_NetPara(int32_t slot, const char* id_hex, const char* password);

// Collects the answers to Ether_NetFind_Start: one call reads at most one datagram and yields at most
// one module. 0 with one module's NetParaText in `out_text` (room for 144 bytes; at most 143
// characters), 0 with an empty text (a module whose block is not of version 1), 1 when nothing was
// decoded or the slot is not open, the receive's socket error, or, while nothing is waiting, the
// last socket error of the calling thread (0 when there was none).
LANSCOUT_API int32_t Ether_NetFind_Read(int32_t slot, char* out_text);

// Sends the discovery request to the module with the 12 raw ID bytes (twelve FF bytes: every module).
LANSCOUT_API int32_t Ether_NetFind_Start(int32_t slot, const unsigned char* id);

// Closes a slot: 0, or 1 when it is out of range or not open.
LANSCOUT_API int32_t Ether_DisConnectPort(int32_t slot);

// Opens a slot from a PortSpec "UDP" + IPv4 address + "," + module port + "," + host port (module
// port 60001 and host port 6000 when a port text is empty or not a number). An address whose last
// part is 255 means the broadcast address. 0 and the slot written to *slot, or 1 and slot -1.
LANSCOUT_API int32_t Ether_ConnectPort(const char* port_spec, int32_t* slot);

#ifdef __cplusplus
}
#endif
