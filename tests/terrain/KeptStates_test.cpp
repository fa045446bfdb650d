// The kept states file: written whole or not at all, read back as written, and a file that is not whole
// (cut, changed by hand, not ours) set aside at load with the start going on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KeptStates.h"
#include "LinkOutput.h"
#include "util/PacketHandle.h"
#include "net/Packet.h"

namespace fs = std::filesystem;

namespace {

class CountingHandle : public PacketHandle {
public:
    int handlePacket(Socket*, Packet*) override { return 0; }
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }
};

struct Folder {
    Folder() {
        char tmpl[] = "/tmp/kept-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

std::string message(uint64_t gcid, uint32_t packetId, size_t body) {
    Packet* p = new Packet(packetId, 0, 1103, body);
    p->setUid(gcid);
    for (size_t i = 0; i < body; ++i) p->writeByte(static_cast<uint8_t>(i * 7));
    p->updateMsgSize();
    std::string bytes(reinterpret_cast<const char*>(p->contents()), p->contentSize());
    p->decRef();
    return bytes;
}

KeptStates::Entry entry(uint64_t gcid, uint64_t gpid, uint32_t packetId, size_t body = 20) {
    KeptStates::Entry e;
    e.gcid = gcid;
    e.gpid = gpid;
    e.message = message(gcid, packetId, body);
    return e;
}

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace

TEST(KeptStatesTest, WrittenStatesReadBackWithTheirMessages) {
    Folder dir;
    const std::string path = dir.file("terrain-1.kept");
    std::vector<KeptStates::Entry> in = {entry((1ull << 32) | 301, 301, 7),
                                         entry((1ull << 32) | 302, 302, 8, 0)};
    std::string error;
    ASSERT_TRUE(KeptStates::writeFile(path, in, error)) << error;
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    std::vector<KeptStates::Entry> out;
    ASSERT_EQ(KeptStates::readFile(path, out, error), KeptStates::READ_OK) << error;
    ASSERT_EQ(out.size(), 2u);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].gcid, in[i].gcid);
        EXPECT_EQ(out[i].gpid, in[i].gpid);
        EXPECT_EQ(out[i].message, in[i].message);
    }
    EXPECT_EQ(KeptStates::packetIdOf(out[0].message), 7u);
    EXPECT_EQ(KeptStates::readFile(dir.file("none.kept"), out, error), KeptStates::READ_NONE);
}

TEST(KeptStatesTest, AFailedWriteLeavesTheFileBefore) {
    Folder dir;
    const std::string path = dir.file("terrain-1.kept");
    std::string error;
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 5, 1)}, error)) << error;
    const std::string before = read(path);
    // A message past the bound, and a folder that is not there: nothing is written, the old file stays.
    EXPECT_FALSE(KeptStates::writeFile(path, {entry(6, 6, 2, KeptStates::MAX_MESSAGE_BYTES)}, error));
    EXPECT_NE(error.find("bytes"), std::string::npos) << error;
    EXPECT_FALSE(KeptStates::writeFile(dir.file("no/such/folder.kept"), {entry(6, 6, 2)}, error));
    EXPECT_EQ(read(path), before);
}

TEST(KeptStatesTest, DamagedFilesAreNotTrusted) {
    Folder dir;
    const std::string path = dir.file("terrain-1.kept");
    std::string error;
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 5, 1), entry(6, 6, 2)}, error)) << error;
    const std::string whole = read(path);
    const size_t endAt = whole.rfind("end ");
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not ours", "hello\n"},
        {"cut before its end line", whole.substr(0, endAt)},
        {"cut inside a state line", whole.substr(0, endAt - 9)},
        {"a state line too few",
         whole.substr(0, whole.find('\n') + 1) + whole.substr(whole.find('\n', whole.find('\n') + 1) + 1)},
        {"odd hex",
         std::string(whole).replace(whole.find(' ', whole.find(' ', whole.find('\n')) + 1) + 1, 1, "x")},
        {"text after the end", whole + "7 7 00\n"},
        {"a message shorter than a header", "terrain kept states 1\n1 1 0011\nend 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(path, c.text);
        std::vector<KeptStates::Entry> out;
        EXPECT_EQ(KeptStates::readFile(path, out, error), KeptStates::READ_DAMAGED);
    }

    // At start: the damaged file is set aside and the start goes on with nothing kept.
    write(path, whole.substr(0, endAt));
    KeptStates& kept = KeptStates::getInstance();
    kept.reset();
    kept.setPath(path);
    EXPECT_EQ(kept.load(), 0u);
    EXPECT_FALSE(fs::exists(path));
    size_t aside = 0;
    for (const auto& f : fs::directory_iterator(dir.path))
        if (f.path().filename().string().rfind("terrain-1.kept.damaged.", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1u);

    // A whole file loads; each answer of vault (its uid and packet id, once sent) takes one state out, the
    // last one the file.
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1), entry(6, 60, 2)}, error)) << error;
    EXPECT_EQ(kept.load(), 2u);
    uint64_t gpid = 0;
    EXPECT_FALSE(kept.takeAnswer(5, 1, gpid));  // not sent yet: no answer is its
    CountingHandle handle;
    LinkOutput vault("vault", &handle, 1002);
    kept.sendWaiting(vault, 0, false);  // the link is down: they wait in its output
    EXPECT_EQ(vault.pendingCount(), 2u);
    EXPECT_TRUE(vault.waiting(5, 1, false));
    kept.sendWaiting(vault, 0, false);  // once only
    EXPECT_EQ(vault.pendingCount(), 2u);
    EXPECT_FALSE(kept.takeAnswer(5, 2, gpid));  // another save's id
    // Only the answer itself is one a kept state explains (it has no player by design), not any message of
    // that character, nor one of a character with nothing kept.
    EXPECT_TRUE(kept.isAnswer(5, 1));
    EXPECT_FALSE(kept.isAnswer(5, 2));
    EXPECT_FALSE(kept.isAnswer(7, 1));
    // The scripts read an answer as a failed save: it stays, and goes again once its wait is over.
    EXPECT_TRUE(kept.refuseAnswer(6, 2, time(nullptr) - 100, 1));
    EXPECT_FALSE(kept.takeAnswer(6, 2, gpid));
    EXPECT_EQ(kept.waitingCount(), 2u);
    kept.sendWaiting(vault, 0, true);
    EXPECT_EQ(vault.pendingCount(), 3u);
    EXPECT_TRUE(kept.takeAnswer(5, 1, gpid));
    EXPECT_EQ(gpid, 50u);
    std::vector<KeptStates::Entry> left;
    ASSERT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_OK);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].gcid, 6u);
    EXPECT_TRUE(kept.takeAnswer(6, 2, gpid));
    EXPECT_FALSE(fs::exists(path));
    kept.reset();
}
