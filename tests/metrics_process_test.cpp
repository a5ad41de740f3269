// The metrics endpoint as a user starts it.
#include "process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket of this test's own listening on 127.0.0.1 at a port the system chose.
struct HeldPort {
    HeldPort()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

}  // namespace

// Both modes refuse a metrics address another program holds before they
// listen for streams, with the option to change in the advice.
TEST(MetricsEndpoint, ATakenPortIsRefusedBeforeTheRun)
{
    HeldPort held;
    const std::string address = "127.0.0.1:" + std::to_string(held.port);
    for (const char* mode : {"--headless", "--no-browser"}) {
        const ProcessResult result = run_process({yux(), "receiver", "--fps", "30", "--initial-queue-depth", "1",
                                                  "--listen", "127.0.0.1:0", "--metrics", address, mode});
        EXPECT_EQ(result.status, 1) << mode;
        EXPECT_NE(result.out.find("Problems!"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Cannot listen on " + address + ": another program holds port " +
                                  std::to_string(held.port)),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("or use --metrics ADDRESS:OTHER_PORT."), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find("Listening on"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("Live view:"), std::string::npos) << result.err;
    }
}
