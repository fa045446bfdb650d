/*
 * Checks that the gateway and scene-server listeners give each connection its own 32-character
 * challenge the moment they create it, and none once the secret is cleared. A table pairs each
 * port's creation call with the accessor for that socket type's proof exchange, so both ports run
 * the same checks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "KeystoneFixture.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "net/PeerProof.h"

using namespace keystone_test;

// The accepting thread serves a connection from its registration on, while the main thread may already read
// its first packet: the challenge is drawn when the listener creates the connection, never after.
TEST(PeerPorts, AConnectionHasItsChallengeBeforeAnyThreadServesIt) {
    loadSettings("ClusterSecret = \"s3cret-of-the-cluster-for-the-unit-tests\"\n");
    // Static, so the gateway manager is built once per process, as terrains() is for scene
    // servers.
    static ProxySocketMgr* gateways = new ProxySocketMgr(sKeystoneCrossData, sProxyPacketHandle);
    const struct {
        const char* port;
        std::function<Socket*()> create;
        std::function<const peerproof::Exchange&(Socket*)> exchange;
    } ports[] = {
        {"gateway port", [] { return gateways->createThreadSocket(INVALID_FD); },
         [](Socket* s) -> const peerproof::Exchange& { return static_cast<ProxySocket*>(s)->proof(); }},
        {"scene-server port", [] { return terrains()->createThreadSocket(INVALID_FD); },
         [](Socket* s) -> const peerproof::Exchange& { return static_cast<TerrainSocket*>(s)->proof(); }},
    };
    for (const auto& p : ports) {
        Socket* first = p.create();
        Socket* second = p.create();
        // Read straight after creation, with no thread having served the socket, so a non-empty
        // value shows it was drawn at creation.
        const std::string challenge = p.exchange(first).challenge;
        EXPECT_EQ(challenge.size(), 32u) << p.port;
        EXPECT_NE(challenge, p.exchange(second).challenge) << p.port << ": one challenge per connection";
        first->closeSocket();
        second->closeSocket();
        // Each socket is closed before its reference is released.
        first->releaseRef();
        second->releaseRef();
    }
    // After this the cluster secret stays empty for anything that runs later in the process.
    peerproof::setSecret("");
    Socket* open = terrains()->createThreadSocket(INVALID_FD);
    EXPECT_TRUE(static_cast<TerrainSocket*>(open)->proof().challenge.empty()) << "no secret: no challenge";
    open->closeSocket();
    open->releaseRef();
}
