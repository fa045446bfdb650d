/*
 * Pairs a pthread mutex with a condition variable timed on the monotonic clock. Waits take either
 * milliseconds from now, which become an absolute deadline, or that deadline itself, and return
 * the pthread_cond_timedwait result. Signal and broadcast take the same mutex.
 */
#include "thread/Cond.h"

#include <errno.h>

namespace {
void unlockOnCancel(void* mutex) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}
}  // namespace

Cond::Cond() {
    pthread_mutex_init(&m_mutex, nullptr);
    // Deadlines run on the monotonic clock so that wall-clock steps cannot stretch a wait.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

Cond::~Cond() {
    CloseCond();
}

void Cond::CloseCond() {
    // With this flag, an explicit close followed by the destructor's call destroys the pair only
    // once.
    if (m_closed) return;
    m_closed = true;
    pthread_mutex_destroy(&m_mutex);
    pthread_cond_destroy(&m_cond);
}

timespec Cond::deadlineAfter(const timespec& now, long milliseconds) {
    // A negative delay becomes zero, so the deadline is now.
    if (milliseconds < 0) milliseconds = 0;
    timespec t;
    t.tv_sec = now.tv_sec + milliseconds / 1000;
    long nsec = now.tv_nsec + (milliseconds % 1000) * 1000000L;
    // For example, 900000000 ns now plus 250 ms gives 1150000000 ns, which carries into one more
    // second and leaves 150000000.
    if (nsec > 999999999L) {
        t.tv_sec += 1;
        nsec -= 1000000000L;
    }
    t.tv_nsec = nsec;
    return t;
}

int Cond::tryWait(long milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec deadline = deadlineAfter(now, milliseconds);
    return tryWait(&deadline);
}

int Cond::tryWait(timespec* abstime) {
    pthread_mutex_lock(&m_mutex);
    const int ret = waitLocked(abstime);
    pthread_mutex_unlock(&m_mutex);
    return ret;
}

int Cond::waitLocked(timespec* abstime) {
    int ret;
    // A thread cancelled inside the wait holds the mutex again, so this handler unlocks it.
    pthread_cleanup_push(unlockOnCancel, &m_mutex);
    ret = pthread_cond_timedwait(&m_cond, &m_mutex, abstime);
    pthread_cleanup_pop(0);
    return ret;
}

// Waking under the mutex is what lets tryWaitUnless look at its flag and start waiting as one step.
int Cond::broadcast() {
    pthread_mutex_lock(&m_mutex);
    const int ret = pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
    return ret;
}

int Cond::cond_signal() {
    pthread_mutex_lock(&m_mutex);
    const int ret = pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
    return ret;
}
