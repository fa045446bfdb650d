// Utilities: opcode names, MD5 through libmd, queue hand-over, signal routing, token, string/file/process
// helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "DebugMacros.h"
#include "OpCodes.h"
#include "net/Packet.h"
#include "LogTestDir.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/ConfigFile.h"
#include "util/Util.h"

namespace {

// GetOpCodeName answers an empty string for gaps and for anything above 65535, including
// 0xFFFFFFFF. The scan below counts the non-empty names across the whole 16-bit range.
TEST(UtilTest, OpCodeNames) {
    struct Case {
        unsigned code;
        const char* name;
    } cases[] = {
        {0, ""},  // named twice in the table, still answered empty
        {1, "CLIENT_REGISTER"},
        {49, "MSG_DO_MONITOR"},
        {56, "C2B_CHARACTER_CREATE_NEW_CHARACTER"},
        {64, "C2B_CHARACTER_CHARACTER_LOGIN"},
        {101, "I2B_NO_PLAYER_BEGINE"},
        {901, "C2B_NO_CHECK_BEGINE"},
        {1001, "B2D_REGISTER"},  // internal names replace the script markers
        {4001, "M2B_REGISTER"},
        {1011, "DB_CONSUMED_GOLD_BACK"},
        {2004, ""},  // a gap
        {4039, "P2B_LUA_RELOAD_RSP"},
        {6014, "B2M_CFG_RELOAD"},
        {4041, "M2B_HELD_COPIES"},
        {6015, "B2M_SAVE_ALL"},
        {10001, "MSG_LOGOUT"},
        {10002, "MSG_PEER_CHALLENGE"},
        {65535, "OPCODE_MAX"},
        {65536, ""},
        {70000, ""},
        {0xFFFFFFFF, ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(GetOpCodeName(c.code), c.name) << c.code;

    // 102 distinct internal codes and 6 markers, two of which share a code with internal ones; 0 answers
    // empty.
    int named = 0;
    for (unsigned code = 0; code < 65536; ++code) named += GetOpCodeName(code)[0] != '\0';
    EXPECT_EQ(named, 105);
    InitOpCodeNameList();  // rebuilding changes nothing
    EXPECT_STREQ(GetOpCodeName(M2B_TO_CLIENT), "M2B_TO_CLIENT");
    EXPECT_EQ(static_cast<int>(M2B_TO_CLIENT), 4006);
}

// MDString hashes exactly size bytes and writes a 32-character lowercase hex digest plus a
// terminator into a 33-byte buffer. out is prefilled with 'x', so a missing terminator would break
// EXPECT_STREQ. With a 32-byte buffer, the call must end the process, which EXPECT_DEATH checks in
// a child.
TEST(UtilTest, MDStringRfc1321) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The length decides, not a terminator.
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
        {std::string(1, '\0'), "93b885adfe0da089cdf634904fd59f71"},
    };
    for (const Case& c : cases) {
        char out[40];
        memset(out, 'x', sizeof(out));
        MDString(c.input.data(), c.input.size(), out, 33);
        EXPECT_STREQ(out, c.digest) << c.input;
    }
    char small[32];
    EXPECT_DEATH(MDString("a", 1, small, 32), "");
}

// Util::swapQueue exchanges the two queue pointers only when the consumer queue is empty and the
// producer queue is not. On a swap with counters, consumerNum takes producerNum's value (7 becomes
// 5) and producerNum becomes 0. A null consumer pointer leaves both pointers unchanged.
TEST(UtilTest, SwapQueue) {
    typedef std::map<int, int> Queue;
    struct Case {
        const char* name;
        bool consumerHas, producerHas, counters;
        bool swapped;
    } cases[] = {
        {"producer has packets", false, true, true, true},
        {"without counters", false, true, false, true},
        {"consumer not yet empty", true, true, true, false},
        {"producer empty", false, false, true, false},
    };
    for (const Case& c : cases) {
        Queue consumerMap, producerMap;
        if (c.consumerHas) consumerMap[1] = 1;
        if (c.producerHas) producerMap[2] = 2;
        Queue* consumer = &consumerMap;
        Queue* producer = &producerMap;
        unsigned consumerNum = 7, producerNum = 5;
        Mutex producerMutex;
        if (c.counters)
            Util::swapQueue(consumer, producer, producerMutex, &consumerNum, &producerNum);
        else
            Util::swapQueue(consumer, producer, producerMutex);
        EXPECT_EQ(consumer, c.swapped ? &producerMap : &consumerMap) << c.name;
        EXPECT_EQ(producer, c.swapped ? &consumerMap : &producerMap) << c.name;
        bool moved = c.swapped && c.counters;
        EXPECT_EQ(consumerNum, moved ? 5u : 7u) << c.name;
        EXPECT_EQ(producerNum, moved ? 0u : 5u) << c.name;
    }
    Queue q;
    Queue* nullQueue = nullptr;
    Queue* some = &q;
    q[1] = 1;
    Mutex m;
    Util::swapQueue(nullQueue, some, m);
    EXPECT_EQ(nullQueue, nullptr);
    EXPECT_EQ(some, &q);
}

// The fields are atomics because they are written from signal delivery.
struct FlagReceiver : SignalHandleIF {
    std::atomic<int> last{0};
    std::atomic<int> count{0};
    void handleSignal(int sig) override {
        last.store(sig);
        count.fetch_add(1);
    }
};

// setSignalHandle keeps one receiver per signal, and a second call replaces the first. The counts
// can be read right after raise because raise runs the handler before it returns. The installed
// action carries SA_RESTART and SA_NODEFER. Signal numbers 0 and 100000, and SIGKILL, return -1.
TEST(UtilTest, SignalRouting) {
    FlagReceiver first, second;
    ASSERT_EQ(Util::setSignalHandle(SIGUSR1, &first), 0);
    raise(SIGUSR1);
    EXPECT_EQ(first.last.load(), SIGUSR1);
    ASSERT_EQ(Util::setSignalHandle(SIGUSR1, &second), 0);  // replaces the first
    raise(SIGUSR1);
    EXPECT_EQ(first.count.load(), 1);
    EXPECT_EQ(second.count.load(), 1);

    struct sigaction act;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &act), 0);
    EXPECT_EQ(act.sa_flags & (SA_RESTART | SA_NODEFER), SA_RESTART | SA_NODEFER);
    EXPECT_EQ(Util::setSignalHandle(SIGUSR1, nullptr), 0);
    raise(SIGUSR1);  // no receiver: caught and ignored
    EXPECT_EQ(second.count.load(), 1);

    EXPECT_EQ(Util::setSignalHandle(0, &first), -1);
    EXPECT_EQ(Util::setSignalHandle(100000, &first), -1);
    EXPECT_EQ(Util::setSignalHandle(SIGKILL, &first), -1);  // refused by the system
}

// The token is 18 characters: 14 letters, 3 digits and one punctuation mark.
TEST(UtilTest, CommanderToken) {
    std::string token;
    Util::makeCommanderToken(token);
    ASSERT_EQ(token.size(), 18u);
    int letters = 0, digits = 0, punct = 0;
    for (char ch : token) {
        letters += isalpha(static_cast<unsigned char>(ch)) != 0;
        digits += isdigit(static_cast<unsigned char>(ch)) != 0;
        punct += ispunct(static_cast<unsigned char>(ch)) != 0;
    }
    EXPECT_EQ(letters, 14);
    EXPECT_EQ(digits, 3);
    EXPECT_EQ(punct, 1);
    // Built in: the configuration does not change it (keystone reads its own setting).
    char dir[] = "/tmp/util_token_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/server.lua";
    ConfigFile& config = ConfigFile::getInstance();
    std::ofstream(path) << "Keystone = { CommanderToken = 'configured' }\n";
    config.SetSource(path.c_str(), nullptr);
    std::string again;
    Util::makeCommanderToken(again);
    EXPECT_EQ(again, token);
    // The singleton is cleared so the temporary source does not carry over into later tests.
    config.Clear();
    unlink(path.c_str());
    rmdir(dir);
}

// char_replace overwrites the stale output instead of appending to it. str_lwr lowers in place,
// returns its argument, and leaves non-letters, including the byte 0xC4, unchanged.
TEST(UtilTest, Strings) {
    struct Case {
        const char* in;
        const char* out;
    } replaces[] = {{"a.b.c", "a/b/c"}, {"a.b.", "a/b/"}, {"", ""}, {"abc", "abc"}};
    for (const Case& c : replaces) {
        std::string out = "stale";
        char_replace(out, c.in, '.', '/');
        EXPECT_EQ(out, c.out) << c.in;
    }
    char text[] = "AbC-Z@[az\xC4";
    EXPECT_EQ(str_lwr(text), text);
    EXPECT_STREQ(text, "abc-z@[az\xC4");
}

TEST(UtilTest, Files) {
    char path[] = "/tmp/util_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "12345", 5), 5);
    close(fd);
    size_t size = 99;
    EXPECT_TRUE(IsFileExist(path));
    EXPECT_TRUE(get_file_size(path, size));
    EXPECT_EQ(size, 5u);
    unlink(path);
    EXPECT_FALSE(IsFileExist(path));
    // A missing file makes get_file_size return false and set size to 0.
    EXPECT_FALSE(get_file_size(path, size));
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(IsFileExist(nullptr));
}

// getCmdLine and getCurrentDir return values captured at start-up, so after chdir("/") the
// directory is still the original. The process then moves back so later tests run in the same
// directory.
TEST(UtilTest, ProcessFactsAreCachedAtStart) {
    std::string cmd = getCmdLine();
    EXPECT_NE(cmd.find("test_util"), std::string::npos) << cmd;
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    std::string dir = getCurrentDir();
    EXPECT_EQ(dir, cwd);
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(std::string(getCurrentDir()), dir);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(UtilTest, EnterDeamon) {
    // A child enters daemon mode: it must exit 0 at once while its own child goes on and reports its pid.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's stdout goes into the pipe, so whatever enterDeamon and the continuing
        // process print reaches the parent.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        Util::enterDeamon();
        printf("daemon goes on\n");
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_NE(text.find("enterDeamon]: Enter daemon mode,pid:"), std::string::npos) << text;
    // The printed pid must not be the forked child's, since that child exits and its own child
    // carries on.
    EXPECT_EQ(text.find("Enter daemon mode,pid:" + std::to_string(child)), std::string::npos) << text;
    EXPECT_NE(text.find("daemon goes on"), std::string::npos) << text;
}

// Keys below 2^32 print as one decimal; larger keys print as high.low, each half unsigned. length
// caps the text at length - 3 characters, so 6 keeps "123" and 3 leaves an empty string. The
// function returns buf.
TEST(UtilTest, Uid64ToString) {
    struct Case {
        uint64_t key;
        size_t length;
        const char* text;
    } cases[] = {
        {0, 16, "0"},
        {4294967295ull, 16, "4294967295"},                        // the largest one-part key
        {4294967296ull, 16, "1.0"},                               // high half 1, low half 0
        {(7ull << 32) | 0x80000001u, 32, "7.2147483649"},         // halves are unsigned
        {(0xFFFFFFFFull << 32) | 5, 32, "4294967295.5"},
        {123456, 6, "123"},                                       // at most length - 3 characters
        {123456, 3, ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(buf, uid64ToString(c.key, buf, c.length));
        EXPECT_STREQ(c.text, buf) << c.key;
    }
}

// With bPrintPkgInfo on, only the pass with bDumpLuaSndPkg set writes a line, and the null packet
// writes none. The switches are restored before the checks, and forceToFile flushes the log into
// trace.1 before it is read.
TEST(UtilTest, LuaSendTraceFollowsItsSwitches) {
    LogTestDir dir;
    log_service::instance()->init(INFO, dir.file("trace"), 0, 0, 0);
    Packet* p = new Packet(77, 3, 1400, 4);
    p->writeInt(1);
    const int savedDump = g_GlobalVars.bDumpLuaSndPkg, savedPrint = g_GlobalVars.bPrintPkgInfo;
    g_GlobalVars.bPrintPkgInfo = 1;
    for (int dump : {0, 1}) {
        g_GlobalVars.bDumpLuaSndPkg = dump;
        LOG_LUA_SND_PKG(dump ? "on" : "off", "sendPacket", p);
        LOG_LUA_SND_PKG("base", "null", nullptr);
    }
    g_GlobalVars.bDumpLuaSndPkg = savedDump;
    g_GlobalVars.bPrintPkgInfo = savedPrint;
    p->decRef();
    log_service::instance()->forceToFile();
    const std::string log = LogTestDir::read(dir.file("trace.1"));
    EXPECT_EQ(std::string::npos, log.find("[off]"));
    EXPECT_EQ(std::string::npos, log.find("[null]"));
    EXPECT_NE(std::string::npos, log.find("luaCode:1400("));
    EXPECT_NE(std::string::npos, log.find("pkgid:77 [on] [sendPacket] [LUA_SND_PKG]."));
}

}  // namespace
