// A wake-up that is never lost: every signal or broadcast advances a generation number, and a waiter that
// read the generation before it looked at its queues returns at once when a wake-up came in between. The
// network I/O threads wait on it (the shared network condition and each thread's own). Any thread may wait or
// wake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class EventCond {
public:
    EventCond() : m_generation(0) {}
    EventCond(const EventCond&) = delete;
    EventCond& operator=(const EventCond&) = delete;

    // Read this before checking the queues, then pass it to waitChange().
    uint64_t generation() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_generation;
    }
    // Waits up to `milliseconds` for a wake-up later than `seen`; true when one came, false on time-out.
    bool waitChange(uint64_t seen, long milliseconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (milliseconds < 0) milliseconds = 0;
        return m_cond.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [this, seen] { return m_generation != seen; });
    }
    void broadcast() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_generation;
        }
        m_cond.notify_all();
    }
    void signal() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_generation;
        }
        m_cond.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_generation;  // guarded by m_mutex
};
