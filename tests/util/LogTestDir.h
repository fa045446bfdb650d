// A scratch folder per test for the log writers, removed afterwards, and small file helpers.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class LogTestDir {
public:
    LogTestDir() {
        char tmpl[] = "/tmp/corelog_test_XXXXXX";
        const char* p = mkdtemp(tmpl);
        m_path = p ? p : "/tmp";
    }
    ~LogTestDir() { removeTree(m_path); }

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> result;
        std::istringstream in(read(path));
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    static std::vector<std::string> list(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }

    // `path` holds two lines: the ERROR line a sink writes once it takes writes again after a loss, starting
    // "log lines lost: " + `lost` and carrying `reason`, then `next`.
    static void expectLossReportThen(const std::string& path, const std::string& lost,
                                     const std::string& reason, const std::string& next) {
        const std::vector<std::string> got = lines(path);
        ASSERT_EQ(got.size(), 2u) << read(path);
        EXPECT_EQ(got[0].rfind("[ERROR][", 0), 0u) << got[0];
        EXPECT_NE(got[0].find("]  log lines lost: " + lost), std::string::npos) << got[0];
        EXPECT_NE(got[0].find(reason), std::string::npos) << got[0];
        EXPECT_EQ(got[1], next);
    }
    // Closes the descriptor this process holds open on `path` behind its writer's back, so that the writer's
    // own next write and close fail; false when there is none.
    static bool closeOpenFd(const std::string& path) {
        const int fd = openFdOf(path);
        return fd >= 0 && close(fd) == 0;
    }
    // The descriptor this process holds open on `path` (-1: none).
    static int openFdOf(const std::string& path) {
        char want[4096];
        if (!realpath(path.c_str(), want)) return -1;
        for (const std::string& n : list("/proc/self/fd")) {
            char target[4096];
            const ssize_t len = readlink(("/proc/self/fd/" + n).c_str(), target, sizeof(target) - 1);
            if (len <= 0) continue;
            target[len] = '\0';
            if (std::string(target) == want) return atoi(n.c_str());
        }
        return -1;
    }

private:
    static void removeTree(const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& n : list(path)) removeTree(path + "/" + n);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

    std::string m_path;
};
