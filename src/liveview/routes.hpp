// Which answer an HTTP request to the live view gets. Pure.
#pragma once

#include <string>
#include <string_view>

enum class Route {
    page,         // 200 with the page
    event_socket, // upgrade to the event socket
    not_found,    // 404
    bad_request,  // 400: "events" without a WebSocket upgrade
    forbidden,    // 403: an upgrade asked for by another site's page
};

// The answer to a request for target; is_upgrade tells a GET
// with a WebSocket handshake; origin is its Origin header ("" when absent);
// server_address is this server's "127.0.0.1:PORT".
Route route_request(std::string_view target, bool is_upgrade, std::string_view origin,
                    std::string_view server_address);

// page_text with the version and the server address filled in.
std::string render_page(std::string_view page_text, std::string_view server_address);
