// LinearBuffer: a connection's receive buffer. Bytes are received into the free end, whole packets are taken from
// the unread part, and the unread rest is moved to the front when the free end runs out. Its storage starts small
// (at most INITIAL_CAPACITY) and grows as a packet needs it, up to the size given to allocate(), which also
// bounds the packets the connection accepts (getAllocSize()); emptied, it shrinks back (shrinkWhenEmpty), so an
// idle connection does not pin its largest size. Used only by the thread that reads its socket; no lock.
// Invariant: 0 <= m_readOffset <= m_dataEndPos <= m_capacity <= m_allocSize. Breaking it (a count the caller did
// not check) stops the process.
#pragma once

#include <cstdint>
#include <memory>

class LinearBuffer {
public:
    // Storage a buffer starts with (or its whole size when that is smaller).
    static constexpr int INITIAL_CAPACITY = 16 * 1024;

    LinearBuffer() : m_dataEndPos(0), m_readOffset(0), m_capacity(0), m_allocSize(0) {}
    virtual ~LinearBuffer() {}
    LinearBuffer(const LinearBuffer&) = delete;
    LinearBuffer& operator=(const LinearBuffer&) = delete;

    // Sets the largest size and creates the initial storage; on a buffer that already has one, the old storage
    // and its unread bytes are dropped.
    void allocate(int size);

    uint8_t* getBufferWrite() { return m_pBuff.get() + m_dataEndPos; }
    // Requires: 0 <= n <= getSpace().
    void incrementWritten(int n);
    uint8_t* getBufferStart() { return m_pBuff.get() + m_readOffset; }
    int getSizeRead() const { return m_dataEndPos - m_readOffset; }
    // Free bytes at the end of the current storage.
    int getSpace() const { return m_capacity - m_dataEndPos; }
    // The largest the storage may grow to: also the largest packet the connection takes.
    int getAllocSize() const { return m_allocSize; }
    int getCapacity() const { return m_capacity; }
    int getReadPos() const { return m_readOffset; }
    int getWritePos() const { return m_dataEndPos; }

    // Each requires 1 <= n <= getSizeRead().
    uint8_t* peek(int n);
    bool read(void* dest, int n);
    bool read_skip(int n);

    // Moves the unread bytes to the front: read offset 0, data end = unread count.
    void relocationRestData();
    // Grows the storage to at least `size` bytes (capped at getAllocSize()), the unread bytes moved to the
    // front; answers whether the storage now holds `size` bytes.
    bool grow(int size);
    void clearBuf() { m_dataEndPos = m_readOffset = 0; }
    // Empty and larger than it started: back to the initial storage.
    void shrinkWhenEmpty();
    // Frees the storage of a buffer that will not be read again (capacity 0, nothing unread).
    void release();

private:
    void checkUnread(int n) const;
    void setCapacity(int capacity);

    std::unique_ptr<uint8_t[]> m_pBuff;
    int m_dataEndPos;
    int m_readOffset;
    int m_capacity;
    int m_allocSize;
};
