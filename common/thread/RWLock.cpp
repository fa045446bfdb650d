/*
 * Owns a pthread read-write lock with default attributes, destroyed along with the object.
 */
#include "thread/RWLock.h"

#include "DebugMacros.h"

RWLock::RWLock() {
    MY_ASSERT(pthread_rwlock_init(&m_rwl, __null) == 0);
}

RWLock::~RWLock() {
    pthread_rwlock_destroy(&m_rwl);
}
