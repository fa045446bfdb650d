// A bounded sleep that another thread can cut short. The condition keeps no state:
// a wake-up while nobody waits is lost, and a waiter learns only "woken" (0) or
// "timed out" (ETIMEDOUT); a waker that records its reason in a flag before waking
// lets tryWaitUnless see it instead. Deadlines are measured on CLOCK_MONOTONIC, so
// wall-clock steps neither stretch nor shorten a wait. Any thread may wait or wake.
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

    // Like tryWait(milliseconds), but first asks stop() under the condition's mutex and answers 0
    // without waiting when it holds. A waker that makes stop() true before broadcast() or cond_signal()
    // is never missed: those take the same mutex, so the wake-up cannot fall between the look and the wait.
    template <class Stop>
    int tryWaitUnless(Stop stop, long milliseconds) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec deadline = deadlineAfter(now, milliseconds);
        pthread_mutex_lock(&m_mutex);
        const int ret = stop() ? 0 : waitLocked(&deadline);
        pthread_mutex_unlock(&m_mutex);
        return ret;
    }

    int broadcast();
    int cond_signal();

    void CloseCond();

    // Absolute deadline `milliseconds` after `now`, nanoseconds kept below one second.
    static timespec deadlineAfter(const timespec& now, long milliseconds);

private:
    // The timed wait itself. Requires: m_mutex held (held again on return).
    int waitLocked(timespec* abstime);

    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_closed = false;
};
