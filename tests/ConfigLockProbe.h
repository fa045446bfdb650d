// For death tests of fatal stops at start-up: makes CRITICAL_EXIT say whether another thread can take the
// configuration lock when the stop begins. The exit handlers destroy that lock, so it must be free by then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "util/ConfigFile.h"
#include "util/LogService.h"

inline void reportConfigLockAtExit() {
    SetCriticalExitHook([] {
        static std::mutex m;
        static std::condition_variable cv;
        static bool taken = false;
        // The lock is recursive, so only another thread can tell; one that blocks is left behind.
        std::thread([] {
            Mutex& cfg = ConfigFile::getInstance().GetCfgMutex();
            cfg.lock();
            cfg.unlock();
            std::lock_guard<std::mutex> g(m);
            taken = true;
            cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> g(m);
        const bool free = cv.wait_for(g, std::chrono::seconds(5), [] { return taken; });
        fprintf(stderr, free ? "config lock free\n" : "config lock held\n");
    });
}
