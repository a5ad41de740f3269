/*
 * Picks the status, content type and body for a request from its method and target alone, with no
 * socket in reach, and calls render in the last branch only.
 */
#include "liveview/metrics_routes.hpp"

#include "receiver/stream_metrics.hpp"

MetricsAnswer answer_metrics_request(std::string_view method, std::string_view target,
                                     const std::function<std::string()>& render)
{
    constexpr std::string_view TEXT = "text/plain; charset=utf-8";
    // A query ("/metrics?x=1", as some scrapers add) does not change the path.
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    // The path is judged before the method, so a POST to /other gets 404 and a POST to /metrics
    // gets 405.
    if (path != "/metrics" && path != "/") {
        return {404, std::string(TEXT), "Not found: the figures are at /metrics.\n", ""};
    }
    if (method != "GET" && method != "HEAD") {
        return {405, std::string(TEXT), "Only GET and HEAD are answered here.\n", "GET, HEAD"};
    }
    if (path == "/") {
        return {200, std::string(TEXT), "yux receiver: its figures are at /metrics.\n", ""};
    }
    return {200, std::string(METRICS_CONTENT_TYPE), render(), ""};
}
