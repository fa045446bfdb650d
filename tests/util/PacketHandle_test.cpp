#include "util/PacketHandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "OpCodes.h"
#include "net/CrossData.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/ThreadSocketMgr.h"

namespace {

// Records every dispatched packet as (socket, packet id), and the probes separately.
class RecordingHandle : public PacketHandle {
public:
    int handlePacket(Socket* s, Packet* p) override {
        handled.emplace_back(s, p->getPacketId());
        return 0;
    }
    int handleMonitorPacket(Socket* s, Packet* p) override {
        monitored.emplace_back(s, p->getPacketId());
        return 0;
    }
    std::vector<std::pair<Socket*, uint32_t>> handled;
    std::vector<std::pair<Socket*, uint32_t>> monitored;
};

// A connection of the manager that can pose as a client link; never registered or connected.
class LinkSocket : public ThreadSocket {
public:
    LinkSocket(ThreadSocketMgr* mgr, bool client) : ThreadSocket(mgr, INVALID_FD, 4096), m_client(client) {}
    bool isUseSmallHeader() const override { return m_client; }
    bool isP2CSocket() const override { return m_client; }

private:
    bool m_client;
};

class PacketHandleTest : public ::testing::Test {
protected:
    PacketHandleTest() : mgr(&crossData, &handle) {}
    Packet* packet(uint32_t id, uint16_t opcode = 0, uint16_t luaOp = 1001) {
        Packet* p = new Packet(id, opcode, luaOp, 0);
        p->updateMsgSize();
        return p;
    }

    CrossData crossData;
    RecordingHandle handle;
    ThreadSocketMgr mgr;
};

TEST_F(PacketHandleTest, TheSwapGivesTheInputBytesBack) {
    // What a handle that overrides handlePacketList (and swaps through swapQueue) relies on: queued input
    // stops counting against the socket's bound once taken, so reads paused at the bound resume.
    LinkSocket* s = new LinkSocket(&mgr, false);
    mgr.pushInputMessage(s, packet(1));
    mgr.pushInputMessage(s, packet(2));
    EXPECT_EQ(2 * (33 + INPUT_PACKET_OVERHEAD), s->getInputBytes());
    handle.swapQueue();
    EXPECT_EQ(0u, s->getInputBytes());
    handle.swapQueue();  // nothing new taken: nothing given back twice
    EXPECT_EQ(0u, s->getInputBytes());
    handle.handlePacketList();
    EXPECT_EQ(0u, s->getInputBytes());
    s->releaseRef();
}

TEST_F(PacketHandleTest, OneSwapHandlesEverySocketInArrivalOrder) {
    LinkSocket* a = new LinkSocket(&mgr, false);
    LinkSocket* b = new LinkSocket(&mgr, false);
    for (uint32_t id : {1u, 2u, 3u}) a->onRead(packet(id));
    for (uint32_t id : {10u, 11u}) b->onRead(packet(id));
    EXPECT_EQ(a->getRefCount(), 2u);  // the input map's entry holds one per socket, not one per packet
    EXPECT_EQ(b->getRefCount(), 2u);
    EXPECT_EQ(mgr.getInputMessageSize(a), 3u);
    EXPECT_EQ(mgr.getInputMessageSize(b), 2u);
    EXPECT_EQ(*mgr.getInputPacketNum(), 5u);

    handle.handlePacketList();
    EXPECT_EQ(handle.getTotalHandlePackets(), 5u);
    ASSERT_EQ(handle.handled.size(), 5u);
    std::vector<uint32_t> fromA, fromB;
    for (auto& h : handle.handled) (h.first == a ? fromA : fromB).push_back(h.second);
    EXPECT_EQ(fromA, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(fromB, (std::vector<uint32_t>{10, 11}));
    EXPECT_EQ(a->getRefCount(), 1u);
    EXPECT_EQ(b->getRefCount(), 1u);
    EXPECT_EQ(mgr.getInputMessageSize(a), 0u);
    EXPECT_EQ(*mgr.getInputPacketNum(), 0u);

    // An empty batch handles nothing.
    handle.handlePacketList();
    EXPECT_EQ(handle.getTotalHandlePackets(), 0u);
    EXPECT_EQ(handle.handled.size(), 5u);
    a->releaseRef();
    b->releaseRef();
}

// A server link whose receive buffer the test fills with wire bytes, then frames as the I/O thread would.
class FramingSocket : public LinkSocket {
public:
    explicit FramingSocket(ThreadSocketMgr* mgr) : LinkSocket(mgr, false) {}
    void feedPacket(uint32_t id) {
        uint8_t wire[HEADER_SIZE] = {};
        const uint32_t size = HEADER_SIZE;
        const uint16_t luaOp = 1001;
        memcpy(wire + FIELD_MSGSIZE_POS, &size, sizeof size);
        memcpy(wire + FIELD_LUAOPCODE_POS, &luaOp, sizeof luaOp);
        memcpy(wire + FIELD_COOKIES_PACKETID_POS, &id, sizeof id);
        memcpy(m_readBuffer.getBufferWrite(), wire, sizeof wire);
        m_readBuffer.incrementWritten(static_cast<int>(sizeof wire));
    }
};

TEST_F(PacketHandleTest, OneFramingPassEntersTheMapInOrderAfterEarlierPackets) {
    FramingSocket* s = new FramingSocket(&mgr);
    s->onRead(packet(1));  // outside a pass: in the map at once
    EXPECT_EQ(mgr.getInputMessageSize(s), 1u);
    for (uint32_t id : {2u, 3u, 4u}) s->feedPacket(id);
    EXPECT_EQ(s->createPacket(), 3);
    EXPECT_EQ(mgr.getInputMessageSize(s), 4u);
    EXPECT_EQ(*mgr.getInputPacketNum(), 4u);
    EXPECT_EQ(s->getRefCount(), 2u);  // still one reference for the map entry
    EXPECT_EQ(s->createPacket(), 0);  // an empty pass adds nothing
    s->onRead(packet(5));
    handle.handlePacketList();
    std::vector<uint32_t> ids;
    for (auto& h : handle.handled) ids.push_back(h.second);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s->getRefCount(), 1u);
    s->releaseRef();
}

TEST_F(PacketHandleTest, ProbeGoesToMonitorHandlerWhateverItsLuaOpcode) {
    LinkSocket* s = new LinkSocket(&mgr, false);
    s->onRead(packet(7, MSG_DO_MONITOR, 1234));
    s->onRead(packet(8, 0, 1234));
    handle.handlePacketList();
    ASSERT_EQ(handle.monitored.size(), 1u);
    EXPECT_EQ(handle.monitored[0].second, 7u);
    ASSERT_EQ(handle.handled.size(), 1u);
    EXPECT_EQ(handle.handled[0].second, 8u);
    s->releaseRef();
}

TEST_F(PacketHandleTest, DisconnectedClientLinkDropsServerLinkHandles) {
    // Neither socket is connected: the client link's packet is dropped, the server link's still handled.
    LinkSocket* client = new LinkSocket(&mgr, true);
    LinkSocket* server = new LinkSocket(&mgr, false);
    client->onRead(packet(1));
    server->onRead(packet(2));
    handle.handlePacketList();
    ASSERT_EQ(handle.handled.size(), 1u);
    EXPECT_EQ(handle.handled[0].first, server);
    client->releaseRef();
    server->releaseRef();
}

TEST_F(PacketHandleTest, PushOutputNullArguments) {
    const uint32_t before = PacketHandle::getOutPacketNum();
    handle.pushOutputPacket(nullptr, nullptr);
    Packet* p = packet(1);
    p->incRef();
    handle.pushOutputPacket(nullptr, p);  // releases the reference it was given
    EXPECT_EQ(p->getRefCounts(), 1u);
    p->decRef();
    EXPECT_EQ(PacketHandle::getOutPacketNum(), before);
}

TEST_F(PacketHandleTest, ManagerReleasesQueuedPacketsAtDestruction) {
    LinkSocket* s = new LinkSocket(&mgr, false);
    Packet* p = packet(1);
    p->incRef();
    {
        RecordingHandle h;
        ThreadSocketMgr local(&crossData, &h);
        local.pushInputMessage(s, p);
        EXPECT_EQ(p->getRefCounts(), 2u);
    }
    EXPECT_EQ(p->getRefCounts(), 1u);
    p->decRef();
    // The map gave its socket reference back too: only the creation reference is left.
    EXPECT_EQ(s->getRefCount(), 1u);
    s->releaseRef();
}

}  // namespace
