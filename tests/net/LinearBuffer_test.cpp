/*
 * Tests LinearBuffer, a byte buffer with a read and a write position. Callers write through
 * getBufferWrite and commit with incrementWritten, then consume with read, read_skip or peek.
 * relocationRestData moves the unread bytes to the front to free space at the end. Storage starts
 * at INITIAL_CAPACITY and grows up to the size given to allocate.
 */
#include "net/LinearBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

// With 16 bytes written and 10 skipped, space is 0 because the write position is at the end.
// Relocation moves the 6 unread bytes to offset 0, leaving 16 - 6 = 10 free.
TEST(LinearBuffer, RelocationCases) {
    LinearBuffer b;
    b.allocate(16);
    for (int i = 0; i < 16; ++i) b.getBufferWrite()[i] = static_cast<uint8_t>(i);
    b.incrementWritten(16);
    EXPECT_TRUE(b.read_skip(10));
    EXPECT_EQ(0, b.getSpace());
    EXPECT_EQ(6, b.getSizeRead());
    b.relocationRestData();
    EXPECT_EQ(10, b.getSpace());
    EXPECT_EQ(6, b.getSizeRead());
    EXPECT_EQ(0, b.getReadPos());
    EXPECT_EQ(std::vector<uint8_t>({10, 11, 12, 13, 14, 15}), std::vector<uint8_t>(b.peek(6), b.peek(6) + 6));

    // Read offset 0: nothing moves.
    uint8_t* start = b.getBufferStart();
    b.relocationRestData();
    EXPECT_EQ(start, b.getBufferStart());
    EXPECT_EQ(6, b.getSizeRead());

    // Nothing unread: both positions back to 0.
    EXPECT_TRUE(b.read_skip(6));
    EXPECT_EQ(0, b.getSizeRead());
    b.relocationRestData();
    EXPECT_EQ(0, b.getReadPos());
    EXPECT_EQ(0, b.getWritePos());
}

TEST(LinearBuffer, GrowsUpToItsSizeKeepingUnreadBytesAndShrinksWhenEmpty) {
    LinearBuffer b;
    b.allocate(100000);
    EXPECT_EQ(100000, b.getAllocSize());
    EXPECT_EQ(LinearBuffer::INITIAL_CAPACITY, b.getCapacity());
    for (int i = 0; i < 10; ++i) b.getBufferWrite()[i] = static_cast<uint8_t>(i);
    b.incrementWritten(10);
    b.read_skip(4);
    // grow also moves the bytes 4..9 left after skipping 4 to the front. grow(200000) answers
    // false but still grows to the 100000 cap.
    EXPECT_TRUE(b.grow(50000));
    EXPECT_EQ(50000, b.getCapacity());
    EXPECT_EQ(0, b.getReadPos());  // the unread bytes moved to the front
    EXPECT_EQ(6, b.getSizeRead());
    EXPECT_EQ(4, b.getBufferStart()[0]);
    EXPECT_FALSE(b.grow(200000));  // capped at its size
    EXPECT_EQ(100000, b.getCapacity());
    b.shrinkWhenEmpty();  // not empty: kept
    EXPECT_EQ(100000, b.getCapacity());
    b.read_skip(6);
    b.shrinkWhenEmpty();
    EXPECT_EQ(LinearBuffer::INITIAL_CAPACITY, b.getCapacity());
    LinearBuffer small;
    small.allocate(200);  // smaller than the initial storage: all of it at once
    EXPECT_EQ(200, small.getCapacity());
}

// Counts beyond what is held end the process. With 4 written into 8, there are 4 to read and 4 of
// space, so 5 is too many either way; peek of 0 is refused as well.
TEST(LinearBuffer, BrokenCountsStop) {
    LinearBuffer b;
    b.allocate(8);
    b.incrementWritten(4);
    uint8_t d[8];
    EXPECT_DEATH(b.peek(0), "");
    EXPECT_DEATH(b.read(d, 5), "");
    EXPECT_DEATH(b.read_skip(5), "");
    EXPECT_DEATH(b.incrementWritten(5), "");
}

// A random receive / frame / relocate sequence checked against a queue of the bytes in flight.
TEST(LinearBuffer, RandomSequenceAgainstModel) {
    // The fixed seed makes a failure repeat. Receives are drawn twice as often as each other step.
    // After every step the buffer must hold exactly the model's bytes from getBufferStart, and
    // space must equal kSize minus the write position, since 64 bytes lie under the initial
    // storage and are allocated at once.
    std::mt19937 rng(12345);
    LinearBuffer b;
    const int kSize = 64;
    b.allocate(kSize);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        switch (rng() % 5) {
            case 0:
            case 1: {  // receive
                // With no room, relocation first reclaims what earlier reads consumed; n stays 0
                // if nothing had been consumed.
                if (b.getSpace() == 0) b.relocationRestData();
                int n = b.getSpace() == 0 ? 0 : static_cast<int>(rng() % b.getSpace()) + 1;
                for (int i = 0; i < n; ++i) {
                    b.getBufferWrite()[i] = next;
                    model.push_back(next++);
                }
                b.incrementWritten(n);
                break;
            }
            case 2: {  // frame: copy out
                if (b.getSizeRead() == 0) break;
                int n = static_cast<int>(rng() % b.getSizeRead()) + 1;
                std::vector<uint8_t> out(n);
                // peek hands back the start of the unread bytes, the same place getBufferStart
                // names.
                ASSERT_EQ(b.getBufferStart(), b.peek(n));
                ASSERT_TRUE(b.read(out.data(), n));
                for (int i = 0; i < n; ++i) {
                    ASSERT_EQ(model.front(), out[i]);
                    model.pop_front();
                }
                break;
            }
            case 3: {  // skip
                if (b.getSizeRead() == 0) break;
                int n = static_cast<int>(rng() % b.getSizeRead()) + 1;
                ASSERT_TRUE(b.read_skip(n));
                model.erase(model.begin(), model.begin() + n);
                break;
            }
            case 4:
                // An empty buffer is cleared instead, putting both positions back to 0.
                if (b.getSizeRead() == 0) b.clearBuf();
                else b.relocationRestData();
                break;
        }
        ASSERT_EQ(static_cast<int>(model.size()), b.getSizeRead());
        ASSERT_LE(0, b.getReadPos());
        ASSERT_LE(b.getReadPos(), b.getWritePos());
        ASSERT_LE(b.getWritePos(), b.getCapacity());
        ASSERT_EQ(kSize - b.getWritePos(), b.getSpace());
        for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(model[i], b.getBufferStart()[i]);
    }
}
