// The gateway's hold on its client port: a second gateway on the port is refused, one on another port is not,
// the claim goes with its holder, and a claim that cannot be made for a reason other than the port does not
// end the start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "ClientPortHold.h"

namespace {

// A port free at the moment (the system's choice).
unsigned short freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST(ClientPortHoldTest, OneGatewayPerPortAndTheClaimGoesWithItsHolder) {
    const unsigned short port = freePort(), other = freePort();
    auto first = std::make_unique<ClientPortHold>();
    ASSERT_EQ(first->hold(port), 0);
    EXPECT_EQ(first->claimError(), 0);
    {
        ClientPortHold second;
        EXPECT_EQ(second.hold(port), EADDRINUSE) << "a second gateway only holding the port too";
        if (other != port) EXPECT_EQ(second.hold(other), 0) << "another world's port is its own";
    }
    first->release();  // the listener takes the port: the claim stays
    ClientPortHold third;
    EXPECT_EQ(third.hold(port), EADDRINUSE);
    first.reset();
    EXPECT_EQ(third.hold(port), 0) << "the claim went with its holder";
}

TEST(ClientPortHoldTest, AClaimThatCannotBeMadeForAnotherReasonDoesNotEndTheStart) {
    // One descriptor left: the bind takes it, the claim finds none. The port is free, so the start goes on.
    const unsigned short port = freePort();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    std::vector<int> filler{null};
    for (int fd; (fd = ::dup(null)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ::close(filler.back());
    filler.pop_back();
    ClientPortHold hold;
    const int err = hold.hold(port);
    const int claimError = hold.claimError();
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(claimError, EMFILE);
}
