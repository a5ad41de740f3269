/*
 * Checks three text steps of the live view: choosing a route from the request target, upgrade flag
 * and origin, filling the placeholders of the page, and turning a browser variable into commands
 * to try in order. All work on plain strings, so no server or browser is started.
 */
#include "liveview/browser.hpp"
#include "liveview/routes.hpp"

#include <gtest/gtest.h>

TEST(Routes, ByPathUpgradeAndOrigin)
{
    const std::string self = "127.0.0.1:40000";
    // The query or fragment is cut off before the path is compared, so "/?from=bookmark" is the
    // page but "/x?/" is not found. Under /events a missing upgrade is a bad request, and an
    // origin must be absent or name this port on the loopback address or localhost.
    struct Case {
        const char* target;
        bool upgrade;
        const char* origin;
        Route route;
    } cases[] = {
        {"/", false, "", Route::page},
        {"/", true, "http://evil.example", Route::page},
        {"/?from=bookmark", false, "", Route::page},
        {"/#top", false, "", Route::page},
        {"/x?/", false, "", Route::not_found},
        {"/events", true, "", Route::event_socket},
        {"/events", true, "http://127.0.0.1:40000", Route::event_socket},
        {"/events", true, "http://localhost:40000", Route::event_socket},
        {"/events/more/segments", true, "", Route::event_socket},
        {"/events?x=1", true, "", Route::event_socket},
        {"/events", false, "", Route::bad_request},
        {"/events", true, "http://127.0.0.1:40001", Route::forbidden},
        {"/events", true, "http://evil.example", Route::forbidden},
        {"/events", true, "null", Route::forbidden},
        {"/eventsx", true, "", Route::not_found},
        {"/index.html", false, "", Route::not_found},
        {"//", false, "", Route::not_found},
        {"", false, "", Route::not_found},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_request(c.target, c.upgrade, c.origin, self), c.route) << c.target << " " << c.origin;
    }
}

TEST(Routes, PageHasItsPlaceholdersFilled)
{
    // The version stands twice in the template: both have to be replaced, not just the first.
    const std::string page = render_page("<b>$$$VERSION$$$</b> ws://$$$WEBSERVER_ADDRESS$$$/events $$$VERSION$$$",
                                         "127.0.0.1:8080");
    EXPECT_EQ(page, "<b>1.5.1</b> ws://127.0.0.1:8080/events 1.5.1");
}

TEST(BrowserCommands, FromTheBrowserVariable)
{
    const std::string url = "http://127.0.0.1:1";
    using Commands = std::vector<std::vector<std::string>>;
    // Entries are separated by colons and kept in order, with xdg-open last. The URL replaces %s
    // or, without one, becomes the last argument. Splitting has to come before the URL is put in,
    // since the URL contains colons itself.
    struct Case {
        const char* variable;
        Commands commands;
    } cases[] = {
        {nullptr, {{"xdg-open", url}}},
        {"", {{"xdg-open", url}}},
        {"firefox", {{"firefox", url}, {"xdg-open", url}}},
        {"chromium --new-window:lynx %s::w3m -o x=%s", {{"chromium", "--new-window", url}, {"lynx", url},
                                                         {"w3m", "-o", "x=" + url}, {"xdg-open", url}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(browser_commands(c.variable, url), c.commands) << (c.variable ? c.variable : "(unset)");
    }
}
