// The kept states file: written whole or not at all, read back as written (saves up to the largest message
// vault takes); a file that is not whole (cut, changed by hand, not ours) gives back every whole state and
// only what is damaged goes aside; one that is there but cannot be read stops the start and stays as it is.
// What is kept of a character is its last save call, every message of it in order, and only vault's answer to
// the last of them ends the state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KeptStates.h"
#include "KeptStatesFile.h"
#include "LinkOutput.h"
#include "ObjectMgr.h"
#include "Player.h"
#include "util/PacketHandle.h"
#include "net/Packet.h"
#include "net/Socket.h"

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

std::string message(uint64_t gcid, uint32_t packetId, size_t body, uint16_t luaOpCode = 1103) {
    Packet* p = new Packet(packetId, 0, luaOpCode, body);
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

// A message to vault for uid, noted as sent (kept for a present player when it belongs to its save).
std::string noteSent(uint64_t uid, uint32_t packetId, uint16_t luaOpCode, size_t body = 20) {
    Packet* p = new Packet(packetId, 0, luaOpCode, body);
    p->setUid(uid);
    for (size_t i = 0; i < body; ++i) p->writeByte(static_cast<uint8_t>(packetId + i));
    p->updateMsgSize();
    KeptStates::getInstance().noteSent(p);
    std::string bytes(reinterpret_cast<const char*>(p->contents()), p->contentSize());
    p->decRef();
    return bytes;
}

// The packet ids of kept messages back to back (each header's size field says where the next begins).
std::vector<uint32_t> packetIdsOf(const std::string& kept) {
    const auto field = [&kept](size_t at) {
        uint32_t v = 0;
        for (size_t i = 4; i-- > 0;) v = v << 8 | static_cast<unsigned char>(kept[at + i]);
        return v;
    };
    std::vector<uint32_t> ids;
    for (size_t at = 0; at + HEADER_SIZE <= kept.size(); at += field(at))
        ids.push_back(field(at + FIELD_COOKIES_PACKETID_POS));
    return ids;
}

// Records what a link's socket is given, whole.
class RecordingHandle : public PacketHandle {
public:
    void pushOutputPacket(Socket*, Packet* packet) override {
        sent.emplace_back(reinterpret_cast<const char*>(packet->contents()), packet->contentSize());
        packet->decRef();
    }
    int handlePacket(Socket*, Packet*) override { return 0; }
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }
    std::vector<std::string> sent;
};

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::vector<uint64_t> gcidsOf(const std::vector<KeptStates::Entry>& entries) {
    std::vector<uint64_t> out;
    for (const KeptStates::Entry& e : entries) out.push_back(e.gcid);
    return out;
}

// The file's text with line `n` (1: the header) changed by `change`.
std::string withLine(const std::string& whole, size_t n,
                     const std::function<std::string(std::string)>& change) {
    std::istringstream in(whole);
    std::string line, out;
    for (size_t i = 1; std::getline(in, line); ++i) out += (i == n ? change(line) : line) + "\n";
    return out;
}

std::vector<std::string> asideFiles(const Folder& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(dir.path))
        if (f.path().filename().string().rfind(name + ".damaged.", 0) == 0) out.push_back(f.path().string());
    return out;
}

// The kept states of a start, on a file in a folder of the test's own.
class KeptAtStart : public ::testing::Test {
protected:
    void SetUp() override {
        kept.reset();
        kept.setPath(path);
    }
    void TearDown() override { kept.reset(); }

    Folder dir;
    const std::string path = dir.file("terrain-1.kept");
    KeptStates& kept = KeptStates::getInstance();
    std::string error;
    size_t count = 0;
};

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

TEST(KeptStatesTest, SavesUpToTheLargestMessageVaultTakesAreKept) {
    Folder dir;
    const std::string path = dir.file("terrain-1.kept");
    std::string error;
    // 70,000 bytes were once past the bound; the bound is now the largest message vault takes in.
    for (size_t body : {size_t(70000), KeptStates::MAX_MESSAGE_BYTES - HEADER_SIZE}) {
        SCOPED_TRACE(body);
        std::vector<KeptStates::Entry> in = {entry(5, 50, 1), entry(6, 60, 2, body)};
        ASSERT_TRUE(KeptStates::writeFile(path, in, error)) << error;
        std::vector<KeptStates::Entry> out;
        ASSERT_EQ(KeptStates::readFile(path, out, error), KeptStates::READ_OK) << error;
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1].message, in[1].message);
    }
}

TEST(KeptStatesTest, ADamagedFileGivesBackEveryWholeState) {
    Folder dir;
    const std::string path = dir.file("terrain-1.kept");
    std::string error;
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 5, 1), entry(6, 6, 2), entry(7, 7, 3)}, error))
        << error;
    const std::string whole = read(path);
    const size_t endAt = whole.rfind("end ");
    const auto flipDigit = [](std::string line) {
        const size_t at = line.size() / 2;
        line[at] = line[at] == '0' ? '1' : '0';
        return line;
    };
    // The file the build before checksums wrote (version 1), read as it is.
    const std::string v1 = "terrain kept states 1\n5 5 " + [] {
        std::string hex;
        for (unsigned char c : message(5, 1, 20))
            hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        return hex;
    }();
    // Line `n`'s line end (1: the header's) changed by `change`: into another byte, or none.
    const auto lineEnd = [&whole](size_t n, const std::string& into) {
        size_t at = 0;
        for (size_t i = 1; i <= n; ++i) at = whole.find('\n', at) + (i < n ? 1 : 0);
        return std::string(whole).replace(at, 1, into);
    };
    struct Case {
        const char* what;
        std::string text;
        std::vector<uint64_t> whole;  // the states read back
        const char* says = "";        // in the error
    } cases[] = {
        {"empty", "", {}},
        {"not ours", "hello\n", {}},
        {"cut before its end line", whole.substr(0, endAt), {5, 6, 7}},
        {"cut inside the last state line", whole.substr(0, endAt - 9), {5, 6}},
        {"the middle line lost", withLine(whole, 3, [](std::string) { return std::string(); }), {5, 7},
         "1 of 3 states could not be read"},
        {"a digit of the middle line changed", withLine(whole, 3, flipDigit), {5, 7},
         "1 of 3 states could not be read"},
        {"the middle line cut short",
         withLine(whole, 3, [](std::string l) { return l.substr(0, 40); }),
         {5, 7}},
        {"the middle line's checksum changed",
         withLine(whole, 3, [](std::string l) { return l.substr(0, l.size() - 1) + "g"; }),
         {5, 7}},
        {"the header changed", withLine(whole, 1, flipDigit), {5, 6, 7}},
        {"the end line changed",
         withLine(whole, 5, [](std::string) { return std::string("end 9"); }),
         {5, 6, 7}},
        {"text after the end", whole + "7 7 00\n", {5, 6, 7}},
        // "answered" and its own checksum: no numbers at all.
        {"an answer line of nothing but its checksum", whole + "answered 6d768ae8\n", {5, 6, 7}, "1 line not whole"},
        // A changed line end merges two lines; each state in them is still whole with its checksum.
        {"the first state line's end lost: two lines in one", lineEnd(2, ""), {5, 6, 7}, "1 line not whole"},
        {"a state line's end changed into a digit", lineEnd(2, "4"), {5, 6, 7}},
        {"a state line's end changed into a space", lineEnd(3, " "), {5, 6, 7}},
        {"a state line's end changed into a letter", lineEnd(3, "q"), {5, 6, 7}},
        {"the last state line joined the end line", lineEnd(4, "x"), {5, 6, 7}, "1 line not whole (line 4)"},
        {"the header joined the first state line", lineEnd(1, "9"), {5, 6, 7}, "no header line"},
        {"two line ends changed: three states on one line", lineEnd(3, "0").replace(whole.find('\n', 30), 1, " "),
         {5, 6, 7}},
        {"a byte put before a state", withLine(whole, 3, [](std::string l) { return "7" + l; }), {5, 6, 7}},
        {"a line end changed and the state after it damaged",
         withLine(lineEnd(2, "1"), 2, [](std::string l) {
             l[l.size() - 20] ^= 1;
             return l;
         }),
         {5, 7}, "1 of 3 states could not be read"},
        {"a version 1 line damaged in its middle",
         v1 + "\n6 6 0x11\n" + v1.substr(v1.find('\n') + 1) + "\nend 3\n",
         {5, 5}},
        {"a version 1 message shorter than a header", "terrain kept states 1\n1 1 0011\nend 1\n", {}},
        {"cut inside a line longer than any state",
         whole + std::string(3 * KeptStates::MAX_MESSAGE_BYTES, '7'),
         {5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(path, c.text);
        std::vector<KeptStates::Entry> out;
        std::string damaged;
        EXPECT_EQ(KeptStates::readFile(path, out, error, &damaged), KeptStates::READ_DAMAGED);
        EXPECT_EQ(gcidsOf(out), c.whole) << error;
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // States longer than the reader's chunks, around a line longer than any state: each whole state comes
    // back, and the long line is set aside as it was.
    const std::string garbage(2 * KeptStates::MAX_MESSAGE_BYTES + 100, '7');
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 5, 1, 1100000), entry(7, 7, 3, 1100000)}, error))
        << error;
    std::string large = read(path);
    large.insert(large.find('\n', large.find('\n') + 1) + 1, garbage + "\n");
    write(path, large);
    std::vector<KeptStates::Entry> big;
    std::string damaged;
    EXPECT_EQ(KeptStates::readFile(path, big, error, &damaged), KeptStates::READ_DAMAGED);
    EXPECT_EQ(gcidsOf(big), (std::vector<uint64_t>{5, 7}));
    EXPECT_EQ(damaged, garbage + "\n");
    EXPECT_NE(error.find("1 line not whole (line 3)"), std::string::npos) << error;
    // A whole version 1 file reads as it always did.
    write(path, v1 + "\nend 1\n");
    std::vector<KeptStates::Entry> out;
    EXPECT_EQ(KeptStates::readFile(path, out, error), KeptStates::READ_OK) << error;
    ASSERT_EQ(gcidsOf(out), std::vector<uint64_t>{5});
    EXPECT_EQ(out[0].message, message(5, 1, 20));
}

TEST_F(KeptAtStart, AtStartOnlyTheDamagedPartGoesAsideAndTheWholeStatesWait) {
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1), entry(6, 60, 2), entry(7, 70, 3)}, error))
        << error;
    std::string middle;
    write(path, withLine(read(path), 3, [&middle](std::string l) {
              l[l.size() / 2] = l[l.size() / 2] == '0' ? '1' : '0';
              middle = l;
              return l;
          }));
    ASSERT_TRUE(kept.load(count, error)) << error;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(kept.waiting().count(5), 1u);
    EXPECT_EQ(kept.waiting().count(7), 1u);
    // The damaged line alone is set aside; the file holds the whole states, and reads whole now.
    const std::vector<std::string> aside = asideFiles(dir, "terrain-1.kept");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), middle + "\n");
    std::vector<KeptStates::Entry> left;
    ASSERT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_OK) << error;
    EXPECT_EQ(gcidsOf(left), (std::vector<uint64_t>{5, 7}));

    // Cut after its last state line: every state is whole, nothing goes aside, the file is whole again.
    const std::string now = read(path);
    write(path, now.substr(0, now.rfind("end ")));
    ASSERT_TRUE(kept.load(count, error)) << error;
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(asideFiles(dir, "terrain-1.kept").size(), 1u);
    EXPECT_EQ(read(path), now);

    // Damage past what the start holds to copy (64 MiB): the whole file goes aside as it was, the whole
    // states still wait.
    const size_t afterHeader = now.find('\n') + 1;
    std::string large = now.substr(0, afterHeader);
    for (int i = 0; i < 65; ++i) large += std::string(1024 * 1024, '7') + "\n";
    large += now.substr(afterHeader);
    write(path, large);
    ASSERT_TRUE(kept.load(count, error)) << error;
    EXPECT_EQ(count, 2u);
    std::vector<std::string> asideNow = asideFiles(dir, "terrain-1.kept");
    ASSERT_EQ(asideNow.size(), 2u);
    const std::string& whole = asideNow[0] == aside[0] ? asideNow[1] : asideNow[0];
    EXPECT_EQ(fs::file_size(whole), large.size());
    EXPECT_EQ(read(path), now);
}

TEST_F(KeptAtStart, ADamagedFileIsReplacedOnlyByAWholeNewOne) {
    // The damaged part cannot be set aside and the file cannot be written anew (a full disk fails both): the
    // file stays as it was beside its aside copy, and the next start reads its states again.
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1), entry(6, 60, 2), entry(7, 70, 3)}, error))
        << error;
    const std::string damaged = withLine(read(path), 2, [](std::string l) { return "garbage\n" + l; });
    write(path, damaged);
    const time_t now = time(nullptr);
    for (time_t t = now; t < now + 60; ++t) fs::create_directory(path + ".damaged." + std::to_string(t) + ".tmp");
    fs::create_directory(path + ".tmp");
    ASSERT_TRUE(kept.load(count, error)) << error;
    EXPECT_EQ(count, 3u);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(read(path), damaged);
    const std::vector<std::string> aside = asideFiles(dir, "terrain-1.kept");
    ASSERT_EQ(aside.size(), 61u);  // the 60 folders that failed the aside write, and the whole file's copy
    for (const std::string& a : aside)
        if (fs::is_regular_file(a)) EXPECT_EQ(read(a), damaged);

    fs::remove(path + ".tmp");
    kept.reset();
    kept.setPath(path);
    ASSERT_TRUE(kept.load(count, error)) << error;
    EXPECT_EQ(count, 3u);
    std::vector<KeptStates::Entry> left;
    ASSERT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_OK) << error;
    EXPECT_EQ(gcidsOf(left), (std::vector<uint64_t>{5, 6, 7}));
}

TEST_F(KeptAtStart, AnswersToAnOlderFileWriteItAnewAtTheVersionOfNow) {
    // A file of version 1 (no checksums) or 2 (no answer lines): answer lines appended under its header would
    // be read by a build of that version as damage.
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1), entry(6, 60, 2), entry(7, 70, 3)}, error))
        << error;
    const std::string v3 = read(path);
    const std::string v2 = withLine(v3, 1, [](const std::string&) { return std::string("terrain kept states 2"); });
    std::string v1;
    {
        std::istringstream in(v2);
        std::string line;
        for (size_t i = 1; std::getline(in, line); ++i)
            v1 += (i == 1 ? std::string("terrain kept states 1") : i <= 4 ? line.substr(0, line.size() - 9) : line) +
                  "\n";
    }
    CountingHandle handle;
    uint64_t gpid = 0;
    for (const std::string& older : {v2, v1}) {
        SCOPED_TRACE(older.substr(0, older.find('\n')));
        write(path, older);
        kept.reset();
        kept.setPath(path);
        ASSERT_TRUE(kept.load(count, error) && count == 3u) << error;
        LinkOutput vault("vault", &handle, 1002);
        kept.sendWaiting(vault, 0, true);
        // The first answers: the file is written anew, at the version of now, without the state answered.
        EXPECT_TRUE(kept.takeAnswer(5, 1, gpid));
        kept.writeAnswers();
        const std::string now = read(path);
        EXPECT_EQ(now.substr(0, now.find('\n')), "terrain kept states 3");
        std::vector<KeptStates::Entry> left;
        ASSERT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_OK) << error;
        EXPECT_EQ(gcidsOf(left), (std::vector<uint64_t>{6, 7}));
        // From then on the answers are appended.
        EXPECT_TRUE(kept.takeAnswer(6, 2, gpid));
        kept.writeAnswers();
        EXPECT_EQ(read(path), now + kept_file::answerLine(6, 2));
    }
}

TEST_F(KeptAtStart, TheRunMarkerStaysAfterAStopThatLostAState) {
    const std::string marker = dir.file("terrain-1.running");
    bool taken = false;
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost);
        kept.reset();
        ASSERT_TRUE(kept.markRunning(marker, error, taken)) << error;
        EXPECT_FALSE(kept.lastRunCrashed());
        ASSERT_TRUE(fs::exists(marker));
        if (lost) kept.noteStateLost();
        kept.markStopped();
        EXPECT_EQ(fs::exists(marker), lost);
    }
    // The next start says the last one did not end in order: keystone says its characters lost their play.
    kept.reset();
    ASSERT_TRUE(kept.markRunning(marker, error, taken)) << error;
    EXPECT_TRUE(kept.lastRunCrashed());
    kept.noteEndReported();
    kept.markStopped();
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(KeptAtStart, AMarkerRemovedByAStopWhileItWasTakenIsNotTheOneHeld) {
    // Another process of the id starts and stops in order over and over: it writes its marker, removes it
    // and lets its lock go. A start that opened that marker before the removal locks a file no longer there;
    // taken as its own, that start reported a stop in order as a crash, and its marker was a file no one
    // could see.
    const std::string marker = dir.file("terrain-1.running");
    std::atomic<bool> done{false};
    std::thread other([&]() {
        while (!done.load()) {
            const int fd = open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            struct stat held = {}, named = {};
            const bool ours = flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
                              stat(marker.c_str(), &named) == 0 && held.st_ino == named.st_ino;
            if (ours && write(fd, "x\n", 2) == 2) unlink(marker.c_str());
            close(fd);
        }
    });
    bool taken = false;
    int held = 0, crashed = 0;
    for (int i = 0; i < 20000 && held < 500; ++i) {
        kept.reset();
        if (!kept.markRunning(marker, error, taken)) continue;
        ++held;
        // Held, the marker is the file of that name: no other process can take it.
        const int probe = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(probe, 0);
        if (probe >= 0) {
            EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
            close(probe);
        }
        if (kept.lastRunCrashed()) ++crashed;
        kept.markStopped();
    }
    done = true;
    other.join();
    kept.reset();
    EXPECT_GT(held, 0);
    EXPECT_EQ(crashed, 0) << "of " << held << " starts";
}

TEST_F(KeptAtStart, AFileThatCannotBeReadStopsTheStartAndStays) {
    ASSERT_TRUE(kept.load(count, error));  // none there: nothing kept, the start goes on
    EXPECT_EQ(count, 0u);

    // A folder in its place: it opens, but no read works.
    fs::create_directory(path);
    EXPECT_FALSE(kept.load(count, error));
    EXPECT_NE(error.find("directory"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove(path);

    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1)}, error)) << error;
    const std::string before = read(path);
    // No descriptor left to open it with.
    {
        rlimit was{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
        rlimit low = was;
        // The lowest free descriptor is the next one taken: a bound at it leaves none.
        const int lowest = open("/dev/null", O_RDONLY);
        ASSERT_GE(lowest, 0);
        close(lowest);
        low.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        const bool loaded = kept.load(count, error);
        setrlimit(RLIMIT_NOFILE, &was);
        EXPECT_FALSE(loaded);
        EXPECT_NE(error.find("Too many open files"), std::string::npos) << error;
    }
    // Owned by another user, mode 0600: read by a user that may not (a child that drops root when we are it).
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 ? setuid(65534) != 0 : chmod(path.c_str(), 0) != 0) _exit(10);
        size_t n = 0;
        std::string why;
        const bool loaded = KeptStates::getInstance().load(n, why);
        _exit(loaded ? 12 : why.find("Permission denied") == std::string::npos ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    chmod(path.c_str(), 0600);
    EXPECT_EQ(read(path), before);
    EXPECT_TRUE(asideFiles(dir, "terrain-1.kept").empty());
}

TEST(KeptStatesTest, WhatIsKeptOfACharacterIsItsLastSaveCall) {
    ObjectMgr& objects = ObjectMgr::getInstance();
    const uint64_t gcid = (9ull << 32) | 401;
    Player* player = new Player(9, 401, gcid, nullptr);
    ASSERT_TRUE(objects.AddPlayer(player));
    KeptStates& kept = KeptStates::getInstance();
    kept.reset();
    const uint16_t SAVE = 1103, LOG = 1900, QUERY = 1901;
    // Messages to vault in order; consecutive ones of the same call number go in one save call (0: none).
    // After each, the packet ids of what is kept for the character, in the order they go to vault again.
    struct Step {
        const char* what;
        int call;
        uint64_t uid;
        uint32_t packetId;
        uint16_t luaOpCode;
        std::vector<uint32_t> kept;
        size_t body = 20;
        bool oversize = false;
    } steps[] = {
        {"before any save call nothing is kept", 0, gcid, 1, SAVE, {}},
        {"another character's message in a call", 1, gcid + 1, 2, SAVE, {}},
        {"a log row first", 1, gcid, 3, LOG, {3}},
        {"then the save: both kept, in order", 1, gcid, 4, SAVE, {3, 4}},
        {"a query outside a call is no part of it", 0, gcid, 5, QUERY, {3, 4}},
        {"the save sent again takes its place", 0, gcid, 6, SAVE, {3, 6}},
        {"a log row written anew goes last", 0, gcid, 7, LOG, {6, 7}},
        {"a later call of a log row only: the save stays ahead", 2, gcid, 8, LOG, {6, 8}},
        {"a later call of two save parts: the first takes the old save's place", 3, gcid, 9, SAVE, {8, 9}},
        {"and the second joins it", 3, gcid, 10, SAVE, {8, 9, 10}},
        {"a part sent again takes the earliest one's place", 0, gcid, 11, SAVE, {8, 10, 11}},
        {"past the largest message vault takes together: not kept, said so",
         4,
         gcid,
         12,
         SAVE,
         {},
         KeptStates::MAX_MESSAGE_BYTES - 100,
         true},
        {"still past it", 0, gcid, 13, SAVE, {}, 20, true},
        {"back within it once that part is sent anew", 0, gcid, 14, SAVE, {8, 13, 14}},
    };
    std::unique_ptr<KeptStates::SaveCall> call;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.what);
        if (call != nullptr && (i == 0 || steps[i - 1].call != step.call)) call.reset();
        if (call == nullptr && step.call != 0) call = std::make_unique<KeptStates::SaveCall>(gcid);
        noteSent(step.uid, step.packetId, step.luaOpCode, step.body);
        EXPECT_EQ(packetIdsOf(kept.lastSent(gcid)), step.kept);
        EXPECT_EQ(kept.oversizeSave(gcid) > KeptStates::MAX_MESSAGE_BYTES, step.oversize);
    }
    call.reset();
    objects.RemovePlayer(player);  // the player gone, what was noted goes too
    EXPECT_TRUE(kept.lastSent(gcid).empty());
    kept.reset();
}

TEST_F(KeptAtStart, KeptStatesWaitForTheirOwnAnswers) {
    // A whole file loads; each answer of vault (its uid and packet id, once sent) takes one state out, the
    // last one the file.
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1), entry(6, 60, 2)}, error)) << error;
    ASSERT_TRUE(kept.load(count, error)) << error;
    EXPECT_EQ(count, 2u);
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
    kept.writeAnswers();
    std::vector<KeptStates::Entry> left;
    ASSERT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_OK);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].gcid, 6u);
    EXPECT_TRUE(kept.takeAnswer(6, 2, gpid));
    kept.writeAnswers();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(KeptAtStart, AnswersReachTheFileInBatchesAndACrashBeforeOneOnlySendsAgain) {
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1), entry(6, 60, 2), entry(7, 70, 3)}, error))
        << error;
    ASSERT_TRUE(kept.load(count, error)) << error;
    CountingHandle handle;
    LinkOutput vault("vault", &handle, 1002);
    kept.sendWaiting(vault, 0, true);
    const std::string before = read(path);
    uint64_t gpid = 0;
    EXPECT_TRUE(kept.takeAnswer(5, 1, gpid));
    EXPECT_TRUE(kept.takeAnswer(6, 2, gpid));
    // Until the tick's batch the file is as it was: a crash now sends 5 and 6 to vault once more at the next
    // start, whose state order answers the second copy without applying it over a later state.
    EXPECT_EQ(read(path), before);
    std::vector<KeptStates::Entry> left;
    ASSERT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_OK) << error;
    EXPECT_EQ(gcidsOf(left), (std::vector<uint64_t>{5, 6, 7}));
    // The batch is appended in one write, the states' lines left as they were.
    kept.writeAnswers();
    const std::string after = read(path);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(after.size() - before.size(), kept_file::answerLine(5, 1).size() + kept_file::answerLine(6, 2).size());
    size_t answered = 0;
    ASSERT_EQ(KeptStates::readFile(path, left, error, nullptr, nullptr, &answered), KeptStates::READ_OK) << error;
    EXPECT_EQ(gcidsOf(left), std::vector<uint64_t>{7});
    EXPECT_EQ(answered, 2u);
    // An answer of another save of the same character (a packet id the kept state does not end with) takes
    // nothing out; a batch cut by a crash is passed over quietly and its state goes again.
    const std::string cut = kept_file::answerLine(7, 3);
    for (const std::string& tail : {kept_file::answerLine(7, 2), cut.substr(0, 5), cut.substr(0, cut.size() - 3)}) {
        SCOPED_TRACE(tail);
        write(path, after + tail);
        ASSERT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_OK) << error;
        EXPECT_EQ(gcidsOf(left), std::vector<uint64_t>{7});
    }
    // The next start folds the answers in: a file of the states still kept.
    kept.reset();
    kept.setPath(path);
    ASSERT_TRUE(kept.load(count, error)) << error;
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(read(path).find("answered"), std::string::npos);
    ASSERT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_OK) << error;
    EXPECT_EQ(gcidsOf(left), std::vector<uint64_t>{7});
}

TEST_F(KeptAtStart, ABatchCutShortNeverTakesTheNextOneWithIt) {
    // A crash cut an answer line; the start could not fold the answers in (no room for the file written anew),
    // so this run's batches go after the cut line. Each of them must still count, and the cut one is no damage.
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1), entry(6, 60, 2), entry(7, 70, 3)}, error))
        << error;
    write(path, read(path) + kept_file::answerLine(5, 1).substr(0, 12));
    fs::create_directory(path + ".tmp");  // the file cannot be written anew
    ASSERT_TRUE(kept.load(count, error)) << error;
    EXPECT_EQ(count, 3u);
    CountingHandle handle;
    LinkOutput vault("vault", &handle, 1002);
    kept.sendWaiting(vault, 0, true);
    uint64_t gpid = 0;
    EXPECT_TRUE(kept.takeAnswer(6, 2, gpid));
    kept.writeAnswers();
    fs::remove(path + ".tmp");
    std::vector<KeptStates::Entry> left;
    size_t answered = 0;
    ASSERT_EQ(KeptStates::readFile(path, left, error, nullptr, nullptr, &answered), KeptStates::READ_OK) << error;
    EXPECT_EQ(gcidsOf(left), (std::vector<uint64_t>{5, 7}));
    EXPECT_EQ(answered, 2u);
    // A whole answer line whose checksum does not hold is damage, not a cut batch; so is a line of nothing.
    const std::string answers = read(path);
    for (const std::string& tail : {kept_file::answerLine(7, 3).replace(9, 1, "8"), std::string("\n")}) {
        write(path, answers + tail);
        EXPECT_EQ(KeptStates::readFile(path, left, error), KeptStates::READ_DAMAGED);
        EXPECT_EQ(gcidsOf(left), (std::vector<uint64_t>{5, 7}));
    }
}

TEST_F(KeptAtStart, AStateTheDownLinksOutputHadNoRoomForGoesOnceThereIsRoom) {
    // Large saves fill a down link's bounded waiting output: the one it dropped is not out, and goes later
    // (not again at each tick while the link is still down).
    ASSERT_TRUE(KeptStates::writeFile(path, {entry(5, 50, 1, 1000), entry(6, 60, 2, 1000)}, error)) << error;
    ASSERT_TRUE(kept.load(count, error)) << error;
    CountingHandle handle;
    LinkOutput vault("vault", &handle, 1002);
    vault.setMaxPendingBytes(1500);
    kept.sendWaiting(vault, 0, false);
    ASSERT_EQ(vault.pendingCount(), 1u);
    EXPECT_TRUE(vault.waiting(5, 1, false));
    uint64_t gpid = 0;
    EXPECT_FALSE(kept.takeAnswer(6, 2, gpid));  // never went out: no answer is its
    kept.sendWaiting(vault, 0, false);
    EXPECT_EQ(vault.pendingCount(), 1u);
    vault.setMaxPendingBytes(3000);  // stands for the accepted link taking it
    kept.sendWaiting(vault, 0, true);
    EXPECT_EQ(vault.pendingCount(), 2u);
    EXPECT_TRUE(vault.waiting(6, 2, false));
    EXPECT_TRUE(kept.takeAnswer(6, 2, gpid));
    EXPECT_EQ(gpid, 60u);
}

TEST_F(KeptAtStart, ASaveCallCountsOnlyItsOwnMessagesSentOrDropped) {
    // The stop names a player saved only when its save went out: one that the down link's full output dropped
    // did not, though the call sent it. Only the call's own messages count: another character's, or one sent
    // after the scripts removed the call's player, is none of its.
    ObjectMgr& objects = ObjectMgr::getInstance();
    const uint64_t gcid = (9ull << 32) | 403;
    const uint64_t other = (9ull << 32) | 404;
    struct Step {
        uint64_t uid;
        bool went;
        bool removeFirst;  // the scripts remove the call's player before this message
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool sent, dropped;
        uint32_t lastPacketId;
    };
    const Case cases[] = {
        {"the save went", {{gcid, true, false}}, true, false, 1},
        {"the save was dropped", {{gcid, false, false}}, false, true, 0},
        {"the save went, a query after it was dropped", {{gcid, true, false}, {gcid, false, false}}, true, true, 1},
        {"another character's message was dropped", {{gcid, true, false}, {other, false, false}}, true, false, 1},
        {"dropped after its player was removed", {{gcid, true, false}, {gcid, false, true}}, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Player* player = new Player(9, 403, gcid, nullptr);
        Player* neighbour = new Player(9, 404, other, nullptr);
        ASSERT_TRUE(objects.AddPlayer(player));
        ASSERT_TRUE(objects.AddPlayer(neighbour));
        {
            // Not const: the call learns what it sent while it lives.
            KeptStates::SaveCall call(gcid);
            uint32_t packetId = 0;
            for (const Step& step : c.steps) {
                if (step.removeFirst && objects.GetPlayerByCharacterId(gcid) != nullptr) objects.RemovePlayer(player);
                Packet* p = new Packet(++packetId, 0, 1103, 8);
                p->setUid(step.uid);
                p->writeUInt64(step.uid);
                if (kept.noteSent(p)) kept.noteCallMessage(packetId, step.went);
                p->decRef();
            }
            EXPECT_EQ(call.sent(), c.sent);
            EXPECT_EQ(call.dropped(), c.dropped);
            EXPECT_EQ(call.lastPacketId(), c.lastPacketId);
        }
        kept.noteCallMessage(9, false);  // outside a call: nothing to count, nothing breaks
        if (objects.GetPlayerByCharacterId(gcid) != nullptr) objects.RemovePlayer(player);
        objects.RemovePlayer(neighbour);
        kept.reset();
    }
}

TEST_F(KeptAtStart, ASaveCallThatLogsFirstKeepsItsSave) {
    // The scripts write a log row to vault, then the save: both are kept, in order, and the hold ends only
    // with vault's answer to the save (the log row's answer comes first, before the save is applied).
    ObjectMgr& objects = ObjectMgr::getInstance();
    const uint64_t gcid = (9ull << 32) | 402;
    Player* player = new Player(9, 402, gcid, nullptr);
    ASSERT_TRUE(objects.AddPlayer(player));
    std::string log, save;
    {
        KeptStates::SaveCall call(gcid);
        log = noteSent(gcid, 10, 1900);
        save = noteSent(gcid, 11, 1103);
    }
    EXPECT_EQ(kept.lastSent(gcid), log + save);
    KeptStates::Entry e;
    e.gcid = gcid;
    e.gpid = 402;
    e.message = kept.lastSent(gcid);
    objects.RemovePlayer(player);
    ASSERT_TRUE(kept.keep({e}, error)) << error;

    // The next start: both go to vault in order, the save last.
    kept.reset();
    kept.setPath(path);
    ASSERT_TRUE(kept.load(count, error)) << error;
    ASSERT_EQ(count, 1u);
    RecordingHandle handle;
    LinkOutput vault("vault", &handle, 1002);
    // The link down: the state waits in its output whole or not at all (a bound with room for the log row
    // alone takes neither).
    vault.setMaxPendingBytes(log.size() + save.size() - 1);
    kept.sendWaiting(vault, 0, false);
    EXPECT_EQ(vault.pendingCount(), 0u);
    vault.setMaxPendingBytes(1 << 20);
    kept.sendWaiting(vault, 0, true);  // stands for the link registered
    EXPECT_EQ(vault.pendingCount(), 2u);
    // A link lost while they still wait: they go again once, in order, not twice.
    kept.sendWaiting(vault, 1, true);
    EXPECT_EQ(vault.pendingCount(), 2u);
    Socket* s = new Socket(INVALID_FD, 0);
    vault.setSocket(s, true);
    vault.onAccepted();
    EXPECT_EQ(handle.sent, (std::vector<std::string>{log, save}));
    handle.sent.clear();
    EXPECT_TRUE(kept.isAnswer(gcid, 10));  // the log row's answer has no player here either
    uint64_t gpid = 0;
    EXPECT_FALSE(kept.takeAnswer(gcid, 10, gpid));
    EXPECT_TRUE(fs::exists(path));
    // The save failed: the whole call goes again after the wait, and only the save's next answer ends it.
    EXPECT_TRUE(kept.refuseAnswer(gcid, 11, time(nullptr) - 100, 1));
    EXPECT_FALSE(kept.takeAnswer(gcid, 11, gpid));
    kept.sendWaiting(vault, 1, true);
    EXPECT_EQ(handle.sent, (std::vector<std::string>{log, save}));
    EXPECT_FALSE(kept.takeAnswer(gcid, 10, gpid));
    EXPECT_TRUE(kept.takeAnswer(gcid, 11, gpid));
    EXPECT_EQ(gpid, 402u);
    kept.writeAnswers();
    EXPECT_FALSE(fs::exists(path));
    s->releaseRef();
}
