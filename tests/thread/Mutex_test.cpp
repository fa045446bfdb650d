/*
 * Checks lock behaviour by timing. Mutex is recursive: after two lock calls, another thread's
 * AutoLock waits until the owner has unlocked twice. AutoLockT takes a pointer, does nothing for
 * null and releases on scope exit. RWLock lets a second reader in while one holds it, but keeps a
 * writer out until that reader unlocks.
 */
#include "thread/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "thread/RWLock.h"

TEST(Mutex, RecursiveLockBlocksOthersUntilFullyUnlocked) {
    Mutex m;
    std::atomic<bool> otherHasIt{false};
    ASSERT_EQ(m.lock(), 0);
    ASSERT_EQ(m.lock(), 0);
    std::thread other([&] {
        AutoLock lock(m);
        otherHasIt = true;
    });
    // The pause gives the other thread time to reach its lock, so a flag still clear means it is
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherHasIt);
    m.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherHasIt);  // still held once
    m.unlock();
    other.join();
    EXPECT_TRUE(otherHasIt);
}

TEST(Mutex, AutoLockOnNullDoesNothing) {
    { AutoLockT<Mutex> lock(static_cast<Mutex*>(nullptr)); }
    Mutex m;
    { AutoLockT<Mutex> lock(&m); }
    std::thread t([&] { AutoLock lock(m); });  // released by the scope above
    t.join();
}

TEST(RWLock, ReadersShareWritersExclude) {
    RWLock rw;
    ASSERT_EQ(rw.readLock(), 0);
    std::atomic<int> readersIn{0};
    std::thread reader([&] {
        rw.readLock();
        readersIn++;
        rw.unlock();
    });
    reader.join();  // a second reader gets in while the first holds the lock
    EXPECT_EQ(readersIn, 1);
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        rw.writeLock();
        writerIn = true;
        rw.unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(writerIn);
    rw.unlock();
    writer.join();
    EXPECT_TRUE(writerIn);
}
