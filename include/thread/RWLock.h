// Reader/writer lock for tables where lookups dominate (socket table, opcode ranking).
// Any thread may call; operations answer the POSIX result. A failed initialisation
// stops the process (resource error at start-up).
#pragma once

#include <pthread.h>

class RWLock {
public:
    RWLock();
    virtual ~RWLock();

    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    int readLock() { return pthread_rwlock_rdlock(&m_rwl); }
    int writeLock() { return pthread_rwlock_wrlock(&m_rwl); }
    int unlock() { return pthread_rwlock_unlock(&m_rwl); }

private:
    pthread_rwlock_t m_rwl;
};
