/*
 * Checks how answer_metrics_request turns a method and a target into a status, an Allow value and
 * a body. The exposition comes from a callback, which the test replaces with one that counts its
 * runs.
 */
#include "liveview/metrics_routes.hpp"

#include <gtest/gtest.h>

TEST(MetricsRoutes, AnswersTheExpositionOnlyAtMetrics)
{
    // The path is settled before the method: POST /favicon.ico gives 404, while DELETE / gives
    // 405. A query is ignored, but a trailing slash makes another path.
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        bool rendered;
        const char* allow;
    } cases[] = {
        {"GET", "/metrics", 200, true, ""},
        {"HEAD", "/metrics", 200, true, ""},
        {"GET", "/metrics?format=prometheus", 200, true, ""},
        {"GET", "/", 200, false, ""},
        {"POST", "/metrics", 405, false, "GET, HEAD"},
        {"DELETE", "/", 405, false, "GET, HEAD"},
        {"GET", "/metrics/", 404, false, ""},
        {"GET", "/metricsx", 404, false, ""},
        {"POST", "/favicon.ico", 404, false, ""},
    };
    for (const Case& c : cases) {
        // Starts afresh for each case, so one run is required at /metrics and none elsewhere.
        int renders = 0;
        const MetricsAnswer answer = answer_metrics_request(c.method, c.target, [&] {
            ++renders;
            return std::string("yux_streams_playing{tag=\"\"} 0\n");
        });
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(renders, c.rendered ? 1 : 0) << c.method << " " << c.target;
        EXPECT_EQ(answer.allow, c.allow) << c.method << " " << c.target;
        if (c.rendered) {
            EXPECT_EQ(answer.content_type, "text/plain; version=0.0.4; charset=utf-8");
            EXPECT_EQ(answer.body, "yux_streams_playing{tag=\"\"} 0\n");
        }
    }
}
