// The endpoint a Prometheus server scrapes: /metrics over HTTP, served on a
// thread and event loop of its own, so that a scrape takes no worker from
// the playout clocks.
#pragma once

#include "common/errors.hpp"
#include "common/socket_address.hpp"
#include "receiver/stream_metrics.hpp"

#include <expected>
#include <memory>
#include <string>

class MetricsServer {
public:
    // Binds address and serves metrics until destroyed; fails, in words
    // that say what to do, when address cannot be listened on.
    static std::expected<std::unique_ptr<MetricsServer>, UserEducationError> start(
        const SocketAddress& address, std::shared_ptr<ReceiverMetrics> metrics);

    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // As bound: the real port when port 0 was asked for.
    const std::string& address() const { return address_; }

private:
    struct State;
    explicit MetricsServer(std::unique_ptr<State> state, std::string address);
    std::unique_ptr<State> state_;
    std::string address_;
};
