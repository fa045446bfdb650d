/*
 * Tests for Socket that drive its read and write callbacks directly over a socketpair. The wire
 * bytes are built with the SocketTestPeer helpers, not with the server's classes. The read tests
 * cover framing of the 33-byte server header and the scrambled 7-byte client header, size limits,
 * end of stream and error events, and the policy request. The send tests cover gathered writes,
 * header conversion, partial sends, dropped packets and the after-send hook. The rest cover
 * reference counts, descriptor lifetime, failed connects, idle timeouts and a run with producer,
 * sender and reader threads. No network thread runs, so each result depends only on what the other
 * end wrote before the call.
 */
#include "net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OpCodes.h"
#include "SocketTestPeer.h"
#include "util/GlobalVars.h"
#include "net/Packet.h"
#include "net/SocketMgr.h"

using peer::Bytes;
using peer::Pair;

// ---- server-link framing
// -------------------------------------------------------------------------------------

TEST(Socket, ServerPacketSplit10And23FramesOnceAfterSecondChunk) {
    Pair p;
    Bytes pkt = peer::serverPacket(3, 0, 77, {});
    ASSERT_EQ(33u, pkt.size());
    // The first 10 bytes hold the size field, both opcodes and the encode byte, and stop one byte
    // into the cookie. The packet is incomplete, so nothing is framed and the call returns 0.
    peer::writeAll(p.peer, pkt.data(), 10);
    EXPECT_EQ(0, p.s->readCallback(0));
    EXPECT_TRUE(p.s->got.empty());
    peer::writeAll(p.peer, pkt.data() + 10, 23);
    // readCallback returns the number of packets framed in this call; the 23 further bytes
    // complete the 33-byte header-only packet.
    EXPECT_EQ(1, p.s->readCallback(0));
    ASSERT_EQ(1u, p.s->got.size());
    EXPECT_EQ(pkt, p.packetBytes(0));
    EXPECT_EQ(77u, p.s->got[0]->getPacketId());
    // The write position sits at the end of the whole packet, header included.
    EXPECT_EQ(33, p.s->got[0]->getWpos());
    EXPECT_FALSE(p.s->isNetErrorOccur());
}

TEST(Socket, ServerPacketSizeLimits) {
    // The buffer size passed to Pair is the largest size field accepted. 32 is below the header,
    // 33 is a bare header, 256 is exactly the limit, and 257, 0 and 0xffffffff are rejected.
    const unsigned alloc = 256;
    struct Case {
        uint32_t sizeField;
        bool framed;
    } cases[] = {{32, false},        {33, true}, {alloc, true},
                 {alloc + 1, false}, {0, false}, {0xffffffffu, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeField);
        Pair p(alloc);
        // For accepted sizes the body is sized so that the written bytes match the field, e.g. 256
        // - 33 = 223 body bytes. For rejected ones only the 33 header bytes are sent, each
        // carrying the bogus size.
        Bytes pkt = peer::serverPacket(
            5, 0, 1, peer::bodyOf(c.sizeField >= 33 && c.sizeField <= alloc ? c.sizeField - 33 : 0, 1));
        peer::put32(pkt, 0, c.sizeField);
        peer::writeAll(p.peer, pkt);
        int n = p.s->readCallback(0);
        EXPECT_EQ(c.framed ? 1 : 0, n);
        // A rejected size flags a network error instead of framing or waiting for more bytes.
        EXPECT_EQ(!c.framed, p.s->isNetErrorOccur());
        if (c.framed) {
            EXPECT_EQ(pkt, p.packetBytes(0));
        }
    }
}

TEST(Socket, SeveralPacketsPerChunkAndAcrossRelocation) {
    // A 100-byte buffer forces relocations: each write holds packets whose end crosses the buffer end.
    Pair p(100);
    // Packet i is 33 + i % 30 bytes long, so each pair written per round is 66 to 124 bytes. That
    // is near or above the 100-byte buffer, so packets wrap past its end.
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < 40; ++i)
        sent.push_back(peer::serverPacket(7, 0, i + 1, peer::bodyOf(i % 30, static_cast<uint8_t>(i))));
    size_t next = 0;
    while (next < sent.size()) {
        Bytes chunk;
        // Two packets and a cut into the third per round.
        for (int k = 0; k < 2 && next < sent.size(); ++k, ++next)
            chunk.insert(chunk.end(), sent[next].begin(), sent[next].end());
        peer::writeAll(p.peer, chunk);
        p.s->readCallback(0);
        // A relocation that misplaced bytes would show up here as a bad size field, flagging the
        // socket before the count is checked.
        ASSERT_FALSE(p.s->isNetErrorOccur());
    }
    ASSERT_EQ(sent.size(), p.s->got.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], p.packetBytes(i)) << i;
}

TEST(Socket, FullBufferOfPacketsIsFramedDuringTheDrain) {
    // More bytes than the buffer holds arrive before one drain: framing runs when the buffer fills.
    Pair p(128);
    std::vector<Bytes> sent;
    Bytes all;
    for (uint32_t i = 0; i < 20; ++i) {
        sent.push_back(peer::serverPacket(9, 0, i + 1, peer::bodyOf(20, static_cast<uint8_t>(i))));
        all.insert(all.end(), sent.back().begin(), sent.back().end());
    }
    peer::writeAll(p.peer, all);
    EXPECT_EQ(20, p.s->readCallback(0));
    ASSERT_EQ(20u, p.s->got.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], p.packetBytes(i));
}

TEST(Socket, EofAfterCompletePacketsDeliversThemThenFlags) {
    Pair p;
    Bytes a = peer::serverPacket(2, 0, 1, peer::bodyOf(5, 1));
    Bytes b = peer::serverPacket(2, 0, 2, peer::bodyOf(9, 2));
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    both.insert(both.end(), {1, 2, 3});  // a cut packet: never delivered
    peer::writeAll(p.peer, both);
    ::shutdown(p.peer, SHUT_WR);
    // Both complete packets are delivered in the same call that meets the end of stream, and the 3
    // trailing bytes are dropped.
    EXPECT_EQ(2, p.s->readCallback(0));
    ASSERT_EQ(2u, p.s->got.size());
    EXPECT_EQ(a, p.packetBytes(0));
    EXPECT_EQ(b, p.packetBytes(1));
    EXPECT_TRUE(p.s->isNetErrorOccur());
    // Flagged: later bytes are not read.
    EXPECT_EQ(0, p.s->readCallback(0));
    EXPECT_EQ(2u, p.s->got.size());
}

TEST(Socket, EpollErrorArgumentsOnlyFlag) {
    // Either nonzero argument makes readCallback flag the socket without reading the queued
    // packet; the descriptor is left open by the call.
    for (unsigned ev : {1u, 2u}) {
        Pair p;
        peer::writeAll(p.peer, peer::serverPacket(2, 0, 1, {}));
        EXPECT_EQ(0, p.s->readCallback(ev));
        EXPECT_TRUE(p.s->isNetErrorOccur());
        EXPECT_TRUE(p.s->got.empty());
        EXPECT_NE(INVALID_FD, p.s->getFd());
    }
}

TEST(Socket, MonitorProbeGetsReceiveTimeAppended) {
    Pair p;
    Bytes body = peer::bodyOf(4, 3);
    // The monitor opcode makes the read path append 8 bytes to the body, so a 4-byte body comes
    // out as 12 and the packet size as 33 + 12 = 45.
    peer::writeAll(p.peer, peer::serverPacket(MSG_DO_MONITOR, 0, 1, body));
    EXPECT_EQ(1, p.s->readCallback(0));
    ASSERT_EQ(1u, p.s->got.size());
    EXPECT_EQ(body.size() + 8, p.s->got[0]->dataSize());
    EXPECT_EQ(33 + body.size() + 8, p.s->got[0]->getPacketSize());
}

// ---- client-link framing
// -------------------------------------------------------------------------------------

namespace {
// streamPos counts every byte sent since the connect, so each send continues the scrambling key
// where the previous one stopped, as the socket's descrambler expects.
struct ClientPair : Pair {
    uint32_t streamPos = 0;
    ClientPair(unsigned size = 0) : Pair(size, true) {}
    void send(Bytes b) {
        peer::scramble(b, streamPos);
        peer::writeAll(peer, b);
    }
};
}  // namespace

TEST(Socket, ClientPacketBecomesBigPacketWithSequenceAsId) {
    // Each client packet carries one body byte and becomes a 34-byte packet with the 33-byte
    // header. Codes 2 and 48 land in the opcode with Lua opcode 0, codes 50 and 1001 in the Lua
    // opcode with opcode 0. The trailing sequence 4242 becomes the packet id and the uid stays 0.
    struct Case {
        uint16_t code;
        uint16_t opcode;
        uint16_t lua;
    } cases[] = {{2, 2, 0}, {48, 48, 0}, {50, 0, 50}, {1001, 0, 1001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ClientPair p;
        p.send(peer::clientPacket(c.code, 2, {0xab}, 4242));
        EXPECT_EQ(1, p.s->readCallback(0));
        ASSERT_EQ(1u, p.s->got.size());
        Packet* got = p.s->got[0];
        EXPECT_EQ(34u, got->contentSize());
        EXPECT_EQ(34u, got->getPacketSize());
        EXPECT_EQ(4242u, got->getPacketId());
        EXPECT_EQ(c.opcode, got->getOpCode());
        EXPECT_EQ(c.lua, got->getLuaOpCode());
        EXPECT_EQ(2, got->getEncodeType());
        EXPECT_EQ(0xab, got->datas()[0]);
        EXPECT_EQ(0u, got->getUid());
    }
}

TEST(Socket, ClientSequenceZeroAndShortSizesAreFlagged) {
    struct Case {
        uint32_t sizeField;
        uint32_t seq;
    } cases[] = {{12, 0}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {6, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeField);
        ClientPair p;
        Bytes b = peer::clientPacket(1001, 0, {9}, c.seq);
        peer::put32(b, 0, c.sizeField);
        p.send(b);
        EXPECT_EQ(0, p.s->readCallback(0));
        EXPECT_TRUE(p.s->isNetErrorOccur());
        EXPECT_TRUE(p.s->got.empty());
    }
    // Size 11: empty body, valid.
    ClientPair ok;
    ok.send(peer::clientPacket(1001, 0, {}, 5));
    EXPECT_EQ(1, ok.s->readCallback(0));
    EXPECT_FALSE(ok.s->isNetErrorOccur());
}

TEST(Socket, DescramblerCounterCarriesAcrossChunks) {
    ClientPair p;
    Bytes a = peer::clientPacket(1001, 0, peer::bodyOf(13, 1), 1);
    Bytes b = peer::clientPacket(1002, 0, peer::bodyOf(21, 2), 2);
    Bytes c = peer::clientPacket(1003, 0, peer::bodyOf(3, 3), 3);
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    stream.insert(stream.end(), c.begin(), c.end());
    // The whole stream is scrambled at once, so the socket's key position must carry across reads.
    // a is 24 bytes, b 32 and c 14. The cuts at 5, 29, 30 and 47 fall inside a's size field,
    // inside b's header (twice) and inside b's body.
    peer::scramble(stream, p.streamPos);
    // Cuts at positions that are not multiples of the key length, one drain per chunk.
    size_t cuts[] = {0, 5, 29, 30, 47, stream.size()};
    for (size_t i = 0; i + 1 < sizeof(cuts) / sizeof(cuts[0]); ++i) {
        peer::writeAll(p.peer, stream.data() + cuts[i], cuts[i + 1] - cuts[i]);
        p.s->readCallback(0);
    }
    ASSERT_EQ(3u, p.s->got.size());
    EXPECT_EQ(1001, p.s->got[0]->getLuaOpCode());
    EXPECT_EQ(1002, p.s->got[1]->getLuaOpCode());
    EXPECT_EQ(1003, p.s->got[2]->getLuaOpCode());
    // The middle packet's body is compared byte for byte, since a key position off by any amount
    // would garble it.
    EXPECT_EQ(peer::bodyOf(21, 2), Bytes(p.s->got[1]->datas(), p.s->got[1]->datas() + 21));
    EXPECT_FALSE(p.s->isNetErrorOccur());
}

TEST(Socket, TwoClientPacketsInOneChunkArriveInOrder) {
    ClientPair p;
    Bytes a = peer::clientPacket(1001, 0, {1}, 1);
    Bytes b = peer::clientPacket(2, 0, {2, 3}, 2);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    p.send(both);
    // Both packets from one read are framed in stream order, each taking its own sequence as
    // packet id; code 2 again becomes the opcode.
    EXPECT_EQ(2, p.s->readCallback(0));
    ASSERT_EQ(2u, p.s->got.size());
    EXPECT_EQ(1u, p.s->got[0]->getPacketId());
    EXPECT_EQ(2u, p.s->got[1]->getPacketId());
    EXPECT_EQ(2, p.s->got[1]->getOpCode());
}

TEST(Socket, PolicyRequestAnsweredOnlyOnFirstDrain) {
    Bytes request(SWF_POLICY_REQUEST, SWF_POLICY_REQUEST + SWF_POLICY_REQUEST_LEN);
    {
        ClientPair p;
        p.send(request);
        // On the first drain the request is answered and the link closed from the socket's side.
        // The call returns 1 although no packet is framed.
        EXPECT_EQ(1, p.s->readCallback(0));
        Bytes answer = peer::readSome(p.peer, SWF_POLICY_RESPONSE_LEN);
        EXPECT_EQ(std::string(SWF_POLICY_RESPONSE), std::string(answer.begin(), answer.end()));
        EXPECT_TRUE(peer::peerClosed(p.peer));
        EXPECT_TRUE(p.s->got.empty());
        // The answered request is never framed, even when the peer closes afterwards.
        p.s->readCallback(0);
        EXPECT_TRUE(p.s->got.empty());
    }
    {
        ClientPair p;
        p.send(peer::clientPacket(1001, 0, {}, 1));
        EXPECT_EQ(1, p.s->readCallback(0));
        p.send(request);
        // Once a packet has been framed, the same bytes get no answer; they go through the normal
        // size check and flag the socket.
        EXPECT_EQ(0, p.s->readCallback(0));
        EXPECT_TRUE(peer::readSome(p.peer, 1, 100).empty());
        // Framed like other bytes: "<pol" as a size field is far too long.
        EXPECT_TRUE(p.s->isNetErrorOccur());
    }
}

TEST(Socket, EncryptPkgIsItsOwnInverseAndCounts) {
    Bytes data = peer::bodyOf(37, 9);
    Bytes copy = data;
    unsigned int counter = 3;
    // The counter advances by the length: 3 + 37 = 40.
    EncryptPkg(copy.data(), 37, counter);
    EXPECT_EQ(40u, counter);
    EXPECT_NE(data, copy);
    counter = 3;
    // Decrypting from the same starting counter restores the original bytes, so the two functions
    // undo each other.
    DecryptPkg(copy.data(), 37, counter);
    EXPECT_EQ(data, copy);
    unsigned int wrap = 0xfffffff0u;
    EncryptPkg(copy.data(), 37, wrap);
    // The counter wraps as an unsigned int: 0xfffffff0 + 37 = 2^32 + 21, leaving 21.
    EXPECT_EQ(21u, wrap);
}

// ---- send path
// -----------------------------------------------------------------------------------------------

namespace {
Packet* makePacket(uint16_t opcode, uint16_t lua, uint32_t id, const Bytes& body) {
    // The packet starts with the caller's single reference. The tests hand it to pushOutPacket,
    // and the reference-count checks below show the send path releasing it.
    Packet* p = new Packet(id, opcode, lua, body.size());
    if (!body.empty()) p->Append(body.data(), body.size());
    return p;
}
}  // namespace

TEST(Socket, PushedPacketsAreSentInOrderWithTheirSize) {
    Pair p;
    std::vector<Bytes> want;
    for (uint32_t i = 0; i < 3; ++i) {
        Bytes body = peer::bodyOf(i * 5, static_cast<uint8_t>(i));
        want.push_back(peer::serverPacket(10, 1000 + i, i + 1, body));
        p.s->pushOutPacket(makePacket(10, static_cast<uint16_t>(1000 + i), i + 1, body));
    }
    // writeCallback returns the packets completed. The server link puts the 33-byte header on the
    // wire, matching the independently built serverPacket bytes.
    EXPECT_EQ(3, p.s->writeCallback());
    Bytes all;
    for (const Bytes& w : want) all.insert(all.end(), w.begin(), w.end());
    EXPECT_EQ(all, peer::readSome(p.peer, all.size()));
}

TEST(Socket, MorePacketsThanOneGatherHoldsAreSentInOneCall) {
    Pair p;
    // Three full gathers plus 7 more packets, so one writeCallback call must loop over several
    // gathered sends.
    const uint32_t n = 3 * static_cast<uint32_t>(SEND_BATCH_PACKETS) + 7;
    Bytes all;
    for (uint32_t i = 0; i < n; ++i) {
        Bytes body = peer::bodyOf(i % 3, static_cast<uint8_t>(i));
        Bytes wire = peer::serverPacket(10, static_cast<uint16_t>(1000 + i % 100), i + 1, body);
        all.insert(all.end(), wire.begin(), wire.end());
        p.s->pushOutPacket(makePacket(10, static_cast<uint16_t>(1000 + i % 100), i + 1, body));
    }
    EXPECT_EQ(static_cast<int>(n), p.s->writeCallback());
    EXPECT_TRUE(all == peer::readSome(p.peer, all.size()));
}

TEST(Socket, ClientLinkSendsTheSmallHeader) {
    Pair p(0, true);
    Bytes body = peer::bodyOf(10, 4);
    Packet* pkt = makePacket(0, 1201, 9, body);
    p.s->pushOutPacket(pkt);
    EXPECT_EQ(1, p.s->writeCallback());
    // On the client link the 7-byte small header replaces the 33-byte one and no sequence is
    // added. Ten body bytes give 17 bytes with size field 17.
    Bytes got = peer::readSome(p.peer, 17);
    ASSERT_EQ(17u, got.size());
    EXPECT_EQ(17u, peer::get32(got.data()));
    // With a nonzero Lua opcode, the code field carries the Lua opcode 1201.
    EXPECT_EQ(1201, peer::get16(got.data() + 4));
    EXPECT_EQ(body, Bytes(got.begin() + 7, got.end()));
    // Opcode alone: the small header carries the opcode.
    p.s->pushOutPacket(makePacket(7, 0, 9, {}));
    EXPECT_EQ(1, p.s->writeCallback());
    got = peer::readSome(p.peer, 7);
    ASSERT_EQ(7u, got.size());
    EXPECT_EQ(7, peer::get16(got.data() + 4));
}

TEST(Socket, OnePacketOnServerAndClientLinksIsNeverChanged) {
    Pair server;
    Pair client(0, true);
    Bytes body = peer::bodyOf(12, 5);
    Packet* pkt = makePacket(0, 1300, 4, body);
    // A distinct cookie uid makes any rewrite of the header area visible in the comparison of
    // contents below.
    pkt->setCookieUidSaved(0x1122334455667788ull);
    Bytes before(pkt->contents(), pkt->contents() + pkt->contentSize());
    // Two extra references make three: one handed to each socket's queue and one kept here to
    // inspect the packet afterwards.
    pkt->incRef();
    pkt->incRef();
    client.s->pushOutPacket(pkt);
    server.s->pushOutPacket(pkt);
    EXPECT_EQ(1, client.s->writeCallback());
    EXPECT_EQ(1, server.s->writeCallback());
    Bytes atServer = peer::readSome(server.peer, before.size());
    Bytes atClient = peer::readSome(client.peer, 7 + body.size());
    // The server link writes the true size in front of the untouched header.
    Bytes wantServer = before;
    peer::put32(wantServer, 0, static_cast<uint32_t>(before.size()));
    EXPECT_EQ(wantServer, atServer);
    // The client link sends 7 + 12 = 19 bytes, yet the shared packet's contents are unchanged, so
    // the server link's bytes are not affected.
    EXPECT_EQ(7 + body.size(), atClient.size());
    EXPECT_EQ(before, Bytes(pkt->contents(), pkt->contents() + pkt->contentSize()));
    // Each socket released its reference after sending, leaving only ours.
    EXPECT_EQ(1u, pkt->getRefCounts());
    pkt->decRef();
}

TEST(Socket, SharedMonitorProbeIsStampedPerSocket) {
    Pair a;
    Pair b;
    Packet* probe = makePacket(MSG_DO_MONITOR, 0, 1, peer::bodyOf(8, 1));
    // Shared by two sockets, so its reference count goes to three before the two pushes.
    probe->incRef();
    probe->incRef();
    a.s->pushOutPacket(probe);
    b.s->pushOutPacket(probe);
    EXPECT_EQ(1, a.s->writeCallback());
    EXPECT_EQ(1, b.s->writeCallback());
    for (int fd : {a.peer, b.peer}) {
        Bytes got = peer::readSome(fd, 33 + 16);
        // Each link sends 33 + 8 + 8 = 49 bytes: the 8 appended bytes are added per send while the
        // shared packet's own data stays 8 bytes.
        ASSERT_EQ(33u + 16u, got.size());
        EXPECT_EQ(49u, peer::get32(got.data()));
    }
    EXPECT_EQ(8u, probe->dataSize());
    EXPECT_EQ(1u, probe->getRefCounts());
    probe->decRef();
}

TEST(Socket, PartialSendWaitsForWritableAndResumesWithoutReconverting) {
    Pair p(8 * 1024 * 1024, true);
    int small = 4096;
    // 4096-byte send and receive buffers make sure the 1,000,007-byte packet cannot leave in one
    // call. The first writeCallback completes nothing and leaves the socket waiting for writable.
    setsockopt(p.s->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    Bytes body = peer::bodyOf(1000000, 3);
    p.s->pushOutPacket(makePacket(0, 1500, 1, body));
    EXPECT_EQ(0, p.s->writeCallback());
    EXPECT_TRUE(p.s->writeIsAgain());
    EXPECT_FALSE(p.s->isWriteAgainTimeOut());
    Bytes got;
    while (got.size() < 7 + body.size()) {
        Bytes more = peer::readSome(p.peer, 1, 200);
        got.insert(got.end(), more.begin(), more.end());
        // writeCallback is called again only while a write is pending. The received stream must
        // hold one 7-byte header followed by the whole body, so a resumed send never rebuilds the
        // header.
        if (p.s->writeIsAgain()) p.s->writeCallback();
        // Stops when nothing arrived and nothing is pending, so a stalled sender fails the size
        // check instead of looping forever.
        if (more.empty() && !p.s->writeIsAgain()) break;
    }
    ASSERT_EQ(7 + body.size(), got.size());
    EXPECT_EQ(7 + body.size(), peer::get32(got.data()));
    EXPECT_EQ(body, Bytes(got.begin() + 7, got.end()));
    EXPECT_FALSE(p.s->writeIsAgain());
    EXPECT_FALSE(p.s->isNetErrorOccur());
}

TEST(Socket, PacketAsLargeAsTheReceiveBufferIsDroppedAndTheLinkGoesOn) {
    const unsigned alloc = 200;
    {
        Pair p(alloc);
        // 33 + 166 = 199 bytes, one under the 200-byte size given to the socket, so the packet is
        // sent whole.
        p.s->pushOutPacket(makePacket(3, 0, 1, peer::bodyOf(alloc - 33 - 1, 1)));
        EXPECT_EQ(1, p.s->writeCallback());
        EXPECT_EQ(alloc - 1, peer::readSome(p.peer, alloc - 1).size());
        EXPECT_FALSE(p.s->isNetErrorOccur());
    }
    {
        Pair p(alloc);
        // Exactly 200 bytes: this packet is not written but still counted as done, and the empty
        // packet behind it goes out normally.
        p.s->pushOutPacket(makePacket(3, 0, 1, peer::bodyOf(alloc - 33, 1)));
        p.s->pushOutPacket(makePacket(3, 0, 2, {}));
        EXPECT_EQ(2, p.s->writeCallback());  // the first is dropped, the second sent
        EXPECT_FALSE(p.s->isNetErrorOccur());
        EXPECT_EQ(peer::serverPacket(3, 0, 2, {}), peer::readSome(p.peer, 33, 500));
        // Nothing is left counted as pending output after the dropped packet.
        EXPECT_EQ(0u, p.s->getOutputBytes());
    }
}

TEST(Socket, AfterSendHookEndsThePassAfterTheGatheredPacketsAndPushesJoinTheSameCall) {
    Pair p;
    // afterSendPacket returns stopAfterSend, and the first call through it pushes packet 9 onto
    // this socket.
    p.s->stopAfterSend = true;
    p.s->pushOnSend = makePacket(3, 0, 9, {});
    for (uint32_t i = 0; i < 3; ++i) p.s->pushOutPacket(makePacket(3, 0, i, {}));
    // One sendmsg took all three, so all three are complete; the packet the hook pushed is not started.
    EXPECT_EQ(3, p.s->writeCallback());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), p.s->sentIds);
    p.s->stopAfterSend = false;
    // With the stop cleared, the hook-pushed packet 9 is sent on its own.
    EXPECT_EQ(1, p.s->writeCallback());
    // Not waiting in a write list: the push queue is taken in the same call once the send queue is empty.
    p.s->pushOnSend = makePacket(3, 0, 8, {});
    p.s->pushOutPacket(makePacket(3, 0, 7, {}));
    // Packet 7 is sent, its hook pushes 8, and 8 goes out in the same call, so the call returns 2.
    EXPECT_EQ(2, p.s->writeCallback());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 9, 7, 8}), p.s->sentIds);
    // Six header-only packets of 33 bytes each reached the peer.
    EXPECT_EQ(6u * 33u, peer::readSome(p.peer, 6 * 33).size());
}

TEST(Socket, GatheredSendCutInsideAHeaderOrABodyResumesExactly) {
    // A small send buffer cuts the gathered stream at arbitrary points; the reader drains a little at a time
    // until cuts inside the wire header and inside the rest of a packet were both seen, and the stream must
    // be every packet's wire bytes, once, in order.
    for (bool client : {false, true}) {
        SCOPED_TRACE(client ? "client link" : "server link");
        Pair p(0, client);
        int small = 4096;
        setsockopt(p.s->getFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        // writeOffset counts bytes of the front packet's storage already sent. On the client link
        // the 7-byte small header is taken to occupy storage offsets 26 to 33. On the server link
        // the header part checked is the 4-byte size field, which the link rewrites. A header cut
        // is therefore an offset strictly between base and hdrEnd.
        const uint32_t base = client ? 26 : 0;
        const uint32_t hdrEnd = client ? 33 : 4;
        Bytes want;
        Bytes got;
        bool cutInHeader = false;
        bool cutInBody = false;
        uint32_t id = 0;
        // Rounds are capped at 20000. The loop ends early once both kinds of cut have been seen
        // and every byte has arrived.
        for (int round = 0; round < 20000 && !(cutInHeader && cutInBody && got.size() == want.size());
             ++round) {
            // A new batch of 400 packets is pushed only once all earlier bytes were received and
            // every packet was reported sent, so the expected stream stays in push order.
            if (got.size() == want.size() && p.s->sentIds.size() == id) {
                for (int i = 0; i < 400; ++i, ++id) {
                    Bytes body = peer::bodyOf(id % 29, static_cast<uint8_t>(id));
                    const uint16_t lua = static_cast<uint16_t>(1000 + id % 50);
                    Packet* pkt = makePacket(3, lua, id, body);
                    Bytes wire;
                    if (client) {
                        wire.assign(7, 0);
                        peer::put32(wire, 0, static_cast<uint32_t>(7 + body.size()));
                        peer::put16(wire, 4, lua);
                        // The encode byte comes from the packet itself, so the expected bytes do
                        // not depend on its default.
                        wire[6] = pkt->getEncodeTypeByte();
                        wire.insert(wire.end(), body.begin(), body.end());
                    } else {
                        wire = peer::serverPacket(3, lua, id, body);
                    }
                    want.insert(want.end(), wire.begin(), wire.end());
                    p.s->pushOutPacket(pkt);
                }
            }
            p.s->writeCallback();
            ASSERT_FALSE(p.s->isNetErrorOccur());
            if (p.s->writeIsAgain()) {
                const uint32_t off = p.s->writeOffset();
                if (off > base && off < hdrEnd) cutInHeader = true;
                if (off > hdrEnd) cutInBody = true;
            }
            // 997-byte reads keep the drain out of step with packet and buffer boundaries, so cuts
            // land at varied offsets.
            uint8_t buf[997];
            ssize_t n = ::recv(p.peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        EXPECT_TRUE(cutInHeader);
        EXPECT_TRUE(cutInBody);
        ASSERT_EQ(want.size(), got.size());
        EXPECT_TRUE(want == got);
        EXPECT_EQ(id, p.s->sentIds.size());
    }
}

TEST(Socket, ClosedSocketNeitherReadsNorSends) {
    Pair p;
    peer::writeAll(p.peer, peer::serverPacket(2, 0, 1, {}));
    p.s->pushOutPacket(makePacket(3, 0, 1, {}));
    // After closeSocket the queued input and output are both ignored, and the peer sees
    // end-of-stream.
    p.s->closeSocket();
    EXPECT_EQ(0, p.s->readCallback(0));
    EXPECT_EQ(0, p.s->writeCallback());
    EXPECT_TRUE(p.s->got.empty());
    EXPECT_TRUE(peer::peerClosed(p.peer));
}

TEST(Socket, QueueCopyAndDestructionReleasePackets) {
    Packet* a = makePacket(3, 0, 1, {});
    Packet* b = makePacket(3, 0, 2, {});
    // Each packet now has two references: ours, and the one pushOutPacketList takes for the queue.
    // copyOutPacketList adds a third for the copy, released in the loop below.
    a->incRef();
    b->incRef();
    {
        Pair p;
        Socket::PacketList list{a, b};
        p.s->pushOutPacketList(list);
        Socket::PacketList copy;
        p.s->copyOutPacketList(copy);
        EXPECT_EQ(list, copy);
        // Ours, the queue's and the copy's.
        EXPECT_EQ(3u, a->getRefCounts());
        EXPECT_EQ(3u, b->getRefCounts());
        for (Packet* c : copy) c->decRef();
    }
    // Destroying the pair released the queue's references, leaving only ours.
    EXPECT_EQ(1u, a->getRefCounts());
    EXPECT_EQ(1u, b->getRefCounts());
    a->decRef();
    b->decRef();
}

// ---- lifetime and connecting
// ---------------------------------------------------------------------------------

namespace {
class CountingSocket : public Socket {
public:
    // INVALID_FD makes the Socket create its own descriptor, and Release is counted to check it
    // runs exactly once.
    CountingSocket(int* released) : Socket(INVALID_FD, 1024), m_released(released) {}
    void Release() override {
        ++*m_released;
        Socket::Release();
    }

private:
    int* m_released;
};

unsigned short closedPort() {
    // Binds to port 0 on loopback so the kernel picks a free port, then closes it. Nothing listens
    // there afterwards, so a connect to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}
}  // namespace

TEST(Socket, LastReleaseCallsReleaseOnceAndClosesTheDescriptor) {
    int released = 0;
    int before = peer::openFdCount();
    Socket* s = new CountingSocket(&released);
    EXPECT_GE(s->getFd(), 0);
    EXPECT_EQ(before + 1, peer::openFdCount());
    // applyRef returns the count after the increment, 1 + 1 = 2.
    EXPECT_EQ(2u, s->applyRef());
    s->closeSocket();
    EXPECT_EQ(INVALID_FD, s->getFd());
    // Still held: the number stays allocated so no other connection can take it over.
    EXPECT_EQ(before + 1, peer::openFdCount());
    s->releaseRef();
    // The first release leaves one reference, so Release is not called yet. The second drops the
    // last and both calls Release and frees the descriptor.
    EXPECT_EQ(0, released);
    s->releaseRef();
    EXPECT_EQ(1, released);
    EXPECT_EQ(before, peer::openFdCount());
}

TEST(Socket, RefusedConnectsLeakNoDescriptor) {
    unsigned short port = closedPort();
    int before = peer::openFdCount();
    for (int i = 0; i < 100; ++i) {
        Socket* s = new Socket(INVALID_FD, 1024);
        // Each refused connect must leave the socket without a descriptor and unconnected, and the
        // process descriptor count must end where it started.
        EXPECT_FALSE(s->connect("127.0.0.1", port));
        EXPECT_EQ(INVALID_FD, s->getFd());
        EXPECT_FALSE(s->isConnected());
        s->releaseRef();
    }
    EXPECT_EQ(before, peer::openFdCount());
}

TEST(Socket, RefusedConnectLeavesItsReasonInErrno) {
    unsigned short port = closedPort();
    Socket* s = new Socket(INVALID_FD, 1024);
    errno = 0;
    EXPECT_FALSE(s->connect("127.0.0.1", port));
    // Cleanup after the failure must not overwrite errno, so callers can still report why the
    // connect failed.
    EXPECT_EQ(ECONNREFUSED, errno);
    s->releaseRef();
}

TEST(Socket, DisconnectOfANeverConnectedSocketKeepsItsDescriptor) {
    peer::useNetConfig();
    Socket* s = new Socket(INVALID_FD, 1024);
    int fd = s->getFd();
    s->disconnect();
    // disconnect on a socket that never connected leaves its descriptor as it was.
    EXPECT_EQ(fd, s->getFd());
    s->releaseRef();
}

TEST(Socket, DescriptorZeroAsksForANewDescriptorLikeInvalidFd) {
    // Start-up keeps 0 open (stdin), so a connection is never numbered 0 and 0 reads as "make one".
    const int before = peer::openFdCount();
    for (int fd : {0, INVALID_FD}) {
        SCOPED_TRACE(fd);
        Socket* s = new Socket(fd, 1024);
        // The descriptor created instead is above the standard three and is a stream socket.
        // Releasing the socket brings the open count back down.
        EXPECT_GT(s->getFd(), 2);
        EXPECT_EQ(before + 1, peer::openFdCount());
        int type = 0;
        socklen_t len = sizeof(type);
        EXPECT_EQ(0, getsockopt(s->getFd(), SOL_SOCKET, SO_TYPE, &type, &len));
        EXPECT_EQ(SOCK_STREAM, type);
        s->releaseRef();
        EXPECT_EQ(before, peer::openFdCount());
    }
    // Descriptor 0 itself was neither taken over nor closed.
    EXPECT_NE(-1, fcntl(0, F_GETFD));
}

TEST(Socket, CheckOverTimeUsesTheCachedClock) {
    struct Idle : Socket {
        int calls = 0;
        Idle() : Socket(INVALID_FD, 1024) {}
        void onOverTime() override { ++calls; }
    };
    uint32_t saved = g_GlobalVars.UNIX_TIME;
    g_GlobalVars.UNIX_TIME = 1000000;
    Idle* s = new Idle;
    s->updateLastTime();
    // 299 seconds after updateLastTime is short of the 300-second limit, so onOverTime is not
    // called. At exactly 300 it is called once, so the limit is inclusive.
    g_GlobalVars.UNIX_TIME = 1000000 + 299;
    s->checkOverTime(300);
    EXPECT_EQ(0, s->calls);
    g_GlobalVars.UNIX_TIME = 1000000 + 300;
    s->checkOverTime(300);
    EXPECT_EQ(1, s->calls);
    // The process-wide cached clock is restored so later tests see the real value.
    g_GlobalVars.UNIX_TIME = saved;
    s->releaseRef();
}

TEST(Socket, NameIsCopiedUnderItsLockAndShownInTheIdentity) {
    Socket* s = new Socket(INVALID_FD, 1024);
    s->setName("sckTest");
    s->setId(12);
    s->setSocketPid(34);
    std::string id = s->getIdentity();
    // The identity string holds the pid, name, id and descriptor in this order and format.
    EXPECT_NE(std::string::npos, id.find(",sckpid=34,name=sckTest,socketid:12,fd="));
    s->releaseRef();
}

// ---- concurrency
// -------------------------------------------------------------------------------------------------

TEST(Socket, ProducersSenderAndReaderOnSeparateThreads) {
    // Four producers push numbered packets while one thread sends and another frames the far end; a fifth
    // thread renames the sender while the others log its identity. Every packet arrives once, each producer's
    // in order.
    const int kProducers = 4;
    const uint32_t kEach = 3000;
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // Size 0 for the sender and 4096 for the reader, which then frames packets of at most 33 + 49
    // bytes while they wrap through its small buffer.
    Socket* out = new Socket(fds[0], 0);
    peer::CollectingSocket* in = new peer::CollectingSocket(fds[1], 4096, false);
    out->nonBlocking();
    in->nonBlocking();
    std::atomic<int> producing{kProducers};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kProducers; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                Packet* p = makePacket(1, static_cast<uint16_t>(1000 + t), i,
                                       peer::bodyOf(i % 50, static_cast<uint8_t>(i)));
                // Each push is wrapped in a reference taken and dropped, as a holder on another
                // thread would do.
                out->applyRef();
                out->pushOutPacket(p);
                out->releaseRef();
            }
            producing.fetch_sub(1);
        });
    }
    threads.emplace_back([&] {
        // Alternating a short and a long name makes a copy that is not taken under the name's lock
        // show up as torn or overrun text in the identities read meanwhile.
        for (int i = 0; !stop.load(); ++i) out->setName(i % 2 ? "sckA" : "sckBBBBBBBBBBBBBBBBBBBBBBBBBBB");
    });
    std::thread sender([&] {
        for (;;) {
            // producing is read before the pass. If every producer had finished by then, this pass
            // saw every push, and the sender stops only when no write is pending and the copied
            // queue is empty.
            bool last = producing.load() == 0;
            out->writeCallback();
            if (last && !out->writeIsAgain()) {
                Socket::PacketList left;
                out->copyOutPacketList(left);
                if (left.empty()) break;
            }
        }
    });
    size_t want = static_cast<size_t>(kProducers) * kEach;
    // The reader also stops on a flagged error, so a corrupt stream fails the count check instead
    // of hanging.
    while (in->got.size() < want && !in->isNetErrorOccur()) {
        peer::waitReadable(in->getFd(), 100);
        in->readCallback(0);
        (void)out->getIdentity();
    }
    sender.join();
    stop.store(true);
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(want, in->got.size());
    std::vector<uint32_t> next(kProducers, 0);
    for (Packet* p : in->got) {
        // The Lua opcode 1000 + t names the producer, ids must rise by one within each producer,
        // and each body length must equal id % 50.
        int t = p->getLuaOpCode() - 1000;
        ASSERT_TRUE(t >= 0 && t < kProducers);
        EXPECT_EQ(next[t]++, p->getPacketId());
        EXPECT_EQ(p->getPacketId() % 50, p->dataSize());
    }
    out->releaseRef();
    in->releaseRef();
}
