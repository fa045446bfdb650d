/*
 * Drives Thread with a Runnable that reports into a Probe. start hands over a heap object and a
 * name; the body records the name it sees and spins until isExit; exitJoin stops it and joins it.
 * release runs once the body ends, whether stopped or finished on its own, and deletes the
 * runnable. Afterwards the Thread is idle, with no runnable and a zero tid, and can start again.
 * Destroying a running Thread joins it.
 */
#include "thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Kept outside the runnable so the test can read it after release deletes the runnable. The flags
// are atomic because the worker writes them while the test spins on them.
struct Probe {
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    std::string name;
};

// Loops until told to stop (or stops by itself when `once`), records its name and release.
class ProbeRunnable : public Runnable {
public:
    ProbeRunnable(Probe& p, bool once) : m_probe(p), m_once(once) {}
    const char* GetClassName() override { return "ProbeRunnable"; }
    void run() override {
        m_probe.name = getThreadName();
        m_probe.started = true;
        while (!m_once && !isExit()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag is set before delete this, since no member may be touched afterwards.
    void release() override {
        m_probe.released = true;
        delete this;
    }

private:
    Probe& m_probe;
    bool m_once;
};

}  // namespace

TEST(Thread, NamesAndNeverStarted) {
    EXPECT_STREQ(getThreadName(), "");
    Thread idle;
    idle.exitJoin();  // never started: returns at once
    EXPECT_EQ(idle.getState(), Thread::THREAD_IDLE);
    EXPECT_STREQ(idle.GetClassName(), "Thread");
    EXPECT_STREQ(idle.GetObjName(), "Thread");
    EXPECT_TRUE(idle.IsBaseClass());
}

TEST(Thread, ExitJoinStopsTheBodyAndReleasesIt) {
    Probe p;
    Thread t;
    t.start(new ProbeRunnable(p, false), "NetThread");
    while (!p.started) std::this_thread::yield();
    EXPECT_EQ(t.getState(), Thread::THREAD_BUSY);
    t.exitJoin();
    EXPECT_EQ(p.name, "NetThread");
    EXPECT_TRUE(p.released);
    EXPECT_EQ(t.getRunnable(), nullptr);
    EXPECT_EQ(t.getState(), Thread::THREAD_IDLE);
    EXPECT_EQ(t.getTid(), pthread_t(0));
    t.exitJoin();  // a second call does nothing
}

TEST(Thread, BodyThatEndsByItselfIsStillJoined) {
    Probe p;
    Thread t;
    t.start(new ProbeRunnable(p, true), "Once");
    while (!p.released) std::this_thread::yield();
    t.exitJoin();
    EXPECT_EQ(t.getTid(), pthread_t(0));
    // The object can run a new body afterwards.
    Probe p2;
    t.start(new ProbeRunnable(p2, true), "Again");
    t.exitJoin();
    EXPECT_EQ(p2.name, "Again");
}

TEST(Thread, DestroyingARunningThreadJoinsItFirst) {
    Probe p;
    {
        Thread t;
        t.start(new ProbeRunnable(p, false), "Worker");
        while (!p.started) std::this_thread::yield();
    }
    EXPECT_TRUE(p.released);
}
