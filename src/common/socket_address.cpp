/*
 * Turns the text of a listening address into an IP and port, and turns such pairs back into text
 * for people to read. Parsing splits host from port, checks the port, then has inet_pton judge the
 * IP, so no name is ever looked up; a refusal comes back as a message rather than an exception.
 * For a wildcard address, the interface IPs are filtered into addresses other machines could use,
 * then joined into one sentence. The functions share no state.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace {

const char* const EXPECTED = "; expected IPV4:PORT or [IPV6]:PORT, such as 0.0.0.0:4462 or [::]:4462";

std::unexpected<std::string> refuse(std::string_view text, const std::string& reason)
{
    return std::unexpected("invalid address '" + std::string(text) + "': " + reason + EXPECTED);
}

bool is_ip(int family, const std::string& ip)
{
    // Sized for an IPv6 address, the larger of the two; only whether parsing succeeded is used.
    unsigned char bytes[16];
    return inet_pton(family, ip.c_str(), bytes) == 1;
}

}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text)
{
    std::string_view host;
    std::string_view port;
    const bool bracketed = text.starts_with('[');
    if (bracketed) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return refuse(text, "no ']' closes the IPv6 address");
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.starts_with(':')) {
            return refuse(text, rest.empty() ? "no port" : "':' and a port must follow ']'");
        }
        port = rest.substr(1);
    } else {
        // The last colon splits, so an unbracketed "::1:4462" leaves "::1" as host, and its colons
        // get it refused below instead of being misread.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return refuse(text, "no port");
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return refuse(text, "an IPv6 address is written in brackets, such as [::1]:4462");
        }
    }

    uint32_t port_value = 0;
    // A 32-bit value lets 70000 parse and then fail the range check; a number too big even for
    // that sets error and leaves port_value at 0.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), port_value);
    const bool digits_only = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits_only || error != std::errc() || end != port.data() + port.size() || port_value > 65535) {
        return refuse(text, "the port '" + std::string(port) + "' is not a whole number from 0 to 65535");
    }

    const std::string ip(host);
    if (ip.empty()) {
        return refuse(text, "no address before the port");
    }
    if (bracketed) {
        if (!is_ip(AF_INET6, ip)) {
            return refuse(text, "'" + ip + "' is not an IPv6 address");
        }
    } else if (!is_ip(AF_INET, ip)) {
        return refuse(text, "'" + ip + "' is not an IPv4 address (host names are not looked up)");
    }
    return SocketAddress{ip, static_cast<uint16_t>(port_value)};
}

std::string socket_address_text(std::string_view ip, uint16_t port)
{
    constexpr std::string_view MAPPED = "::ffff:";
    if (ip.starts_with(MAPPED) && ip.find(':', MAPPED.size()) == std::string_view::npos &&
        ip.find('.') != std::string_view::npos) {
        ip.remove_prefix(MAPPED.size());
    }
    const bool ipv6 = ip.find(':') != std::string_view::npos;
    std::string text;
    // Room for two brackets, a colon and five port digits.
    text.reserve(ip.size() + 8);
    if (ipv6) {
        text += '[';
    }
    text += ip;
    if (ipv6) {
        text += ']';
    }
    text += ':';
    text += std::to_string(port);
    return text;
}

std::vector<std::string> reachable_addresses(const SocketAddress& listening,
                                             const std::vector<std::string>& interface_ips)
{
    const bool any_ipv4 = listening.ip == "0.0.0.0";
    const bool any_ip = listening.ip == "::";
    std::vector<std::string> reachable;
    if (!any_ipv4 && !any_ip) {
        return reachable;
    }
    for (const std::string& ip : interface_ips) {
        const bool ipv6 = ip.find(':') != std::string::npos;
        if (ipv6 ? !any_ip || ip == "::1" || ip.starts_with("fe8") || ip.starts_with("fe9") ||
                       ip.starts_with("fea") || ip.starts_with("feb")
                 : ip.starts_with("127.")) {
            continue;
        }
        reachable.push_back(socket_address_text(ip, listening.port));
    }
    return reachable;
}

std::string reachable_line(const std::vector<std::string>& reachable)
{
    constexpr size_t SHOWN = 4;
    if (reachable.empty()) {
        return {};
    }
    const size_t shown = std::min(reachable.size(), SHOWN);
    std::string line = "Senders reach it at " + reachable[0];
    for (size_t i = 1; i < shown; ++i) {
        // "or" comes before the last address only when none is left out: three give "a, b or c",
        // six give "a, b, c, d or 2 more".
        line += (i + 1 == shown && shown == reachable.size() ? " or " : ", ") + reachable[i];
    }
    if (reachable.size() > shown) {
        line += " or " + std::to_string(reachable.size() - shown) + " more (`ip address` lists them)";
    }
    return line;
}
