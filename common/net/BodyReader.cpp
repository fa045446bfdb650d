// Bounds-checked body reads; contract in net/BodyReader.h.
#include "net/BodyReader.h"

#include "net/Packet.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace {
// One limiter per message: a flood of one malformed kind never hides the first lines of another.
LogLimiterSet& peerBodyLog() {
    // The set is allocated and never destroyed, so a reader that fails while static objects are
    // being torn down still has a limiter to use; 256 is passed to its constructor as it stands.
    static LogLimiterSet& s_limiters = *new LogLimiterSet("malformed peer body: ", 256);
    return s_limiters;
}
// A varint of more than 10 bytes, or a tenth byte above 1, does not fit 64 bits.
const int VARINT_MAX_BYTES = 10;
}  // namespace

// Reading starts just past the packet header: m_begin and m_pos both start at HEADER_SIZE, and
// m_end is the packet's content size.
BodyReader::BodyReader(Packet* packet, Policy policy, const char* what)
    : m_data(packet->contents()),
      m_begin(HEADER_SIZE),
      m_pos(HEADER_SIZE),
      m_end(packet->contentSize()),
      m_policy(policy),
      m_what(what),
      m_packet(packet) {
    // A packet shorter than its header gets an empty body (begin, position and end all equal)
    // instead of a reversed range.
    if (m_end < m_begin) m_begin = m_pos = m_end;
}

// A null buffer is treated as empty whatever size is given, so no read ever touches it.
BodyReader::BodyReader(const uint8_t* data, size_t size, Policy policy, const char* what)
    : m_data(data), m_begin(0), m_pos(0), m_end(data != nullptr ? size : 0), m_policy(policy), m_what(what),
      m_packet(nullptr) {}

bool BodyReader::has(size_t n) {
    // Once any read has failed, every later check fails too, even one that would fit; fail() logs
    // only the first of these.
    if (m_ok && remaining() >= n) return true;
    fail("body too short", n);
    return false;
}

bool BodyReader::read(bool& v) {
    uint8_t b = 0;
    if (!read(b)) return false;
    // Any nonzero byte reads as true; on failure v is left as it was.
    v = b != 0;
    return true;
}

const uint8_t* BodyReader::bytes(size_t n) {
    if (!has(n)) return nullptr;
    // The pointer aims into the reader's own buffer rather than at a copy, so it is valid only as
    // long as that buffer is.
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
}

bool BodyReader::skip(size_t n) {
    if (!has(n)) return false;
    m_pos += n;
    return true;
}

// The length prefix is an unsigned base-128 varint, low bits first: seven bits per byte, with the
// high bit set on every byte but the last. For example, the bytes 0x96 0x01 give 0x16 | (0x01 <<
// 7) = 22 + 128 = 150.
bool BodyReader::str(std::string& out, size_t maxLen) {
    if (!m_ok) return false;
    uint64_t n = 0;
    // Parsing uses a local cursor, so a field that fails leaves m_pos where the field began.
    size_t at = m_pos;
    for (int i = 0;; ++i) {
        if (at >= m_end) {
            fail("malformed text field", 0);
            return false;
        }
        const uint8_t b = m_data[at++];
        // The tenth byte supplies bit 63 and above, so only 0 or 1 fits there; anything larger
        // would overflow n.
        if (i == VARINT_MAX_BYTES - 1 && b > 1) {
            fail("malformed text field", 0);
            return false;
        }
        n |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) break;
        if (i == VARINT_MAX_BYTES - 1) {
            fail("malformed text field", 0);
            return false;
        }
    }
    // Both bounds are checked before any copy is made. m_end - at cannot underflow, because the
    // loop never lets at pass m_end.
    if (n > maxLen || n > m_end - at) {
        fail("malformed text field", 0);
        return false;
    }
    out.assign(reinterpret_cast<const char*>(m_data + at), static_cast<size_t>(n));
    m_pos = at + static_cast<size_t>(n);
    return true;
}

// The block is a 32-bit signed length followed by that many bytes. The outputs are reset first, so
// a caller sees null and zero on every failure. An exhausted body counts as an absent block: the
// call returns true with no data.
bool BodyReader::embedded(const uint8_t*& data, size_t& n) {
    data = nullptr;
    n = 0;
    if (!m_ok) return false;
    if (remaining() == 0) return true;
    const size_t at = m_pos;
    int32_t len = 0;
    if (!read(len)) return false;
    if (len < 0 || static_cast<size_t>(len) > remaining()) {
        // The cursor is rewound to the length field, so the failure log reports the position where
        // the field starts.
        m_pos = at;
        fail("bad embedded data length", static_cast<size_t>(len < 0 ? 0 : len));
        return false;
    }
    data = m_data + m_pos;
    n = static_cast<size_t>(len);
    m_pos += n;
    return true;
}

void BodyReader::fail(const char* kind, size_t need) {
    const bool first = m_ok;
    m_ok = false;
    // Only the first failure of a reader is logged, only under the LOGGED policy, and only while
    // the limiter for m_what allows it; every failure still clears m_ok.
    if (!first || m_policy != LOGGED || !peerBodyLog().allow(m_what)) return;
    const bool shortBody = std::strcmp(kind, "body too short") == 0;
    const unsigned opcode = m_packet != nullptr ? m_packet->getOpCode() : 0;
    // Without a packet, the reported size is the buffer end, and the opcode and packet id are 0.
    const size_t size = m_packet != nullptr ? m_packet->size() : m_end;
    const unsigned packId = m_packet != nullptr ? m_packet->getPacketId() : 0;
    if (shortBody)
        SL_ERRO(m_what << ": " << kind << ", opcode=" << opcode << ", size=" << size << ", need " << need
                       << " more bytes at " << m_pos << ", packid=" << packId);
    else
        SL_ERRO(m_what << ": " << kind << ", opcode=" << opcode << ", size=" << size << ", at " << m_pos
                       << ", packid=" << packId);
}
