// The PC/SC seam: the card engine reaches its readers only through this small interface, so that
// the same engine code runs on the real PC/SC service (pcsc-lite, the default) or on the simulated
// reader set in-process. Types, constants and result codes are those of pcsc-lite's <winscard.h>.
//
// The provider is chosen by the setting NORIX_PCSC_PROVIDER (an environment variable):
//   unset or "pcsclite"  the system's PC/SC service through libpcsclite
//   "sim"                the simulated reader set as a card bench in a folder (libnorix_sim_bench.so,
//                        loaded on demand; see sim/bench)
// A program or test may also install a provider of its own with SetPcscApi().
#pragma once

#include <winscard.h>

#include <memory>
#include <string>
#include <vector>

namespace platform {

class PcscApi {
public:
    virtual ~PcscApi() = default;

    virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;

    // Names of the readers of all groups, in the order the service gives them.
    virtual LONG ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) = 0;

    virtual LONG Connect(SCARDCONTEXT context, const std::string& reader, DWORD shareMode, DWORD preferredProtocols,
                         SCARDHANDLE* card, DWORD* activeProtocol) = 0;
    virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;

    // Sends one command with the protocol control information of `protocol` (SCARD_PROTOCOL_T0 or
    // SCARD_PROTOCOL_T1) and no receive information. On entry *receiveLength is the room in
    // `receive`; on success it is the length of the reply.
    virtual LONG Transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                          DWORD* receiveLength) = 0;
};

// The provider in force: the one installed with SetPcscApi(), else the one the setting names
// (chosen once, at first use).
std::shared_ptr<PcscApi> CurrentPcscApi();

// Installs a provider for the whole process; nullptr goes back to the setting.
void SetPcscApi(std::shared_ptr<PcscApi> api);

// The provider the setting names. An unknown value, or a simulator library that cannot be loaded,
// is reported once on standard error and gives a provider that answers "no PC/SC service".
std::shared_ptr<PcscApi> PcscApiFromSetting();

// The setting NORIX_PCSC_PROVIDER as it stands ("pcsclite" when unset), for messages.
std::string PcscProviderSetting();

// The name of a PC/SC result code as <winscard.h> spells it (SCARD_E_NO_SMARTCARD, ...), or its
// value in hexadecimal for a code without a name here.
std::string PcscResultName(LONG rc);

// The system's PC/SC service through libpcsclite.
std::shared_ptr<PcscApi> MakePcscLiteApi();

// A provider with no PC/SC service behind it: every context is refused with SCARD_E_NO_SERVICE.
std::shared_ptr<PcscApi> MakeNoServiceApi();

}  // namespace platform
