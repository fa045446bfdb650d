#include "thread/Thread.h"

#include <signal.h>

#include <string>

#include "DebugMacros.h"
#include "util/LogService.h"
#include "util/Loger.h"

pthread_key_t tls_create() {
    pthread_key_t key;
    MY_ASSERT(pthread_key_create(&key, nullptr) == 0);
    return key;
}

namespace {
pthread_key_t threadNameKey() {
    static const pthread_key_t key = tls_create();
    return key;
}
}  // namespace

const pthread_key_t g_TlsThreadName = threadNameKey();

const char* getThreadName() {
    const std::string* name = static_cast<const std::string*>(pthread_getspecific(threadNameKey()));
    return name ? name->c_str() : "";
}

Thread::Thread() : Thread(nullptr) {}

Thread::Thread(Runnable* runnable) : m_pRunnable(runnable), m_state(THREAD_IDLE), m_tid(0) {
    pthread_attr_init(&m_attr);
}

Thread::~Thread() {
    // The running thread points into this object (name slot, runnable hand-back): join it first.
    exitJoin();
    Loger::WriteAppLog("~Thread");
    pthread_attr_destroy(&m_attr);
}

int Thread::start() {
    MY_ASSERT(m_pRunnable != nullptr);
    // Requires: no earlier thread of this object is still unjoined.
    m_state = THREAD_BUSY;
    // The new thread starts with every asynchronous signal blocked, so a stop or reload signal sent to the
    // process is always taken by the main thread, the one that serves it.
    sigset_t all, before;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    const int created = pthread_create(&m_tid, &m_attr, &Thread::threadEntry, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    MY_ASSERT(created == 0);
    return 0;
}

int Thread::start(Runnable* runnable, const char* name) {
    m_strThreadName = name ? name : "";
    m_pRunnable = runnable;
    return start();
}

void Thread::exitJoin() {
    if (m_tid == 0) return;
    {
        // The ending thread releases the runnable under the same mutex, so it is either
        // still there (and told to stop) or already gone.
        AutoLock lock(m_mutex);
        if (m_pRunnable) m_pRunnable->setExit();
    }
    // A body that ended by itself is joined too, so no thread is left unreaped.
    if (!pthread_equal(m_tid, pthread_self())) pthread_join(m_tid, nullptr);
    m_tid = 0;
}

void* Thread::threadEntry(void* arg) {
    Thread* self = static_cast<Thread*>(arg);
    pthread_setspecific(threadNameKey(), &self->m_strThreadName);

    Runnable* runnable = self->m_pRunnable;
    std::string startLine = "Thread::start runnerClass:";
    startLine += runnable->GetClassName();
    startLine += self->m_strThreadName;
    Loger::WriteThreadLogSimple(startLine.c_str());

    SL_DEBUG("before run, Thread=" << static_cast<void*>(self)
                                   << ", Runnable=" << static_cast<void*>(runnable));
    runnable->run();
    SL_DEBUG("after  run, Thread=" << static_cast<void*>(self)
                                   << ", Runnable=" << static_cast<void*>(runnable));

    AutoLock lock(self->m_mutex);
    runnable->release();
    self->m_pRunnable = nullptr;
    self->m_state = THREAD_IDLE;
    return nullptr;
}
