#include "util/Util.h"

#include <errno.h>
#include <md5.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "DebugMacros.h"
#include "OpCodes.h"
#include "util/LogService.h"

// ---- signals

namespace {
// One receiver per signal number. The handler reads it in signal context, so it is a fixed array of lock-free
// atomics rather than a node-based map.
static_assert(ATOMIC_POINTER_LOCK_FREE == 2, "signal routing needs lock-free pointers");
std::atomic<SignalHandleIF*> handleMap[_NSIG];

void signalHandle(int sig) {
    int savedErrno = errno;
    if (sig > 0 && sig < _NSIG) {
        SignalHandleIF* handle = handleMap[sig].load(std::memory_order_acquire);
        if (handle != nullptr) handle->handleSignal(sig);
    }
    errno = savedErrno;
}
}  // namespace

int Util::setSignalHandle(int sig, SignalHandleIF* handle) {
    if (sig <= 0 || sig >= _NSIG) {
        errno = EINVAL;
        return -1;
    }
    // Stored before installing, so a signal arriving during registration already finds its receiver.
    handleMap[sig].store(handle, std::memory_order_release);
    struct sigaction act;
    memset(&act, 0, sizeof(act));
    act.sa_handler = signalHandle;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART | SA_NODEFER;
    return sigaction(sig, &act, nullptr);
}

// ---- background

void Util::enterDeamon() {
    // Pending console text would otherwise be written by both processes.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        printf("[%s(%d)enterDeamon]: Fork error! errno:%d, reason:%s\n", __FILE__, __LINE__, err,
               strerror(err));
        fflush(stdout);
        exit(-1);
    }
    if (pid > 0) {
        // _exit: the child owns the log files now; the parent must not write out buffered lines a second
        // time.
        _exit(0);
    }
    printf("[%s(%d)enterDeamon]: Enter daemon mode,pid:%d\n", __FILE__, __LINE__, static_cast<int>(getpid()));
    fflush(stdout);
}

// ---- administration token

void Util::makeCommanderToken(std::string& strToken) {
    strToken = builtInCommanderToken();
}

const char* Util::builtInCommanderToken() {
    // 18 characters as the administration tools expect. keystone takes it only when its configuration
    // names it, since every copy of the program knows it.
    return "Gq7TmZrXwKp3LdVs9#";
}

// ---- opcode names

namespace {
struct OPCODE_NAME {
    uint32_t code;
    const char* name;
};

const OPCODE_NAME LuaOpCode2Name[] = {
#define OPCODE_NAME_ENTRY(name, code) {code, #name},
    LUA_OPCODE_LIST(OPCODE_NAME_ENTRY)};
const OPCODE_NAME OpCode2Name[] = {OPCODE_LIST(OPCODE_NAME_ENTRY)
#undef OPCODE_NAME_ENTRY
};
static_assert(sizeof(LuaOpCode2Name) / sizeof(LuaOpCode2Name[0]) == 6, "six Lua opcode markers");
static_assert(sizeof(OpCode2Name) / sizeof(OpCode2Name[0]) == 103, "103 internal opcode names");

typedef std::vector<std::string> VEC_STRING;

void addOpCodeNames(VEC_STRING& names, const OPCODE_NAME* table, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].code >= names.size()) names.resize(table[i].code + 1);
        names[table[i].code] = table[i].name;
    }
}

// Built once, on first use at the latest; read-only afterwards.
const VEC_STRING& opCodeNames() {
    static const VEC_STRING gs_vecOpCodeName = [] {
        VEC_STRING names;
        addOpCodeNames(names, LuaOpCode2Name, sizeof(LuaOpCode2Name) / sizeof(LuaOpCode2Name[0]));
        addOpCodeNames(names, OpCode2Name, sizeof(OpCode2Name) / sizeof(OpCode2Name[0]));
        return names;
    }();
    return gs_vecOpCodeName;
}
}  // namespace

void InitOpCodeNameList() {
    opCodeNames();
}

const char* GetOpCodeName(unsigned uOpCode) {
    const VEC_STRING& names = opCodeNames();
    if (uOpCode == 0 || uOpCode >= names.size()) return "";
    return names[uOpCode].c_str();
}

// ---- MD5
// -----------------------------------------------------------------------------------------------------

void MDString(const char* string, size_t len, char* out_put, int iBufLen) {
    // The condition text is part of the log format.
    // clang-format off
    MY_ASSERT(iBufLen>32);
    // clang-format on
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const uint8_t*>(string), len);
    uint8_t digest[MD5_DIGEST_LENGTH];
    MD5Final(digest, &ctx);
    static const char HEX[] = "0123456789abcdef";
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
        out_put[2 * i] = HEX[digest[i] >> 4];
        out_put[2 * i + 1] = HEX[digest[i] & 0x0F];
    }
    out_put[2 * MD5_DIGEST_LENGTH] = '\0';
}

// ---- strings, files, process

void char_replace(std::string& strTxtNew, const std::string& strTxt, char chPattern, char chNew) {
    strTxtNew = strTxt;
    for (char& ch : strTxtNew)
        if (ch == chPattern) ch = chNew;
}

char* str_lwr(char* s) {
    for (char* p = s; *p != '\0'; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return s;
}

bool IsFileExist(const char* pszFilePath) {
    if (pszFilePath == nullptr) return false;
    struct stat st;
    return stat(pszFilePath, &st) == 0;
}

bool get_file_size(const char* path, size_t& filesize) {
    filesize = 0;
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return false;
    filesize = static_cast<size_t>(st.st_size);
    return true;
}

namespace {
enum { PROC_TEXT_BUF = 1024 };

std::string readCmdLine() {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/cmdline", static_cast<int>(getpid()));
    char buf[PROC_TEXT_BUF] = {0};
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) return std::string();
    size_t n = fread(buf, 1, PROC_TEXT_BUF - 3, fp);
    fclose(fp);
    buf[n] = '\0';
    return std::string(buf);  // up to the first zero: the program path
}

std::string readCurrentDir() {
    char buf[PROC_TEXT_BUF] = {0};
    if (getcwd(buf, PROC_TEXT_BUF - 2) == nullptr) return std::string();
    return std::string(buf);
}

const std::string& cmdLineCache() {
    static const std::string s_cmdLine = readCmdLine();
    return s_cmdLine;
}
const std::string& currentDirCache() {
    static const std::string s_currentDir = readCurrentDir();
    return s_currentDir;
}

// Takes the process facts and builds the name table before main, before any thread starts.
struct UtilStaticInit {
    UtilStaticInit() {
        InitOpCodeNameList();
        cmdLineCache();
        currentDirCache();
    }
} s_utilStaticInit;
}  // namespace

const char* getCmdLine() {
    return cmdLineCache().c_str();
}

const char* getCurrentDir() {
    return currentDirCache().c_str();
}

// ---- keys as text

char* uid64ToString(uint64_t key, char* buffer, size_t length) {
    MY_ASSERT(buffer != nullptr && length > 2);
    // Unsigned: a half at or above 2^31 is an id, never a negative number.
    if (key > 0xFFFFFFFFull)
        snprintf(buffer, length - 2, "%u.%u", static_cast<unsigned>(key >> 32),
                 static_cast<unsigned>(key & 0xFFFFFFFFu));
    else
        snprintf(buffer, length - 2, "%u", static_cast<unsigned>(key));
    return buffer;
}
