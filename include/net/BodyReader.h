// BodyReader: the one bounds-checked reader of message bodies that come from a client or a peer. It reads the
// value forms of docs/protocol.md 1.4 in field order from the first byte of the body: fixed-width
// little-endian integers, Bool, F32, Str (varint length, then the bytes), raw bytes and embedded data (I32 n,
// then n bytes).
//
// A read that does not fit answers false, leaves its value and the position unchanged, and fails the reader:
// every later read fails too, so a chain of reads can be checked once with ok(). What a failure writes is the
// reader's policy:
// - QUIET writes nothing. For client bytes (any client can send any bytes as often as it likes; its texts are
//   read with a small cap) and for bodies whose caller answers or writes a line of its own.
// - LOGGED writes one line at the reader's first failure, "<what>: body too short, ...", "<what>: malformed
//   text field, ..." or "<what>: bad embedded data length, ..." (embedded data whose length is below 0 or
//   runs past the body), through the common log limiter, one kind per message ("malformed peer body:
//   <what>"): a peer's malformed body is a fault worth seeing, but not one line per packet of a flood, and a
//   flood of one message never hides another's first lines.
// Trailing fields (docs/protocol.md 1.6) are read with trailing(): a sender without the field leaves it
// unknown. The reader holds a view: the packet or bytes must outlive it; it never moves the packet's own read
// position. Any thread; no state beyond the cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

class Packet;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bodies are little-endian and read by copying");

class BodyReader {
public:
    enum Policy { QUIET, LOGGED };
    // The longest Str the codec writes (PB_Lua/PBBase.h): the cap of a text that has no smaller one.
    static constexpr size_t MAX_TEXT = 64 * 1024 * 1024;

    // The body of `packet` (the bytes behind its header); `what` names the message in LOGGED lines.
    explicit BodyReader(Packet* packet, Policy policy = QUIET, const char* what = "");
    // `size` bytes at `data`, a body or part of one held outside a packet.
    BodyReader(const uint8_t* data, size_t size, Policy policy = QUIET, const char* what = "");

    // No read has failed.
    bool ok() const { return m_ok; }
    size_t remaining() const { return m_end - m_pos; }
    // Bytes read (or skipped) so far.
    size_t consumed() const { return m_pos - m_begin; }
    // The first byte of the body (what a proof over the fields read so far covers).
    const uint8_t* start() const { return m_data + m_begin; }

    // A fixed-width field: U8/I8, U16/I16, U32/I32, U64/I64, F32.
    template <class T>
    bool read(T& v) {
        static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value, "fixed-width fields only");
        if (!has(sizeof(T))) return false;
        std::memcpy(&v, m_data + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return true;
    }
    // A Bool: any non-zero byte reads true.
    bool read(bool& v);
    // A Str of at most maxLen bytes; a longer or cut one, or a length of more than 10 varint bytes, fails.
    bool str(std::string& out, size_t maxLen = MAX_TEXT);
    // Embedded data, I32 n then n bytes: present only when not empty. A body that ends here, or n = 0, is none
    // (true, n = 0); n below 0 or beyond the body fails. `data` points into the body.
    bool embedded(const uint8_t*& data, size_t& n);
    // The next n bytes (null and failed when fewer remain); they point into the body.
    const uint8_t* bytes(size_t n);
    bool skip(size_t n);
    // Whether n more bytes are there, for a group of fixed fields checked at once; fails like a read when not.
    bool has(size_t n);

    // A field appended to a message later: true and v set when the whole field is there. A body that ends
    // before it (a sender without the field) answers false, v unchanged, and the reader stays good.
    template <class T>
    bool trailing(T& v) {
        if (!m_ok || remaining() < fieldBytes<T>()) return false;
        return read(v);
    }

private:
    template <class T>
    static constexpr size_t fieldBytes() {
        return std::is_same<T, bool>::value ? 1 : sizeof(T);
    }
    // Fails the reader; the first failure of a LOGGED reader writes its line.
    void fail(const char* kind, size_t need);

    const uint8_t* m_data;
    size_t m_begin;
    size_t m_pos;
    size_t m_end;
    Policy m_policy;
    const char* m_what;
    Packet* m_packet;  // for the opcode and packet id of a LOGGED line; null for bytes
    bool m_ok = true;
};
