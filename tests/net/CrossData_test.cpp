/*
 * Tests CrossData, the settings the process reads through ConfigFile. init fills defaults for
 * missing or zero values, parses the allowed-IP list and loads opcode names. It ends the process
 * with START_SETTING_EXIT_CODE on a bad required setting, while reload keeps the last good value
 * of settings it cannot use. Each test first points ConfigFile at a Lua fixture with loadMain. The
 * static helpers that release queued packets and hash sockets and ids are tested on their own.
 */
#include "net/CrossData.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/LocalAddress.h"
#include "net/PeerProof.h"
#include "util/StartSettings.h"
#include "net/Packet.h"
#include "net/SocketMgr.h"
#include "util/ConfigFile.h"

namespace {

std::string fixture(const char* name) {
    return std::string(CLUSTER_TEST_FIXTURES) + "/config/" + name;
}

// An ASSERT inside a void helper only returns from the helper, so a failed load is reported but
// the calling test goes on.
void loadMain(const char* name) {
    ASSERT_TRUE(ConfigFile::getInstance().SetSource(fixture(name).c_str(), nullptr));
}

// Exposes what init keeps for the program's own use.
struct Probe : CrossData {
    uint32_t openServerDate() const { return m_openServerDate; }
    const std::string& opcodesFile() const { return m_luaOpcodesFile; }

    static bool allows(const std::string& list, const std::string& ip) {
        AllowList parsed = parseAllowList(list);
        return parsed.allowAll || parsed.entries.count(ip) != 0;
    }
};

TEST(CrossData, AllowIpMatchesWholeEntries) {
    struct Case {
        const char* list;
        const char* ip;
        bool allowed;
    } cases[] = {
        {"0", "9.9.9.9", true},
        {"1.2.3.4,5.6.7.8", "1.2.3.4", true},
        {"1.2.3.4,5.6.7.8", "5.6.7.8", true},
        {"1.2.3.4,5.6.7.8", "8.8.8.8", false},
        {"11.2.3.4", "1.2.3.4", false},  // a plain text search would match inside the longer address
        {"1.2.3.40", "1.2.3.4", false},
        {"1.2.3.4", "1.2.3.40", false},
        {"1.2.3.4", "2.3.4", false},
        {"1.2.3.4", "", false},
        {"1.2.3.4", "1.2.3.4,", false},
        {" 1.2.3.4 ,\t5.6.7.8,", "5.6.7.8", true},  // blanks and a trailing comma
        {"", "", false},
        {"00", "0", false},  // only exactly "0" allows all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Probe::allows(c.list, c.ip), c.allowed) << "[" << c.list << "] " << c.ip;
    }
}

// Nothing is allowed before init. After it, values come from crossdata.lua, with missing or zero
// entries replaced by defaults, such as 50 for the epoll timeout.
TEST(CrossData, InitReadsSettingsWithDefaults) {
    loadMain("crossdata.lua");
    Probe data;
    EXPECT_FALSE(data.isAllowAllIp());
    EXPECT_FALSE(data.ipIsAllow("1.2.3.4"));  // nothing is allowed before init

    EXPECT_TRUE(data.init(false));
    EXPECT_EQ(data.getEpollTimeOut(), 50);  // 0 reads as missing
    EXPECT_EQ(data.getProcessWaitTime(), 50);
    EXPECT_EQ(data.getKeepAliveEachCheckNum(), 20u);
    EXPECT_EQ(data.getKeepAliveMaxTimeSpan(), 300);
    EXPECT_EQ(data.getReconnectTimeSpan(), 250);
    EXPECT_EQ(data.getReconnectCount(), 100u);
    EXPECT_EQ(SocketMgr::EACH_EVENT_SIZE, 128u);
    EXPECT_TRUE(data.isImmediately());
    EXPECT_EQ(data.openServerDate(), 0u);
    EXPECT_EQ(data.getAid(), 7u);
    EXPECT_EQ(data.getHarborType(), 2);
    EXPECT_TRUE(data.isPkServer());
    EXPECT_FALSE(data.isNormalGameServer());
    EXPECT_FALSE(data.isAllowAllIp());
    EXPECT_TRUE(data.ipIsAllow("1.2.3.4"));
    EXPECT_TRUE(data.ipIsAllow("5.6.7.8"));
    EXPECT_FALSE(data.ipIsAllow("11.2.3.4"));
    EXPECT_EQ(data.opcodesFile(), fixture("debug_tree/scripts/include/opcodes.lua"));
    EXPECT_EQ(data.getLuaOpCodeName(1001), "C2B_LOGIN");
    EXPECT_STREQ(getPkgName(4100), "C2M_CHAT");

    EXPECT_FALSE(data.isExit());
    data.setExit(true);
    EXPECT_TRUE(data.isExit());
    data.setNotSleep(true);
    EXPECT_TRUE(data.isNotSleep());
}

// The reload fixture changes the timings, the harbor type and the allow list, sets ARENA_ID to 0
// and names an opcode file that does not exist. The changed values take effect, while the area id
// and the opcode names keep what init read.
TEST(CrossData, ReloadKeepsAreaIdAndNamesItCannotRead) {
    loadMain("crossdata.lua");
    CrossData data;
    ASSERT_TRUE(data.init(false));

    loadMain("crossdata_reload.lua");
    data.reload();
    EXPECT_EQ(data.getAid(), 7u);                         // ARENA_ID 0 at a reload: the old value stays
    EXPECT_EQ(data.getLuaOpCodeName(1001), "C2B_LOGIN");  // the opcode file is missing: old names stay
    EXPECT_EQ(data.getProcessWaitTime(), 20);
    EXPECT_EQ(data.getReconnectTimeSpan(), 1000);
    EXPECT_EQ(data.getHarborType(), 0);
    EXPECT_TRUE(data.isNormalGameServer());
    EXPECT_TRUE(data.isAllowAllIp());
}

TEST(CrossData, MissingAreaIdEndsTheProcessAtStartUp) {
    // EXPECT_EXIT runs the block in a child process, so the exit from init does not end the test
    // run; the pattern is matched against the child's stderr.
    EXPECT_EXIT(
        {
            loadMain("crossdata_reload.lua");
            CrossData data;
            data.init(false);
        },
        ::testing::ExitedWithCode(START_SETTING_EXIT_CODE), "bad setting ARENA_ID: missing; it needs a whole number above 0");
}

// The address an outgoing link leaves from: where LocalAddress binds a fresh socket.
std::string leavesFrom() {
    // getsockname reports the address that LocalAddress::bind gave the socket before it is ever
    // connected.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(LocalAddress::bind(fd));
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
    close(fd);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
    return text;
}

TEST(CrossData, LocalAddressThatIsNoAddressEndsTheStartAndAReloadKeepsTheLastOne) {
    loadMain("crossdata_address.lua");
    CrossData data;
    ASSERT_TRUE(data.init(false));
    EXPECT_EQ(leavesFrom(), "127.0.0.2");

    loadMain("crossdata_bad_address.lua");
    data.reload();
    EXPECT_EQ(leavesFrom(), "127.0.0.2");
    LocalAddress::set("");  // the other tests leave from wherever the system chooses

    EXPECT_EXIT(
        {
            loadMain("crossdata_bad_address.lua");
            CrossData fresh;
            fresh.init(false);
        },
        ::testing::ExitedWithCode(START_SETTING_EXIT_CODE),
        "bad setting LocalAddress: \"300.1.1.1\" is not an IPv4 address");
}

// peerproof keeps the secret process-wide, so it is cleared first. A 5-character secret is ignored
// at reload and ends the process at init.
TEST(CrossData, AShortClusterSecretEndsTheStartAndNeverComesIntoUse) {
    peerproof::setSecret("");
    loadMain("crossdata.lua");
    CrossData data;
    ASSERT_TRUE(data.init(false));
    loadMain("crossdata_short_secret.lua");
    data.reload();
    EXPECT_FALSE(peerproof::hasSecret());  // kept as it was: none

    EXPECT_EXIT(
        {
            loadMain("crossdata_short_secret.lua");
            CrossData fresh;
            fresh.init(false);
        },
        ::testing::ExitedWithCode(START_SETTING_EXIT_CODE),
        "bad setting ClusterSecret: 5 characters; it needs at least 32 characters");
}

TEST(CrossData, DestoryPacketsReleasesEveryQueuedPacket) {
    // Passing nullptr must be harmless.
    CrossData::destoryPackets(nullptr, "none");

    Packet* kept[3];
    MessageQueue queue;
    Socket* s1 = reinterpret_cast<Socket*>(0x10);
    Socket* s2 = reinterpret_cast<Socket*>(0x20);
    // Each packet holds its creation reference plus the test's. A count of 1 afterwards therefore
    // shows exactly one reference dropped per packet. The socket pointers serve only as map keys
    // here.
    for (int i = 0; i < 3; ++i) {
        kept[i] = new Packet(uint32_t(i + 1));
        kept[i]->incRef();  // the test's own reference
        queue[i < 2 ? s1 : s2].push_back(kept[i]);
    }
    // An entry with no packets, which must be removed as well.
    queue[reinterpret_cast<Socket*>(0x30)];  // a socket without packets

    CrossData::destoryPackets(&queue, "test");
    EXPECT_TRUE(queue.empty());
    for (Packet* p : kept) {
        EXPECT_EQ(p->getRefCounts(), 1u);
        p->decRef();
    }
}

TEST(CrossData, HashFunctors) {
    Socket* s = reinterpret_cast<Socket*>(0x1234);
    // hashSocketPtr gives the pointer value itself; hashUINT64 keeps 7 from 0x500000007, dropping
    // the 5 in the upper 32 bits.
    EXPECT_EQ(CrossData::hashSocketPtr()(s), size_t(0x1234));
    EXPECT_EQ(CrossData::hashUINT64()(0x500000007ull), size_t(7));
}

}  // namespace
