// Which answer a request to the metrics endpoint gets. Pure.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct MetricsAnswer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::string allow;  // the methods allowed, for a 405; else empty
};

// The answer to method on target; render makes the exposition text and is
// called only for a request that gets it. HEAD gets GET's answer (the
// server then sends its headers only).
MetricsAnswer answer_metrics_request(std::string_view method, std::string_view target,
                                     const std::function<std::string()>& render);
