// Fixed-size receive buffer of one connection; see net/LinearBuffer.h.
#include "net/LinearBuffer.h"

#include <cstring>

#include "util/LogService.h"

void LinearBuffer::allocate(int size) {
    MY_ASSERT(size > 0);
    m_pBuff.reset(new uint8_t[size]);
    m_allocSize = size;
    clearBuf();
}

void LinearBuffer::incrementWritten(int n) {
    if (n < 0 || n > getSpace()) MY_ASSERT(false);
    m_dataEndPos += n;
}

void LinearBuffer::checkUnread(int n) const {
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
    if (unread > 0 && m_readOffset != 0) std::memmove(m_pBuff.get(), getBufferStart(), static_cast<size_t>(unread));
    m_dataEndPos = unread;
    m_readOffset = 0;
}
