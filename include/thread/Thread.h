// Thread bodies (Runnable) and the POSIX thread that runs and then releases one (Thread).
// The owner thread calls start()/exitJoin(); the running thread owns the runnable until it
// hands it back (release) under getRunnableMutex(). A Thread must outlive its running
// thread: its destructor joins it. The thread-name slot points into the Thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "thread/Mutex.h"

class Runnable {
public:
    Runnable() : m_exit(false) {}

    virtual const char* GetClassName() { return "Runnable"; }
    virtual void run() = 0;
    // Hands the body back when its thread ends; the default deletes it.
    virtual void release() { delete this; }
    virtual ~Runnable() {}

    void setExit() { m_exit.store(true, std::memory_order_release); }
    bool isExit() const { return m_exit.load(std::memory_order_acquire); }

private:
    std::atomic<bool> m_exit;
};

class Thread {
public:
    enum { THREAD_IDLE = 0, THREAD_BUSY = 1 };

    Thread();
    explicit Thread(Runnable* runnable);

    virtual const char* GetClassName() { return "Thread"; }
    virtual const char* GetParentClassName() { return ""; }
    virtual bool IsBaseClass() { return true; }
    virtual const char* GetObjName() { return GetClassName(); }
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Requires: a runnable is set. Answers 0; a failed creation stops the process.
    int start();
    int start(Runnable* runnable, const char* name);
    // Asks the body to stop and joins the thread; nothing when never started.
    void exitJoin();

    Mutex& getRunnableMutex() { return m_mutex; }
    Runnable* getRunnable() { return m_pRunnable; }
    const std::string& getThreadName() const { return m_strThreadName; }
    int getState() const { return m_state.load(); }
    pthread_t getTid() const { return m_tid; }

private:
    static void* threadEntry(void* arg);

    Mutex m_mutex;
    Runnable* m_pRunnable;
    std::atomic<int> m_state;
    pthread_t m_tid;
    pthread_attr_t m_attr;
    std::string m_strThreadName;
};

// The calling thread's name, or "" for threads not started through Thread.
const char* getThreadName();

// A thread-specific key without destructor.
pthread_key_t tls_create();

// The key of the thread-name slot (holds a const std::string*).
extern const pthread_key_t g_TlsThreadName;

// gettid(): the kernel thread id, provided by glibc's <unistd.h>.
