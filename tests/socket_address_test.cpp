/*
 * Checks how listening addresses are read from text, how addresses are written back, and which of
 * them a sender is told to use. Reading demands a port, and brackets around IPv6, and explains
 * each refusal tested here. Writing adds the brackets again but turns an IPv4-mapped peer into
 * plain IPv4, so the two directions are not exact inverses. The last test goes from a listening
 * address and the machine's interface addresses to a list of reachable ones, and separately from
 * such a list to the line shown to the user.
 */
#include "common/socket_address.hpp"

#include <gtest/gtest.h>

namespace {

// The tail shared by every refusal; the rows below hold just the reason that precedes it.
const std::string EXPECTED = "; expected IPV4:PORT or [IPV6]:PORT, such as 0.0.0.0:4462 or [::]:4462";

}  // namespace

// The address comes back as typed, even the IPv4-mapped one, while the port becomes a number:
// '007' is decimal 7. Port 0 is accepted.
TEST(SocketAddress, AcceptedAddresses)
{
    struct Case {
        std::string text;
        std::string ip;
        uint16_t port;
    } cases[] = {
        {"0.0.0.0:4462", "0.0.0.0", 4462},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"192.0.2.7:65535", "192.0.2.7", 65535},
        {"10.0.0.1:007", "10.0.0.1", 7},
        {"[::]:4462", "::", 4462},
        {"[::1]:1", "::1", 1},
        {"[2001:db8::7]:4462", "2001:db8::7", 4462},
        {"[::ffff:192.0.2.7]:4462", "::ffff:192.0.2.7", 4462},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socket_address(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->ip, c.ip) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

TEST(SocketAddress, RefusedAddressesSayWhy)
{
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "no port"},
        {"4462", "no port"},
        {"localhost", "no port"},
        {"[::1]", "no port"},
        {"[::1", "no ']' closes the IPv6 address"},
        {"[::1]4462", "':' and a port must follow ']'"},
        {"[::1]]:4462", "':' and a port must follow ']'"},
        {"127.0.0.1:", "the port '' is not a whole number from 0 to 65535"},
        {"127.0.0.1:65536", "the port '65536' is not a whole number from 0 to 65535"},
        {"127.0.0.1:99999999999", "the port '99999999999' is not a whole number from 0 to 65535"},
        {"127.0.0.1:-1", "the port '-1' is not a whole number from 0 to 65535"},
        {"127.0.0.1:+80", "the port '+80' is not a whole number from 0 to 65535"},
        {"127.0.0.1:0x10", "the port '0x10' is not a whole number from 0 to 65535"},
        {"127.0.0.1: 80", "the port ' 80' is not a whole number from 0 to 65535"},
        {":4462", "no address before the port"},
        {"[]:4462", "no address before the port"},
        {"localhost:4462", "'localhost' is not an IPv4 address (host names are not looked up)"},
        {"256.0.0.1:4462", "'256.0.0.1' is not an IPv4 address (host names are not looked up)"},
        {"127.1:4462", "'127.1' is not an IPv4 address (host names are not looked up)"},
        {"010.0.0.1:4462", "'010.0.0.1' is not an IPv4 address (host names are not looked up)"},
        {"::1:4462", "an IPv6 address is written in brackets, such as [::1]:4462"},
        {"::", "an IPv6 address is written in brackets, such as [::1]:4462"},
        {"[127.0.0.1]:4462", "'127.0.0.1' is not an IPv6 address"},
        {"[fe80::1%eth0]:4462", "'fe80::1%eth0' is not an IPv6 address"},
        {"[1:2:3:4:5:6:7:8:9]:4462", "'1:2:3:4:5:6:7:8:9' is not an IPv6 address"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socket_address(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), "invalid address '" + c.text + "': " + c.reason + EXPECTED);
    }
}

// Only the exact prefix ::ffff: before the IPv4 part marks a mapped address. A zone such as %eth0
// is kept inside the brackets here, though parse_socket_address refuses one.
TEST(SocketAddress, PeersAreWrittenAsTheyConnected)
{
    struct Case {
        std::string ip;
        uint16_t port;
        std::string text;
    } cases[] = {
        {"192.0.2.9", 50312, "192.0.2.9:50312"},
        {"0.0.0.0", 4462, "0.0.0.0:4462"},
        {"::", 4462, "[::]:4462"},
        {"::1", 40123, "[::1]:40123"},
        {"2001:db8::9", 1, "[2001:db8::9]:1"},
        {"fe80::1%eth0", 2, "[fe80::1%eth0]:2"},
        // An IPv4 peer of a dual-stack listener.
        {"::ffff:127.0.0.1", 50000, "127.0.0.1:50000"},
        // Not IPv4-mapped: these stay IPv6.
        {"::ffff:0:127.0.0.1", 3, "[::ffff:0:127.0.0.1]:3"},
        {"::127.0.0.1", 4, "[::127.0.0.1]:4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socket_address_text(c.ip, c.port), c.text);
    }
}

TEST(SocketAddress, AddressesASenderCanUse)
{
    const std::vector<std::string> interfaces = {"127.0.0.1", "192.0.2.7", "::1", "fe80::1", "2001:db8::7",
                                                 "10.0.0.3", "febf::2", "fec0::3"};
    struct Case {
        SocketAddress listening;
        std::vector<std::string> reachable;
    } cases[] = {
        {{"0.0.0.0", 4462}, {"192.0.2.7:4462", "10.0.0.3:4462"}},
        {{"::", 5000}, {"192.0.2.7:5000", "[2001:db8::7]:5000", "10.0.0.3:5000", "[fec0::3]:5000"}},
        // An address of its own is the one to give.
        {{"192.0.2.7", 4462}, {}},
        {{"::1", 4462}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reachable_addresses(c.listening, interfaces), c.reachable) << c.listening.ip;
    }
    // Four addresses are written out in full; of six, the first four appear and the other 6 - 4 =
    // 2 are counted. An empty list gives an empty line.
    struct LineCase {
        std::vector<std::string> reachable;
        std::string line;
    } lines[] = {
        {{}, ""},
        {{"192.0.2.7:4462"}, "Senders reach it at 192.0.2.7:4462"},
        {{"192.0.2.7:4462", "10.0.0.3:4462"}, "Senders reach it at 192.0.2.7:4462 or 10.0.0.3:4462"},
        {{"a:1", "b:1", "c:1", "d:1"}, "Senders reach it at a:1, b:1, c:1 or d:1"},
        {{"a:1", "b:1", "c:1", "d:1", "e:1", "f:1"},
         "Senders reach it at a:1, b:1, c:1, d:1 or 2 more (`ip address` lists them)"},
    };
    for (const LineCase& c : lines) {
        EXPECT_EQ(reachable_line(c.reachable), c.line);
    }
}
