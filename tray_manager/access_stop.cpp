/*
 * Sends a fixed stop message over TCP with libevent and waits for the first connection to end.
 * SendStopToAccessServer opens one bufferevent per endpoint on a shared event base. Each carries a
 * StopLink, which OnStopLinkEvent uses to write the message once on connect and to schedule the
 * loop's exit on any other event. ParseStopEndpoint turns "HOST:PORT" text into such endpoints.
 */
#include "tray_manager/access_stop.h"

#include "tray_manager/sigpipe_shield.h"

#include <event2/bufferevent.h>
#include <event2/event.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace orv {

const std::array<std::uint8_t, 14> kStopMessage = {0x00, 0x00, 0x00, 0x0A, 0xFF, 0xFF, 0xFF,
                                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

enum LinkState { kConnecting = 1, kMessageSent = 2 };

struct StopLink {
    // Moves from kConnecting to kMessageSent on the first connect event, so a repeated connect
    // event never queues the message twice.
    int state = kConnecting;
    bufferevent* connection = nullptr;
    event_base* base = nullptr;
};

void OnStopLinkEvent(bufferevent* connection, short events, void* arg) {
    auto* link = static_cast<StopLink*>(arg);
    if (events & BEV_EVENT_CONNECTED) {
        if (link->state == kConnecting) {
            link->state = kMessageSent;
            bufferevent_write(connection, kStopMessage.data(), kStopMessage.size());
        }
        return;
    }
    // End of file, an error or a time-out on any connection ends the whole run a second later.
    const timeval oneSecond{1, 0};
    event_base_loopexit(link->base, &oneSecond);
}

struct BaseDeleter {
    void operator()(event_base* base) const { event_base_free(base); }
};

}  // namespace

int SendStopToAccessServer(const StopEndpointList* list, const StopClientHooks& hooks) {
    // A list whose first port is 0 counts as empty: nothing is created and 0 is returned.
    if (list == nullptr || list->empty() || list->front().port == 0) return 0;
    SigpipeShield shield;
    std::unique_ptr<event_base, BaseDeleter> base(event_base_new());
    if (!base) return -1;

    std::vector<std::unique_ptr<StopLink>> links;
    // Connections go before the base: bufferevent_free needs the base alive.
    auto freeConnections = [&links] {
        for (auto& link : links)
            if (link->connection != nullptr) bufferevent_free(link->connection);
        links.clear();
    };

    // Entries past kMaxStopEndpoints are ignored without error.
    for (std::size_t i = 0; i < list->size() && i < kMaxStopEndpoints; ++i) {
        const StopEndpoint& endpoint = (*list)[i];
        if (endpoint.port == 0) break;
        auto link = std::make_unique<StopLink>();
        link->base = base.get();
        link->connection = hooks.newConnection ? hooks.newConnection(base.get())
                                               : bufferevent_socket_new(base.get(), -1, BEV_OPT_CLOSE_ON_FREE);
        if (link->connection == nullptr) {
            // The link that failed is not in links yet, and its unique_ptr frees its StopLink, so
            // only earlier connections need freeing.
            freeConnections();
            return -1;
        }
        const timeval threeSeconds{3, 0};
        // A 3 s read and write time-out turns an idle connection into an event that ends the run
        // like an error.
        bufferevent_set_timeouts(link->connection, &threeSeconds, &threeSeconds);
        bufferevent_setcb(link->connection, nullptr, nullptr, OnStopLinkEvent, link.get());
        bufferevent_enable(link->connection, EV_READ | EV_WRITE);
        link->state = kConnecting;
        StopLink* raw = link.get();
        links.push_back(std::move(link));
        // No asynchronous resolver: a name is resolved here, and a failure reaches the event
        // callback at once.
        bufferevent_socket_connect_hostname(raw->connection, nullptr, AF_INET, endpoint.host.c_str(), endpoint.port);
        // Blocks the caller 100 ms after each connect, before the loop runs; 16 endpoints take 1.6
        // s here.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    event_base_dispatch(base.get());
    freeConnections();
    return 0;
}

bool ParseStopEndpoint(const std::string& text, StopEndpoint& endpoint) {
    // Splits at the last colon: "a:b:80" gives host "a:b" and port 80, while ":80" and "host:" are
    // refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() > 31 || host.find_first_of(" \t") != std::string::npos) return false;
    // Five digits at most, so strtol cannot overflow; "00080" gives 80, but "000080" is refused.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    // Port 0 is refused, so a parsed endpoint never carries the list-ending port; `endpoint` is
    // written only on success.
    if (value < 1 || value > 65535) return false;
    endpoint.host = host;
    endpoint.port = static_cast<int>(value);
    return true;
}

}  // namespace orv
