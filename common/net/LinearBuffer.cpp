// Receive buffer of one connection, growing as packets need it; see net/LinearBuffer.h.
#include "net/LinearBuffer.h"

#include <cstring>

#include "util/LogService.h"

// Records the ceiling, discards any old contents and storage, and starts small: the capacity
// becomes the lesser of size and INITIAL_CAPACITY.
void LinearBuffer::allocate(int size) {
    MY_ASSERT(size > 0);
    m_allocSize = size;
    clearBuf();
    m_pBuff.reset();
    setCapacity(size < INITIAL_CAPACITY ? size : INITIAL_CAPACITY);
}

// The old array is freed when fresh goes out of scope after the swap; from then on, the unread
// data starts at offset 0.
void LinearBuffer::setCapacity(int capacity) {
    // Only the unread bytes move, to the front of the new storage.
    const int unread = getSizeRead();
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[capacity]);
    if (unread > 0) std::memcpy(fresh.get(), getBufferStart(), static_cast<size_t>(unread));
    m_pBuff.swap(fresh);
    m_capacity = capacity;
    m_readOffset = 0;
    m_dataEndPos = unread;
}

// Capacity never goes above m_allocSize. For example, with alloc 1000, capacity 256 and a request
// of 1500, the target is 1000, capacity becomes 1000 and the call returns false. When no growth is
// needed, the unread bytes are compacted to the front instead.
bool LinearBuffer::grow(int size) {
    const int target = size > m_allocSize ? m_allocSize : size;
    if (target > m_capacity) {
        setCapacity(target);
    } else {
        relocationRestData();
    }
    return m_capacity >= size;
}

void LinearBuffer::shrinkWhenEmpty() {
    const int initial = m_allocSize < INITIAL_CAPACITY ? m_allocSize : INITIAL_CAPACITY;
    // Shrinks only when nothing is unread, so no data has to move.
    if (getSizeRead() == 0 && m_capacity > initial) setCapacity(initial);
}

void LinearBuffer::incrementWritten(int n) {
    // The caller writes into free space first and reports the count afterwards; a count below 0 or
    // above getSpace() asserts.
    if (n < 0 || n > getSpace()) MY_ASSERT(false);
    m_dataEndPos += n;
}

void LinearBuffer::checkUnread(int n) const {
    // n must lie between 1 and the unread count, so a request for zero bytes asserts as well.
    if (n < 1 || n > getSizeRead()) MY_ASSERT(false);
}

uint8_t* LinearBuffer::peek(int n) {
    checkUnread(n);
    return getBufferStart();
}

bool LinearBuffer::read(void* dest, int n) {
    checkUnread(n);
    std::memcpy(dest, getBufferStart(), static_cast<size_t>(n));
    m_readOffset += n;
    return true;
}

bool LinearBuffer::read_skip(int n) {
    checkUnread(n);
    m_readOffset += n;
    return true;
}

void LinearBuffer::relocationRestData() {
    int unread = getSizeRead();
    // memmove is used because the unread region and the front of the buffer can overlap.
    if (unread > 0 && m_readOffset != 0) std::memmove(m_pBuff.get(), getBufferStart(), static_cast<size_t>(unread));
    m_dataEndPos = unread;
    m_readOffset = 0;
}

void LinearBuffer::release() {
    m_pBuff.reset();
    m_capacity = 0;
    clearBuf();
}
