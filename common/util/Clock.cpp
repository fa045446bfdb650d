/*
 * Keeps a process-wide table of timed callbacks keyed by unsigned ids and runs the due ones from
 * check(), while Timediff measures elapsed time. addClock, removeClock, getClock and clear work
 * under one shared mutex and may be called from inside a clock's run, because check calls each run
 * outside the lock. A clock flagged m_inPass belongs to the pass in progress, so removing it only
 * marks it and check destroys it afterwards. Removed clocks are destroyed through Release.
 */
#include "util/Clock.h"

#include <time.h>

#include "util/GlobalVars.h"
#include "util/LogService.h"

std::atomic<uint64_t> Clock::ms_frameTime{0};
Mutex Clock::m_mutex;
ClockMap Clock::m_clockMap;
ClockList Clock::m_runList;
ClockList Clock::m_removeList;
// Only changed under m_mutex, inside addClock.
unsigned Clock::ms_keyCounter = 0;

namespace {
// A clock's run may call back into the table but must not start another pass over the lists of this one.
bool s_bInCheck = false;  // main thread only
}  // namespace

Clock::Clock(const std::string& name, unsigned timeSpan, int repeatCount, bool immediately)
    : m_name(name),
      m_isValid(true),
      m_timeSpan(timeSpan),
      m_lastTime(0),
      m_repeatCount(repeatCount),
      m_key(0) {
    uint64_t frameTime = getCurrFrameTime();
    // With no frame time set yet (0), the start is taken from wall-clock milliseconds instead.
    m_lastTime = frameTime != 0 ? frameTime : Timediff::nowMs();
    if (immediately) m_lastTime += m_timeSpan;
}

Clock::~Clock() {
    SL_DEBUG("Clock(key=" << m_key << ") release");
}

void Clock::Release() {
    delete this;
}

void Clock::run() {}

bool Clock::isDue() const {
    // Example: lastTime 1000 and span 500 give not due at frame time 1499 and due at 1500.
    return getCurrFrameTime() - m_lastTime >= m_timeSpan;
}

void Clock::deleteClock(Clock* clock) {
    clock->Release();
}

unsigned Clock::addClock(Clock* clock) {
    // On either failure the clock is not deleted, so the caller still owns it.
    if (clock == nullptr) return INVALID_KEY;
    AutoLock lock(m_mutex);
    // 0 means "not added" and INVALID_KEY means failure: neither is ever handed out.
    do {
        ++ms_keyCounter;
    } while (ms_keyCounter == 0 || ms_keyCounter == INVALID_KEY);
    unsigned key = ms_keyCounter;
    // Once the counter has wrapped, a key still held by a live clock fails the add instead of
    // replacing that clock.
    if (m_clockMap.count(key) != 0) {
        SL_ERRO("addClock error, key=" << key << " is already exist!");
        return INVALID_KEY;
    }
    clock->setKey(key);
    m_clockMap[key] = clock;
    SL_DEBUG("Add clock(name=" << clock->m_name << ", key=" << key << ", lastTime=" << clock->m_lastTime
                               << ", timeSpan=" << clock->m_timeSpan << ", count=" << clock->m_repeatCount
                               << ")");
    return key;
}

void Clock::removeClock(unsigned key) {
    AutoLock lock(m_mutex);
    ClockMap::iterator it = m_clockMap.find(key);
    if (it == m_clockMap.end()) return;
    Clock* clock = it->second;
    m_clockMap.erase(it);
    if (clock->m_inPass) {
        // The running pass still holds it (maybe it is the clock running now): it deletes it afterwards.
        clock->m_removed = true;
        return;
    }
    deleteClock(clock);
}

Clock* Clock::getClock(unsigned key) {
    AutoLock lock(m_mutex);
    ClockMap::iterator it = m_clockMap.find(key);
    return it == m_clockMap.end() ? nullptr : it->second;
}

void Clock::clear() {
    AutoLock lock(m_mutex);
    // Detach the table first: a destructor may call back into it.
    ClockMap clocks;
    clocks.swap(m_clockMap);
    for (auto& kv : clocks) {
        Clock* clock = kv.second;
        if (clock->m_inPass)
            clock->m_removed = true;
        else
            deleteClock(clock);
    }
}

void Clock::check() {
    // A nested call from a clock's run returns at once; the flag is touched only on the main
    // thread, so it needs no lock.
    if (s_bInCheck) return;
    {
        AutoLock lock(m_mutex);
        // Returns before clearing the lists, which are already empty after any earlier pass.
        if (m_clockMap.empty()) return;
        m_runList.clear();
        m_removeList.clear();
        for (auto& kv : m_clockMap) {
            Clock* clock = kv.second;
            if (!clock->isValid()) {
                m_removeList.push_back(clock);
            } else if (clock->isDue()) {
                // A count of -1 repeats forever; a due clock with 0 or any other negative count is
                // removed without running.
                if (clock->m_repeatCount > 0 || clock->m_repeatCount == -1)
                    m_runList.push_back(clock);
                else
                    m_removeList.push_back(clock);
            } else {
                continue;
            }
            // Clocks that are not due stay unmarked, so removeClock deletes them on the spot.
            clock->m_inPass = true;
        }
    }
    s_bInCheck = true;
    for (Clock* clock : m_runList) {
        {
            // Claimed under the lock, so a removal that returned before this point keeps it from running.
            AutoLock lock(m_mutex);
            if (clock->m_removed || !clock->isValid()) {
                clock->m_removed = true;
                continue;
            }
        }
        if (g_GlobalVars.bTraceClock && log_service::instance()->permit(INFO))
            SL_INFO("Do clock task key=" << clock->m_key
                                         << ", restCount:" << static_cast<unsigned>(clock->getRestCount()));
        clock->run();
        AutoLock lock(m_mutex);
        // Example: a count of 3 runs on three passes, and the third decrement reaches 0 and marks
        // the clock removed.
        if (clock->m_repeatCount != -1 && --clock->m_repeatCount == 0) clock->m_removed = true;
        if (!clock->isValid()) clock->m_removed = true;
        // The next run comes a full span after this frame time, so missed spans are not made up.
        clock->m_lastTime = getCurrFrameTime();
    }
    s_bInCheck = false;

    AutoLock lock(m_mutex);
    // Run-list clocks are marked rather than listed while the pass runs: a clock that already ran may still
    // be removed by a later one.
    for (Clock* clock : m_runList) {
        clock->m_inPass = false;
        if (clock->m_removed) m_removeList.push_back(clock);
    }
    m_runList.clear();
    if (m_removeList.empty()) return;
    ClockList removeList;
    removeList.swap(m_removeList);
    for (Clock* clock : removeList) {
        ClockMap::iterator it = m_clockMap.find(clock->m_key);
        // The key may already be gone because removeClock erased it, so the entry is erased only
        // if it still points to this clock.
        if (it != m_clockMap.end() && it->second == clock) m_clockMap.erase(it);
    }
    // Deletion waits until every erasure is done, so a destructor that calls into the table finds
    // no entries for dead clocks.
    for (Clock* clock : removeList) deleteClock(clock);
}

Timediff::Timediff() : m_s{0, 0}, m_e{0, 0} {}

uint64_t Timediff::nowMs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock time, which can jump; start and end use the monotonic clock instead.
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

uint64_t Timediff::nowUs() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

timeval Timediff::monotonicNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000;
    return tv;
}

uint64_t Timediff::getMsTime(const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

uint64_t Timediff::start() {
    m_s = monotonicNow();
    return getMsTime(m_s);
}

uint64_t Timediff::end() {
    m_e = monotonicNow();
    return getMsTime(m_e);
}

long Timediff::getSecondDiff() const {
    return static_cast<long>(m_e.tv_sec - m_s.tv_sec);
}

long Timediff::getUsecondDiff() const {
    return static_cast<long>(m_e.tv_usec - m_s.tv_usec);
}

long Timediff::getTimeDiff() const {
    // The microsecond part may be negative. Example: start 5 s 900000 us and end 6 s 100000 us
    // give 1*1000 + (-800000)/1000 = 200 ms.
    return getSecondDiff() * 1000 + getUsecondDiff() / 1000;
}

long Timediff::getUsTimeDiff() const {
    return getSecondDiff() * 1000000 + getUsecondDiff();
}

long Timediff::getStartSecond() const {
    return static_cast<long>(m_s.tv_sec);
}
