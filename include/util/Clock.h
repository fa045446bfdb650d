// Clocks: named repeating timers in one process-wide table, run on the main thread by Clock::check once per
// tick. A clock derives from Clock and overrides run(). addClock hands ownership to the table (0xFFFFFFFF =
// refused, the caller keeps it); the table deletes clocks through Release(). addClock, removeClock, getClock,
// clear and setValid may be called from any thread and from inside run(): check holds the table mutex only
// while it scans and while it removes, and defers the deletion of clocks that the current pass still holds.
// Timediff: wall-clock readings (nowMs, nowUs) and a stopwatch measured on CLOCK_MONOTONIC.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "thread/Mutex.h"

class Clock;
typedef std::map<unsigned, Clock*> ClockMap;
typedef std::list<Clock*> ClockList;

class Clock {
public:
    // Answered by addClock for a null clock or a key collision; never a valid key.
    static constexpr unsigned INVALID_KEY = 0xFFFFFFFF;

    // Last time = frame time (or the wall clock before the first tick); immediately puts it one period ahead,
    // which the unsigned due test reads as overdue until frame time reaches creation time + one period.
    Clock(const std::string& name, unsigned timeSpan, int repeatCount, bool immediately);
    virtual ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    // Deletes the object.
    virtual void Release();
    // The work; runs on the main thread without the table lock.
    virtual void run();

    static unsigned addClock(Clock* clock);
    // Deletes the clock (or, while the current check pass still holds it, marks it so that the pass deletes
    // it without running it again). An unknown key does nothing.
    static void removeClock(unsigned key);
    // The clock under key, or null. The pointer is only safe on the main thread until the next check.
    static Clock* getClock(unsigned key);
    static void clear();
    static void setCurrFrameTime(unsigned long ms) { ms_frameTime.store(ms, std::memory_order_relaxed); }
    static uint64_t getCurrFrameTime() { return ms_frameTime.load(std::memory_order_relaxed); }
    static void check();

    // false stops the clock: it is dropped at the next check without running.
    void setValid(bool valid) { m_isValid.store(valid, std::memory_order_relaxed); }
    bool isValid() const { return m_isValid.load(std::memory_order_relaxed); }
    unsigned getKey() const { return m_key; }
    void setKey(unsigned key) { m_key = key; }
    const std::string& getName() const { return m_name; }
    // Runs still to come after the current one; 0 inside run() means this is the last run.
    int getRestCount() const { return m_repeatCount - 1; }

protected:
    std::string m_name;
    std::atomic<bool> m_isValid;
    unsigned m_timeSpan;  // milliseconds
    uint64_t m_lastTime;  // frame time (ms) the next period is measured from
    int m_repeatCount;    // runs still to come; -1 forever
    unsigned m_key;       // 0 until added

    static std::atomic<uint64_t> ms_frameTime;  // written by the main thread each tick
    static Mutex m_mutex;                       // guards everything below and the pass flags of every clock
    static ClockMap m_clockMap;
    static ClockList m_runList;
    static ClockList m_removeList;
    static unsigned ms_keyCounter;

private:
    bool isDue() const;
    static void deleteClock(Clock* clock);

    bool m_inPass = false;   // held by the running check pass (its run or remove list); guarded by m_mutex
    bool m_removed = false;  // to be deleted when the current pass ends; guarded by m_mutex
};

// Stopwatch. start()/end() read CLOCK_MONOTONIC (seconds + microseconds), so differences survive wall-clock
// steps; nowMs()/nowUs() are wall-clock time since the epoch, for what is shown or stamped.
class Timediff {
public:
    Timediff();

    static uint64_t nowMs();
    static uint64_t nowUs();

    // Store a monotonic reading in m_s / m_e; answer it in milliseconds.
    uint64_t start();
    uint64_t end();
    static uint64_t getMsTime(const timeval& tv);
    long getSecondDiff() const;
    long getUsecondDiff() const;
    // Elapsed ms: seconds diff * 1000 + microseconds diff / 1000 (truncating toward zero).
    long getTimeDiff() const;
    // Elapsed us.
    long getUsTimeDiff() const;
    long getStartSecond() const;

private:
    static timeval monotonicNow();

    timeval m_s;
    timeval m_e;
};
