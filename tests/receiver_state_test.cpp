/*
 * Checks the two texts that listen_failure builds from an address and a system error: what
 * happened and how to solve it. The first test compares both whole for four errors, so any change
 * of wording shows up here; the second compares only the advice when an option name is passed.
 */
#include "receiver/receiver_state.hpp"

#include <gtest/gtest.h>

TEST(ListenFailure, SaysWhatToDo)
{
    // The IPv6 row expects brackets only where a port follows: [2001:db8::7]:4462, then plain
    // 2001:db8::7.
    struct Case {
        const char* ip;
        uint16_t port;
        std::errc error;
        std::string what_happened;
        std::string how_to_solve;
    } cases[] = {
        {"0.0.0.0", 4462, std::errc::address_in_use,
         "Cannot listen on 0.0.0.0:4462: another program holds port 4462 (Address already in use (os error 98)).",
         "Stop the program that holds port 4462, or use --listen ADDRESS:OTHER_PORT."},
        {"2001:db8::7", 4462, std::errc::address_not_available,
         "Cannot listen on [2001:db8::7]:4462: 2001:db8::7 is not an address of this machine (Cannot assign "
         "requested address (os error 99)).",
         "Give --listen one of this machine's addresses (`ip address` lists them), or 0.0.0.0 to listen on all of "
         "them."},
        {"0.0.0.0", 80, std::errc::permission_denied,
         "Cannot listen on 0.0.0.0:80: only a privileged program may listen on port 80 (Permission denied (os "
         "error 13)).",
         "Use a port of 1024 or above with --listen ADDRESS:PORT."},
        // Anything else in the system's own words.
        {"0.0.0.0", 4462, std::errc::too_many_files_open,
         "The OS reported a network or filesystem operation failed: Too many open files (os error 24)",
         "Ensure network connectivity between DUTs, and any file (scripts, size tables) being loaded exist."},
    };
    for (const Case& c : cases) {
        // On Linux the std::errc values are the errno numbers, so address_in_use becomes system
        // error 98, the number the expected text ends with.
        const std::error_code error(static_cast<int>(c.error), std::system_category());
        const UserEducationError failure = listen_failure(SocketAddress{c.ip, c.port}, error);
        EXPECT_EQ(failure.what_happened, c.what_happened);
        EXPECT_EQ(failure.how_to_solve, c.how_to_solve);
    }
}

// The metrics endpoint's address is named by its own option.
TEST(ListenFailure, NamesTheOptionThatGaveTheAddress)
{
    const std::error_code in_use(static_cast<int>(std::errc::address_in_use), std::system_category());
    // With a third argument the advice says --metrics; the calls without it expect --listen.
    EXPECT_EQ(listen_failure(SocketAddress{"0.0.0.0", 9464}, in_use, "--metrics").how_to_solve,
              "Stop the program that holds port 9464, or use --metrics ADDRESS:OTHER_PORT.");
}
