// Small shared services: signal routing to receiver objects, the switch into the background, the input-queue
// hand-over between a producer thread and the main thread, internal opcode names, MD5 as hex text, the
// administration access token, and a few string, file and process helpers.
// Signal receivers run in signal context: handleSignal may only set lock-free flags (std::atomic,
// sig_atomic_t).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "thread/Mutex.h"

// A 64-bit key as text for script lists: "%u.%u" (high half, low half) for a key above 0xFFFFFFFF, else
// "%u"; at most length - 3 characters and a terminating NUL. Answers buffer. Requires: length > 2.
char* uid64ToString(uint64_t key, char* buffer, size_t length);

class SignalHandleIF {
public:
    virtual ~SignalHandleIF() {}
    // Runs in signal context: record the request in a lock-free flag; never allocate, lock or log here.
    virtual void handleSignal(int sig) = 0;
};

class Util {
public:
    // Where the main configuration keeps the administration access token.
    static constexpr const char* COMMANDER_TOKEN_SECTION = "Keystone";
    static constexpr const char* COMMANDER_TOKEN_KEY = "CommanderToken";

    // Routes sig to handle (not owned; a later registration replaces the earlier one; null unroutes) and
    // installs the common handler with SA_RESTART | SA_NODEFER and an empty mask. Answers sigaction's result
    // (-1 with EINVAL for a number outside 1.._NSIG-1). Main thread, at start-up.
    static int setSignalHandle(int sig, SignalHandleIF* handle);

    // Forks; the parent exits with 0 at once, the child returns. A failed fork exits with -1.
    static void enterDeamon();

    // Consumer side (main thread): when the consumer's map srcQueue is empty and the producer's map dstQueue
    // is not, exchanges the two map pointers under the producer's dstMutex and, when both counters are given,
    // moves the producer's count to the consumer. Only pointers move.
    template <class QUEUE, class COUNT>
    static void swapQueue(QUEUE*& srcQueue, QUEUE*& dstQueue, Mutex& dstMutex, COUNT* srcPacketNum,
                          COUNT* dstPacketNum) {
        if (srcQueue == nullptr || dstQueue == nullptr || !srcQueue->empty()) return;
        AutoLock lock(dstMutex);
        if (dstQueue->empty()) return;
        QUEUE* tmp = srcQueue;
        srcQueue = dstQueue;
        dstQueue = tmp;
        if (srcPacketNum != nullptr && dstPacketNum != nullptr) {
            *srcPacketNum = *dstPacketNum;
            *dstPacketNum = 0;
        }
    }
    template <class QUEUE>
    static void swapQueue(QUEUE*& srcQueue, QUEUE*& dstQueue, Mutex& dstMutex) {
        swapQueue<QUEUE, unsigned>(srcQueue, dstQueue, dstMutex, nullptr, nullptr);
    }

    // Assigns the built-in 18-character administration access token. keystone uses the main configuration's
    // Keystone.CommanderToken and accepts this one only when that names it. Never log it.
    static void makeCommanderToken(std::string& strToken);
    // The same token as text (it ships in the source).
    static const char* builtInCommanderToken();
};

// Builds the opcode-name table; static initialisation has already done it, later calls change nothing.
void InitOpCodeNameList();
// Symbolic name of an internal opcode; "" for 0, for a code without a name and for codes past the table.
const char* GetOpCodeName(unsigned uOpCode);

// MD5 (RFC 1321) of len bytes at string as 32 lowercase hex characters and a terminating zero.
// Requires: iBufLen > 32 (the process stops otherwise).
void MDString(const char* string, size_t len, char* out_put, int iBufLen);

// strTxtNew becomes strTxt with every chPattern replaced by chNew.
void char_replace(std::string& strTxtNew, const std::string& strTxt, char chPattern, char chNew);
// Lowers ASCII A..Z in place; answers s.
char* str_lwr(char* s);
bool IsFileExist(const char* pszFilePath);
// filesize = the file's size (true) or 0 (false).
bool get_file_size(const char* path, size_t& filesize);
// The program path as started (first item of /proc/<pid>/cmdline), read once; "" when unreadable.
const char* getCmdLine();
// The working directory at start, read once.
const char* getCurrentDir();
