// An immutable value that one thread replaces as a whole while others read it without a lock:
// publish() stores a new copy with one atomic pointer store; get() answers the current copy.
// Every published copy is kept until the Snapshot is destroyed, so a reference from get() stays
// valid across later publishes. Meant for settings replaced by reloads (opcode lists, address lists,
// name tables): a reload that changes nothing publishes nothing, so only real edits keep a copy.
// Requires: T is copyable and comparable with ==.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "thread/Mutex.h"

template <class T>
class Snapshot {
public:
    Snapshot() { publish(T()); }
    explicit Snapshot(T initial) { publish(std::move(initial)); }

    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Any thread; the reference lives as long as this object.
    const T& get() const { return *m_current.load(std::memory_order_acquire); }

    // Any thread; publishes are serialised. A value equal to the current one is not stored again.
    void publish(T value) {
        AutoLock lock(m_mutex);
        const T* current = m_current.load(std::memory_order_relaxed);
        if (current != nullptr && *current == value) return;
        m_copies.emplace_back(new T(std::move(value)));
        m_current.store(m_copies.back().get(), std::memory_order_release);
    }

private:
    std::atomic<const T*> m_current{nullptr};
    Mutex m_mutex;  // guards m_copies
    std::vector<std::unique_ptr<const T>> m_copies;
};
