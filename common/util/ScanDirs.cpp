/*
 * Collects the paths of regular files whose names end in a given suffix, walking a directory tree.
 * Each directory's matching files are appended in sorted order, and then its subdirectories are
 * walked in sorted order, depth first. A shared set of device and inode pairs keeps a directory
 * that is reached twice, for example through a symbolic link, from being walked again.
 */
#include "util/ScanDirs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace {

typedef std::set<std::pair<dev_t, ino_t>> DirSet;

struct DirentList {
    struct dirent** list = nullptr;
    int n = 0;
    ~DirentList() {
        for (int i = 0; i < n; ++i) free(list[i]);
        free(list);
    }
};

// Answers false at the first directory that cannot be listed or entry that cannot be examined;
// paths appended before that point stay in the list.
bool scanOne(const std::string& dir, CSafeVec<std::string>& paths, const char* ext, DirSet& seen) {
    DirentList entries;
    entries.n = scandir(dir.c_str(), &entries.list, nullptr, alphasort);
    if (entries.n <= 0) {
        // Zeroed so the destructor frees no entries after a failed listing.
        if (entries.n < 0) entries.n = 0;
        return false;
    }
    size_t extLen = std::strlen(ext);
    std::vector<std::string> files, subdirs;
    for (int i = entries.n - 1; i >= 0; --i) {
        const char* name = entries.list[i]->d_name;
        std::string full = dir + "/" + name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) subdirs.push_back(full);
        } else if (S_ISREG(st.st_mode)) {
            size_t len = std::strlen(name);
            // The name must be longer than the suffix: with ext ".lua", "a.lua" matches but a file
            // named just ".lua" does not.
            if (len > extLen && std::strcmp(name + len - extLen, ext) == 0) files.push_back(full);
        }
    }
    std::sort(files.begin(), files.end());
    std::sort(subdirs.begin(), subdirs.end());
    for (const std::string& f : files) paths.push_back(f);
    for (const std::string& sub : subdirs) {
        struct stat st;
        if (stat(sub.c_str(), &st) != 0) return false;
        // A directory reached again through a symbolic link is already collected (or being collected).
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
        if (!scanOne(sub, paths, ext, seen)) return false;
    }
    return true;
}

}  // namespace

bool scan_dirs(std::string dir, CSafeVec<std::string>& paths, const char* ext) {
    if (!ext) return false;
    DirSet seen;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
    return scanOne(dir, paths, ext, seen);
}
