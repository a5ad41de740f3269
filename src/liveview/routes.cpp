#include "liveview/routes.hpp"

#include "common/version.hpp"

namespace {

// The path of a request target: "/events/x" of "/events/x?y".
std::string_view path_of(std::string_view target)
{
    return target.substr(0, target.find_first_of("?#"));
}

// "events" of "/events/x?y", "" of "/".
std::string_view first_segment(std::string_view target)
{
    target = path_of(target);
    if (target.starts_with('/')) {
        target.remove_prefix(1);
    }
    return target.substr(0, target.find('/'));
}

// An Origin naming this server, by address or as localhost.
bool is_own_origin(std::string_view origin, std::string_view server_address)
{
    const std::string by_address = "http://" + std::string(server_address);
    const size_t colon = server_address.rfind(':');
    const std::string by_name = "http://localhost" + std::string(server_address.substr(colon));
    return origin == by_address || origin == by_name;
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

Route route_request(std::string_view target, bool is_upgrade, std::string_view origin, std::string_view server_address)
{
    // A query ("/?from=bookmark") does not change the path.
    if (path_of(target) == "/") {
        return Route::page;
    }
    if (first_segment(target) == "events") {
        if (!is_upgrade) {
            return Route::bad_request;
        }
        // The event socket can restart the receiver: a page of another site,
        // which the browser lets connect anywhere, must not reach it.
        if (!origin.empty() && !is_own_origin(origin, server_address)) {
            return Route::forbidden;
        }
        return Route::event_socket;
    }
    return Route::not_found;
}

std::string render_page(std::string_view page_text, std::string_view server_address)
{
    std::string page(page_text);
    replace_all(page, "$$$VERSION$$$", YUX_VERSION);
    replace_all(page, "$$$WEBSERVER_ADDRESS$$$", server_address);
    return page;
}
