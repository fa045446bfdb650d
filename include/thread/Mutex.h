// Recursive mutex and the scoped lock every shared table of the system uses.
// Any thread may lock; a holder may lock again and must unlock as often as it locked.
// lock()/unlock() answer the POSIX result.
#pragma once

#include <pthread.h>

class Mutex {
public:
    // The flag is kept for callers that pass one; every Mutex is recursive.
    explicit Mutex(bool recursive = true);
    virtual ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    int lock() { return pthread_mutex_lock(&m_mutex); }
    int unlock() { return pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// Scoped lock; a null mutex makes construction and destruction do nothing.
template <class M>
class AutoLockT {
public:
    explicit AutoLockT(M& m) : m_pMutex(&m) { m_pMutex->lock(); }
    explicit AutoLockT(M* m) : m_pMutex(m) {
        if (m_pMutex) m_pMutex->lock();
    }
    ~AutoLockT() {
        if (m_pMutex) m_pMutex->unlock();
    }

    AutoLockT(const AutoLockT&) = delete;
    AutoLockT& operator=(const AutoLockT&) = delete;

private:
    M* m_pMutex;
};

typedef AutoLockT<Mutex> AutoLock;
