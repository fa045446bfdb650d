// A bounded sleep that another thread can cut short. The condition keeps no state:
// a wake-up while nobody waits is lost, and a waiter learns only "woken" (0) or
// "timed out" (ETIMEDOUT). Deadlines are measured on CLOCK_MONOTONIC, so wall-clock
// steps neither stretch nor shorten a wait. Any thread may wait or wake.
#pragma once

#include <pthread.h>
#include <time.h>

class Cond {
public:
    Cond();
    virtual ~Cond();

    Cond(const Cond&) = delete;
    Cond& operator=(const Cond&) = delete;

    // Waits up to `milliseconds` (negative counts as 0); 0 when woken, else the error number.
    int tryWait(long milliseconds);
    // Waits until the absolute CLOCK_MONOTONIC deadline `abstime`.
    int tryWait(timespec* abstime);

    int broadcast() { return pthread_cond_broadcast(&m_cond); }
    int cond_signal() { return pthread_cond_signal(&m_cond); }

    void CloseCond();

    // Absolute deadline `milliseconds` after `now`, nanoseconds kept below one second.
    static timespec deadlineAfter(const timespec& now, long milliseconds);

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_closed = false;
};
