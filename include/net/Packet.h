// Packet: a reference-counted message whose storage starts with the 33-byte packet header, followed by the body
// (a ByteBuffer). Server links send the storage from offset 0; client links send it from offset 26 after
// convertToSmallPacket has written the 7-byte small header there. Any thread may incRef/decRef; the last decRef
// deletes the packet. Header and body are not locked: one thread fills a packet before it is queued.
//
// Packet header (little-endian; bytes 9-32 are the cookie block: six cookies of 4 bytes):
//
//   offset width type  constant                      field
//   ------ ----- ----  ----------------------------  ----------------------------------------------------------
//    0     4     u32   FIELD_MSGSIZE_POS             packet size, header plus body (updateMsgSize, the framer)
//    4     2     u16   FIELD_OPCODE_POS              opcode
//    6     2     u16   FIELD_LUAOPCODE_POS           Lua opcode (0 when none)
//    8     1     u8    FIELD_ENCODE_POS              encode type: ENCODE_TYPE_JSON 0, _BIN 1, _PB 2
//    9     8     u64   FIELD_COOKIES_UID_POS         uid = (area id << 32) | local id; low u32 = cid / pid
//   13     4     u32   FIELD_COOKIES_AID_POS         area id (high half of uid)
//   17     4     u32   FIELD_COOKIES_PACKETID_POS    packet id
//   21     4     u32   FIELD_COOKIES_PROXY_TYPE_POS  proxy type
//   25     8     u64   FIELD_COOKIES_UID_SAVED_POS   saved uid; low u32 = saved local id
//   29     4     u32   FIELD_COOKIES_AID_SAVED_POS   saved area id (high half of the saved uid)
//
// Small header (client links only; written in place at SMALL_HDR_OFFSET = 26, over header bytes 26-32):
//
//   offset width type  field
//    0     4     u32   _packetSize: to the client 7 + body; from the client 7 + body + 4 (trailing sequence)
//    4     2     u16   _opcode: the Lua opcode, or the opcode when that is 0 (from the client: <= 49 opcode)
//    6     1     u8    _encodeTypeByte
//
// Routing prefix of to-client packets (written into the body by makeToClientPackageHead, raw in every mode):
//
//   i8 to-all flag | when the flag is 0: u16 count n, then n x u64 player keys | the client body
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/BlockPool.h"
#include "util/ByteBuffer.h"
#include "util/SpreadCount.h"

class FastPacket;

const int FIELD_MSGSIZE_POS = 0;
const int FIELD_OPCODE_POS = 4;
const int FIELD_LUAOPCODE_POS = 6;
const int FIELD_ENCODE_POS = 8;
const int FIELD_COOKIES_POS = 9;
const int FIELD_COOKIES_BYTES = 24;
const int FIELD_PER_COOKIE_BYTE = 4;
const int FIELD_COOKIES_UID_POS = 9;
const int FIELD_COOKIES_AID_POS = 13;
const int FIELD_COOKIES_PACKETID_POS = 17;
const int FIELD_COOKIES_PROXY_TYPE_POS = 21;
const int FIELD_COOKIES_UID_SAVED_POS = 25;
const int FIELD_COOKIES_AID_SAVED_POS = 29;
const int HEADER_SIZE = 33;
const int SMALL_HDR_SIZE = 7;
const int SMALL_HDR_OFFSET = HEADER_SIZE - SMALL_HDR_SIZE;
// Largest small-header size field that is not logged as an error.
const uint32_t SMALL_PKG_MAX_SIZE = 0xFFFFFF;
// Most keys a routing prefix can count (its count is a u16).
const size_t MAX_ROUTING_KEYS = 65535;

enum ENCODE_TYPE { ENCODE_TYPE_JSON = 0, ENCODE_TYPE_BIN = 1, ENCODE_TYPE_PB = 2 };

class Packet : public ByteBuffer {
public:
#pragma pack(push, 1)
    struct SmallHeaderBasic {
        uint32_t _packetSize;
        uint16_t _opcode;
        uint8_t _encodeTypeByte;
    };
#pragma pack(pop)

    // Accessor over the first HEADER_SIZE bytes of the owning packet's storage; holds no data of its own.
    class Header {
    public:
        // Grows a storage of fewer than HEADER_SIZE bytes to HEADER_SIZE zero bytes.
        explicit Header(VEC_BYTE& storage);
        virtual ~Header() {}

        uint32_t getPacketSize() const { return get<uint32_t>(FIELD_MSGSIZE_POS); }
        void setPacketSize(uint32_t v) { set(FIELD_MSGSIZE_POS, v); }
        uint16_t getOpCode() const { return get<uint16_t>(FIELD_OPCODE_POS); }
        void setOpCode(uint16_t v) { set(FIELD_OPCODE_POS, v); }
        uint16_t getLuaOpCode() const { return get<uint16_t>(FIELD_LUAOPCODE_POS); }
        void setLuaOpCode(uint16_t v) { set(FIELD_LUAOPCODE_POS, v); }
        uint8_t getEncodeType() const { return get<uint8_t>(FIELD_ENCODE_POS); }
        uint8_t getEncodeTypeByte() const { return get<uint8_t>(FIELD_ENCODE_POS); }
        void setEncodeType(uint8_t v) { set(FIELD_ENCODE_POS, v); }
        void setEncodeTypeByte(uint8_t v) { set(FIELD_ENCODE_POS, v); }
        uint64_t getUid() const { return get<uint64_t>(FIELD_COOKIES_UID_POS); }
        void setUid(uint64_t v) { set(FIELD_COOKIES_UID_POS, v); }
        uint32_t getCid() const { return get<uint32_t>(FIELD_COOKIES_UID_POS); }
        uint32_t getAid() const { return get<uint32_t>(FIELD_COOKIES_AID_POS); }
        void setAid(uint32_t v) { set(FIELD_COOKIES_AID_POS, v); }
        uint32_t getPacketId() const { return get<uint32_t>(FIELD_COOKIES_PACKETID_POS); }
        void setPacketId(uint32_t v) { set(FIELD_COOKIES_PACKETID_POS, v); }
        uint32_t getCookieProxyType() const { return get<uint32_t>(FIELD_COOKIES_PROXY_TYPE_POS); }
        void setCookieProxyType(uint32_t v) { set(FIELD_COOKIES_PROXY_TYPE_POS, v); }
        double getCookieUidSaved() const { return static_cast<double>(get<uint64_t>(FIELD_COOKIES_UID_SAVED_POS)); }
        void setCookieUidSaved(uint64_t v) { set(FIELD_COOKIES_UID_SAVED_POS, v); }
        uint32_t getCidSaved() const { return get<uint32_t>(FIELD_COOKIES_UID_SAVED_POS); }
        uint32_t getAidSaved() const { return get<uint32_t>(FIELD_COOKIES_AID_SAVED_POS); }

    private:
        template <class T>
        T get(int off) const {
            T v;
            std::memcpy(&v, m_storage.data() + off, sizeof(T));
            return v;
        }
        template <class T>
        void set(int off, T v) {
            std::memcpy(m_storage.data() + off, &v, sizeof(T));
        }

        VEC_BYTE& m_storage;
    };

    explicit Packet(uint32_t packId);
    Packet(uint32_t packId, size_t reserve);
    Packet(uint32_t packId, uint16_t opcode, size_t reserve);
    Packet(uint32_t packId, uint16_t opcode, uint16_t luaOpCode, size_t reserve);
    ~Packet() override;
    // Packets are made and released at the rate of the traffic: their objects are recycled blocks.
    static void* operator new(size_t bytes) {
        return BlockPool::allocate(bytes);
    }
    static void operator delete(void* p, size_t bytes) noexcept {
        BlockPool::release(p, bytes);
    }

    // Reference count: 1 at creation. incRef/incRefN/decRef on a count of 0, or incRefN(n >= 1000000), stop the
    // process (broken invariants). The decRef that reaches 0 deletes the packet.
    void incRef();
    void incRefN(uint32_t num);
    void decRef();
    uint32_t getRefCounts() const { return m_refCount.load(std::memory_order_acquire); }

    // 0 while the storage holds no header: the byte buffer's clear reports the Lua opcode after emptying it.
    uint16_t getLuaOpCode() const override {
        return m_storage.size() < static_cast<size_t>(HEADER_SIZE) ? 0 : m_header.getLuaOpCode();
    }
    void clear(bool bPBC, bool bDumpBin) override;

    uint32_t getPacketSize() const { return m_header.getPacketSize(); }
    // Writes the storage size into the size field.
    void updateMsgSize() { m_header.setPacketSize(static_cast<uint32_t>(m_storage.size())); }
    uint16_t getOpCode() const { return m_header.getOpCode(); }
    void setOpCode(uint16_t v) { m_header.setOpCode(v); }
    void setLuaOpCode(uint16_t v) { m_header.setLuaOpCode(v); }
    uint8_t getEncodeType() const { return m_header.getEncodeType(); }
    uint8_t getEncodeTypeByte() const { return m_header.getEncodeTypeByte(); }
    void setEncodeType(uint8_t v) { m_header.setEncodeType(v); }
    void setEncodeTypeByte(uint8_t v) { m_header.setEncodeTypeByte(v); }
    uint64_t getUid() const { return m_header.getUid(); }
    void setUid(uint64_t v) { m_header.setUid(v); }
    uint32_t getCid() const { return m_header.getCid(); }
    uint32_t getPid() const { return m_header.getCid(); }
    uint32_t getAid() const { return m_header.getAid(); }
    void setAid(uint32_t v) { m_header.setAid(v); }
    uint32_t getPacketId() const { return m_header.getPacketId(); }
    void setPacketId(uint32_t v) { m_header.setPacketId(v); }
    uint32_t getCookieProxyType() const { return m_header.getCookieProxyType(); }
    void setCookieProxyType(uint32_t v) { m_header.setCookieProxyType(v); }
    double getCookieUidSaved() const { return m_header.getCookieUidSaved(); }
    void setCookieUidSaved(uint64_t v) { m_header.setCookieUidSaved(v); }
    uint32_t getCidSaved() const { return m_header.getCidSaved(); }
    uint32_t getAidSaved() const { return m_header.getAidSaved(); }
    // The uid as a double, for scripts.
    double getGcid() const { return static_cast<double>(m_header.getUid()); }
    // The double truncated toward zero; NaN, infinities and values outside 0..2^64 are refused (logged, uid
    // unchanged) and answer false.
    bool setGcid(double gcid);

    uint8_t* contents() { return m_storage.data(); }
    uint8_t* rawContents() { return m_storage.data(); }
    size_t contentSize() const { return m_storage.size(); }
    uint8_t* datas() { return m_storage.data() + HEADER_SIZE; }
    uint8_t* rawDatas() { return m_storage.data() + HEADER_SIZE; }
    size_t dataSize() const { return m_storage.size() - HEADER_SIZE; }
    void resetRpos() { m_rpos = HEADER_SIZE; }

    // Replaces the whole storage by `n` bytes (header included, n >= HEADER_SIZE) and sets the write position
    // to the end; the framer's copy of a received packet, without zero-filling what it overwrites.
    void assignContents(const uint8_t* bytes, size_t n);
    // Replaces the body by `n` bytes behind the header and sets the write position to the end.
    void assignBody(const uint8_t* bytes, size_t n);
    // A new packet (count 1, raw mode, not converted) with a copy of the whole storage; the caller owns it.
    Packet* clonePacket() const;
    // Appends the routing prefix at the write position and answers the new write position. More than
    // MAX_ROUTING_KEYS keys, a null key array with a count, or a body at its size cap is refused: the write
    // position stays and -1 is answered.
    int makeToClientPackageHead(int8_t toAll, const uint64_t* keys, size_t count);
    // Writes the small header at SMALL_HDR_OFFSET once (later calls change nothing) and answers that offset.
    int convertToSmallPacket();
    bool isConvertedToSmall() const { return convertToSmalled; }
    // Appends the fast packet's whole storage as raw bytes.
    bool writeFastPacketRaw(const FastPacket* fastPacket);
    // Appends other's body as writeInt(n) + n bytes; false (write position unchanged) when that body is empty
    // or this body is at its size cap.
    bool appendPacketData(const Packet* other);
    // Reads what appendPacketData wrote into target's body (target's write position and size field are the
    // caller's). A body that ends at the read position means no data and answers 0 without a report; a length
    // outside 0..unread bytes is reported, the read position restored, and -1 answered. Answers n otherwise.
    int readPacketData(Packet* target);

    // Class-wide statistics: packets created and destroyed since start (counted per thread, read with load()),
    // and the largest live count reported.
    static SpreadCount<uint64_t> ms_new_count;
    static SpreadCount<uint64_t> ms_del_count;
    static uint64_t getMaxUndeletedReported() { return ms_maxUndeletedReported.load(std::memory_order_relaxed); }

    // The header accessor, for the fields that only the header offers (setPacketSize).
    Header m_header;

private:
    void initPacket(uint32_t packId);

    // Atomic: tested and changed in one step, so a release can never race past a zero count.
    std::atomic<uint32_t> m_refCount;
    bool convertToSmalled;

    static std::atomic<uint64_t> ms_maxUndeletedReported;
};

// Whether per-packet trace lines are written for `packet`: false for null; true when the main log
// admits DEBUG; otherwise true unless its Lua opcode is on one of the lists that disable tracing
// (g_GlobalVars, loaded by util/GlobalVarsLoad.h). Any thread.
bool ShouldTracePkg(Packet* packet);

// The send trace of a packet a script sends: when bDumpLuaSndPkg is set and ShouldTracePkg(packet) holds,
// "aid:%u pid:%u luaCode:%u(%s) opCode:%u(%s) encode:%u size:%u pkgid:%u [%s] [%s] [LUA_SND_PKG]." with
// the two tags goes to the network log (bEnableLogNet) and through PrintAndLogApp (bPrintPkgInfo), and the
// packet is dumped (bDumpPkgBinIfNeeded). Any thread; a null packet does nothing.
void LogLuaSndPkg(const char* tag1, const char* tag2, Packet* packet);
#define LOG_LUA_SND_PKG(tag1, tag2, packet) LogLuaSndPkg((tag1), (tag2), (packet))
