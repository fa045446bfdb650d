// LinearBuffer: a connection's fixed-size receive buffer. Bytes are received into the free end, whole packets are
// taken from the unread part, and the unread rest is moved to the front when the free end runs out; it never grows.
// Used only by the thread that reads its socket; no lock.
// Invariant: 0 <= m_readOffset <= m_dataEndPos <= m_allocSize. Breaking it (a count the caller did not check) stops
// the process.
#pragma once

#include <cstdint>
#include <memory>

class LinearBuffer {
public:
    LinearBuffer() : m_dataEndPos(0), m_readOffset(0), m_allocSize(0) {}
    virtual ~LinearBuffer() {}
    LinearBuffer(const LinearBuffer&) = delete;
    LinearBuffer& operator=(const LinearBuffer&) = delete;

    // Creates the storage; on a buffer that already has one, the old storage and its unread bytes are dropped.
    void allocate(int size);

    uint8_t* getBufferWrite() { return m_pBuff.get() + m_dataEndPos; }
    // Requires: 0 <= n <= getSpace().
    void incrementWritten(int n);
    uint8_t* getBufferStart() { return m_pBuff.get() + m_readOffset; }
    int getSizeRead() const { return m_dataEndPos - m_readOffset; }
    int getSpace() const { return m_allocSize - m_dataEndPos; }
    int getAllocSize() const { return m_allocSize; }
    int getReadPos() const { return m_readOffset; }
    int getWritePos() const { return m_dataEndPos; }

    // Each requires 1 <= n <= getSizeRead().
    uint8_t* peek(int n);
    bool read(void* dest, int n);
    bool read_skip(int n);

    // Moves the unread bytes to the front: read offset 0, data end = unread count.
    void relocationRestData();
    void clearBuf() { m_dataEndPos = m_readOffset = 0; }

private:
    void checkUnread(int n) const;

    std::unique_ptr<uint8_t[]> m_pBuff;
    int m_dataEndPos;
    int m_readOffset;
    int m_allocSize;
};
