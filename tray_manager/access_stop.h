#pragma once
// The stop message to the device-access server: 14 bytes over TCP to each endpoint of a list.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct bufferevent;
struct event_base;

namespace orv {

struct StopEndpoint {
    std::string host;  // a name or a dotted address
    int port = 0;
};

// Endpoints in order; a port of 0 ends the list early, and at most kMaxStopEndpoints are contacted.
using StopEndpointList = std::vector<StopEndpoint>;
constexpr std::size_t kMaxStopEndpoints = 16;

// 00 00 00 0A (10, big-endian) followed by ten FF bytes.
extern const std::array<std::uint8_t, 14> kStopMessage;

struct StopClientHooks {
    // Creates the connection object of one endpoint; the default is bufferevent_socket_new with no
    // socket yet and BEV_OPT_CLOSE_ON_FREE. Tests put a failing one here.
    std::function<bufferevent*(event_base*)> newConnection;
};

// Connects to the endpoints 100 ms apart and queues the stop message on each connection; the first
// connection that ends, fails or stays idle for 3 s ends the whole run one second later. A null or
// empty list returns at once. Returns 0, or -1 when the event base or a connection object cannot be
// created (then nothing is run and everything made so far is freed). Writing to a connection that
// the server has closed does not raise SIGPIPE in the process.
int SendStopToAccessServer(const StopEndpointList* list, const StopClientHooks& hooks = {});

// Parses "HOST:PORT" (port 1..65535). False on anything else.
bool ParseStopEndpoint(const std::string& text, StopEndpoint& endpoint);

}  // namespace orv
