// Reference-counted packet over a ByteBuffer whose storage begins with the packet header; see net/Packet.h.
#include "net/Packet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "analyst/CounterStat.h"
#include "analyst/TickAnalyst.h"
#include "net/FastPacket.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"
#include "util/Util.h"

// Running totals of packets created and destroyed, each bumped once per packet.
SpreadCount<uint64_t> Packet::ms_new_count;
SpreadCount<uint64_t> Packet::ms_del_count;
// The highest live count reported so far; initPacket logs again only when the live count passes it
// by more than LIVE_REPORT_STEP.
std::atomic<uint64_t> Packet::ms_maxUndeletedReported{0};

namespace {
// A new maximum of live packets is reported only when it passes the last report by more than this.
const uint64_t LIVE_REPORT_STEP = 10;

// Reference tracing needs both the global switch and INFO logging allowed, and every trace line in
// this file is gated on it.
bool tracePacketRef() { return g_GlobalVars.bTracePacketRef && log_service::instance()->permit(INFO); }
}  // namespace

// ---- header ------------------------------------------------------------------------------------------------

Packet::Header::Header(VEC_BYTE& storage) : m_storage(storage) {
    // Makes the header bytes exist, zero-filled, before any header field is set into a storage
    // that starts shorter.
    if (m_storage.size() < static_cast<size_t>(HEADER_SIZE)) m_storage.resize(HEADER_SIZE, 0);
}

// ---- construction ------------------------------------------------------------------------------------------

Packet::Packet(uint32_t packId) : ByteBuffer(), m_header(m_storage), m_refCount(1) {
    if (tracePacketRef()) SL_INFO("Create Packet 1:" << static_cast<void*>(this));
    initPacket(packId);
}

// The reserve counts body bytes only, so HEADER_SIZE is added to keep the header from eating into
// it.
Packet::Packet(uint32_t packId, size_t reserve) : ByteBuffer(reserve + HEADER_SIZE), m_header(m_storage), m_refCount(1) {
    if (tracePacketRef()) SL_INFO("Create Packet 2:" << static_cast<void*>(this));
    initPacket(packId);
}

Packet::Packet(uint32_t packId, uint16_t opcode, size_t reserve)
    : ByteBuffer(reserve + HEADER_SIZE), m_header(m_storage), m_refCount(1) {
    if (tracePacketRef()) SL_INFO("Create Packet 3:" << static_cast<void*>(this) << ", opcode:" << opcode);
    // Header fields are set before initPacket, whose trace line reads them back.
    m_header.setOpCode(opcode);
    initPacket(packId);
}

Packet::Packet(uint32_t packId, uint16_t opcode, uint16_t luaOpCode, size_t reserve)
    : ByteBuffer(reserve + HEADER_SIZE), m_header(m_storage), m_refCount(1) {
    if (tracePacketRef()) {
        SL_INFO("Create Packet 4:" << static_cast<void*>(this) << ", opcode:" << opcode << ", luaOpCode:" << luaOpCode);
    }
    m_header.setOpCode(opcode);
    m_header.setLuaOpCode(luaOpCode);
    initPacket(packId);
}

// Every constructor ends here: reads and writes start just past the header, so body access never
// touches it.
void Packet::initPacket(uint32_t packId) {
    convertToSmalled = false;
    m_rpos = m_wpos = HEADER_SIZE;
    m_header.setPacketId(packId);

    ms_new_count.add(1);
    // The live count of the packet counter: the one count every thread shares, since its maximum is kept.
    const int64_t current = GetPacketStat()->Incre();
    const uint64_t live = current > 0 ? static_cast<uint64_t>(current) : 0;
    uint64_t reported = ms_maxUndeletedReported.load(std::memory_order_relaxed);
    // A statistic: a lost race between two creators only skips or repeats one report.
    if (live > reported + LIVE_REPORT_STEP) {
        ms_maxUndeletedReported.store(live, std::memory_order_relaxed);
        if (tracePacketRef()) {
            SL_INFO("max undelete packet num=" << live << ", opcode=" << getOpCode() << ", luaOpcode=" << getLuaOpCode()
                                               << ", packid=" << packId);
        }
    }
}

Packet::~Packet() {
    GetPacketStat()->Decre();
    if (tracePacketRef()) {
        SL_INFO("Delete Packet:" << static_cast<void*>(this) << ", opcode:" << getOpCode()
                                 << ", luaOpcode=" << getLuaOpCode());
    }
    ms_del_count.add(1);
    m_refCount.store(0, std::memory_order_relaxed);
}

// ---- reference count ---------------------------------------------------------------------------------------

void Packet::incRef() { incRefN(1); }

// Adds num references at once; zero does nothing, and a million or more fails the assertion.
void Packet::incRefN(uint32_t num) {
    if (num == 0) return;
    MY_ASSERT(num<1000000);
    // Added and tested in one step: a count that was 0 belongs to a packet being deleted, which stops the process.
    if (m_refCount.fetch_add(num, std::memory_order_relaxed) == 0) {
        ReportMyAssert("m_refCount", __FILE__, __LINE__, __FUNCTION__);
    }
}

void Packet::decRef() {
    // Released and tested in one step, so exactly one caller sees the count reach 0 and deletes.
    uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel);
    // fetch_sub returns the count before the decrement: 0 means it was already spent and is
    // reported, and 1 means this call dropped the last reference and goes on to delete.
    if (count == 0) ReportMyAssert("m_refCount", __FILE__, __LINE__, __FUNCTION__);
    if (count != 1) return;
    if (tracePacketRef()) {
        SL_INFO("Packet decRef(" << static_cast<void*>(this) << "), luaOpcode=" << getLuaOpCode()
                                 << ", packid=" << getPacketId() << ", head size=" << getPacketSize()
                                 << ", real size=" << m_storage.size() << ", refCount is 0, delete it");
    }
    // The analyst object stays in scope across the delete below.
    CTickAnalyst analyst(ANALYST_PACKET_DEL);
    delete this;
}

// ---- header helpers ----------------------------------------------------------------------------------------

bool Packet::setGcid(double gcid) {
    // 2^64 as a double; the conversion is defined only strictly below it.
    const double kTwoPow64 = 18446744073709551616.0;
    // Negative, NaN and too-large values fail here and leave the uid unchanged; a fraction is
    // truncated, so 3.9 stores 3.
    IF_NOT(gcid>=0 && gcid<kTwoPow64) return false;
    m_header.setUid(static_cast<uint64_t>(gcid));
    return true;
}

// After the base clear, the storage is put back to exactly HEADER_SIZE bytes (any new ones zero)
// and both positions sit at the body start.
void Packet::clear(bool bPBC, bool bDumpBin) {
    if (bDumpBin) PrintAndLogMsg("%p Packet::clear .\n", static_cast<void*>(this));
    ByteBuffer::clear(bPBC, bDumpBin);
    m_storage.resize(HEADER_SIZE, 0);
    m_rpos = m_wpos = HEADER_SIZE;
}

// Replaces header and body with n raw bytes, so bytes must begin with a header; only the write
// position moves.
void Packet::assignContents(const uint8_t* bytes, size_t n) {
    m_storage.assign(bytes, bytes + n);
    m_wpos = static_cast<int>(n);
}

// Keeps the current header and replaces the body; the write position ends at the new total size.
void Packet::assignBody(const uint8_t* bytes, size_t n) {
    m_storage.resize(HEADER_SIZE);
    m_storage.insert(m_storage.end(), bytes, bytes + n);
    m_wpos = static_cast<int>(m_storage.size());
}

// The new packet has reference count 1, owned by the caller; it copies header and body and
// restarts reading at the body.
Packet* Packet::clonePacket() const {
    Packet* copy = new Packet(getPacketId(), m_storage.size() - HEADER_SIZE);
    copy->m_storage = m_storage;
    copy->m_wpos = static_cast<int>(m_storage.size());
    copy->m_rpos = HEADER_SIZE;
    return copy;
}

// ---- client forms ------------------------------------------------------------------------------------------

int Packet::makeToClientPackageHead(int8_t toAll, const uint64_t* keys, size_t count) {
    // Appends a routing prefix at the write position: only the toAll byte when toAll is nonzero,
    // else toAll, a u16 key count and the keys. Returns the new write position or -1.
    if (toAll == 0) {
        // The count travels as a u16: more keys cannot be described, so nothing is written.
        IF_NOT(count <= MAX_ROUTING_KEYS && (count == 0 || keys)) return -1;
    }
    const int wposOld = m_wpos;
    // Refused whole before any byte is written: a write over bytes already there (a write position moved back)
    // could not be taken back, and a half-written prefix must not be sent.
    const size_t len = toAll != 0 ? sizeof(int8_t) : sizeof(int8_t) + sizeof(uint16_t) + count * sizeof(uint64_t);
    // For example, toAll 0 with 3 keys needs 1 + 2 + 24 = 27 bytes; the end of that write, or the
    // current storage if larger, must stay below MAX_APPEND_STORAGE.
    const bool fits = m_wpos >= 0 && std::max(static_cast<size_t>(m_wpos) + len, m_storage.size()) < MAX_APPEND_STORAGE;
    IF_NOT(fits) return -1;
    nopbc_Write(toAll);
    if (toAll == 0) {
        nopbc_Write(static_cast<uint16_t>(count));
        // A single key goes through nopbc_Write, while several are appended as one block of count
        // * 8 bytes.
        if (count == 1) nopbc_Write(keys[0]);
        else if (count > 1) Append(keys, count * sizeof(uint64_t));
    }
    if (g_GlobalVars.PROFILE_TRACE_FORWARD_TO_CLIENT) {
        if (toAll == 0 && count == 1) {
            PrintAndLogApp("%p makeToClientPackageHead pid0=%lu.", static_cast<void*>(this), (unsigned long)keys[0]);
        } else if (toAll == 0) {
            for (size_t i = 0; i < count; ++i) {
                PrintAndLogApp("%p makeToClientPackageHead pid%u=%lu.", static_cast<void*>(this),
                               static_cast<unsigned>(i), (unsigned long)keys[i]);
            }
        }
        PrintAndLogApp(
            "%p makeToClientPackageHead to_all:%d opcode:%d(%s) luaopcode:%d(%s) m_wposOld:%d m_wpos:%d to_all:%d "
            "pid_count:%d pid1=%lu.",
            static_cast<void*>(this), toAll, getOpCode(), GetOpCodeName(getOpCode()), getLuaOpCode(),
            getPkgName(getLuaOpCode()), wposOld, m_wpos, toAll, static_cast<int>(count),
            (unsigned long)(count > 0 && keys ? keys[0] : 0));
    }
    return m_wpos;
}

// Overwrites the bytes at SMALL_HDR_OFFSET with the compact client header and returns that offset
// as the start of what is sent. A repeat call changes nothing and returns the same offset.
int Packet::convertToSmallPacket() {
    if (convertToSmalled) return SMALL_HDR_OFFSET;
    convertToSmalled = true;
    uint16_t code = getLuaOpCode();
    // The Lua opcode wins, and the plain opcode is used only when the Lua one is 0.
    if (code == 0) code = getOpCode();
    uint32_t packetId = getPacketId();
    uint8_t encode = getEncodeTypeByte();
    if (g_GlobalVars.PROFILE_DUMP_BIN_PACKET_BEFORE_AFTER_CONVERT_TO_SMALL) {
        dumpPkgAsString(0, 0, true, "before convertToSmallPacket ");
    }
    // The size runs from the small header's offset to the end of storage.
    int64_t iPkgSZ = static_cast<int64_t>(m_storage.size()) - SMALL_HDR_OFFSET;
    // An out-of-range size is only logged; the header is still written with the size cast to u32.
    if ((iPkgSZ < 1 || iPkgSZ > SMALL_PKG_MAX_SIZE) && log_service::instance()->permit(ERRO)) {
        SL_ERRO("convertToSmallPacket error,opcode:" << code << " iPkgSZ:" << iPkgSZ);
    }
    if (g_GlobalVars.PROFILE_DEBUG_CLIENT_PKG) {
        PrintAndLogApp(
            "convertToSmallPacket opcode:%d(%s) bClientPkgHasPkgId:%d writeOffset:%d m_bPBC:%d packet_id:%d "
            "_encodeTypeByte:%d iPkgSZ:%d.",
            code, getPkgName(code), 0, SMALL_HDR_OFFSET, m_bPBC, static_cast<int>(packetId), encode,
            static_cast<int>(iPkgSZ));
    }
    SmallHeaderBasic small;
    small._packetSize = static_cast<uint32_t>(iPkgSZ);
    small._opcode = code;
    small._encodeTypeByte = encode;
    std::memcpy(m_storage.data() + SMALL_HDR_OFFSET, &small, SMALL_HDR_SIZE);
    if (g_GlobalVars.PROFILE_DUMP_BIN_PACKET_BEFORE_AFTER_CONVERT_TO_SMALL) {
        dumpPkgAsString(0, 0, true, "after convertToSmallPacket ");
    }
    return SMALL_HDR_OFFSET;
}

// Appends the fast packet's raw bytes with no length prefix; a null source fails, and an empty one
// succeeds without writing.
bool Packet::writeFastPacketRaw(const FastPacket* fastPacket) {
    if (!fastPacket) return false;
    size_t n = fastPacket->size();
    if (m_bEnableTraceBin) {
        PrintAndLogMsg("%p writeFastPacketRaw %p sz:%d luaOpCode:%u(%s).\n", static_cast<void*>(this),
                       static_cast<const void*>(fastPacket), static_cast<int>(n), fastPacket->getLuaOpCode(),
                       getPkgName(fastPacket->getLuaOpCode()));
    }
    if (n == 0) return true;
    return Append(fastPacket->rawBuffer(), n);
}

// ---- embedded packet data ----------------------------------------------------------------------------------

bool Packet::appendPacketData(const Packet* other) {
    // Writes the other packet's body as an i32 length followed by its bytes; a null or empty
    // source writes nothing and returns false.
    if (!other || other->dataSize() == 0) return false;
    // A copy keeps the source valid when a packet embeds its own body (the append may move the storage).
    std::vector<uint8_t> body(other->m_storage.begin() + HEADER_SIZE, other->m_storage.end());
    int wposOld = m_wpos;
    if (writeInt(static_cast<int32_t>(body.size())) && Append(body.data(), body.size())) return true;
    // On a failed write the position rolls back, so the length is not left without its body.
    m_wpos = wposOld;
    return false;
}

// Reads one body written by appendPacketData into target's body area. It returns -1 on failure, 0
// when nothing is left or the length is 0, and otherwise the byte count.
int Packet::readPacketData(Packet* target) {
    IF_NOT(target) return -1;
    // Nothing left means no embedded data: a normal case for the callers, not a read failure.
    if (m_rpos >= 0 && static_cast<size_t>(m_rpos) == m_storage.size()) return 0;
    int rposOld = m_rpos;
    int32_t n = readInt();
    if (m_rpos == rposOld) return -1;  // the length itself failed and was reported
    size_t unread = m_storage.size() - static_cast<size_t>(m_rpos);
    // A length past the unread bytes restores the read position to before the length, so a failed
    // read consumes nothing.
    if (n < 0 || static_cast<size_t>(n) > unread) {
        m_rpos = rposOld;
        reportFailure("readPacketData", "n<0||n>unread", false);
        return -1;
    }
    if (n == 0) return 0;
    // The target only grows and its positions do not move, so a larger target keeps its older
    // trailing bytes.
    if (target->m_storage.size() < static_cast<size_t>(HEADER_SIZE) + n) target->m_storage.resize(HEADER_SIZE + n, 0);
    // memmove: the target may be this packet.
    std::memmove(target->m_storage.data() + HEADER_SIZE, m_storage.data() + m_rpos, static_cast<size_t>(n));
    m_rpos += n;
    return n;
}

// DEBUG logging traces every packet; otherwise the Lua opcode must be in none of the three disable
// lists.
bool ShouldTracePkg(Packet* packet) {
    if (packet == nullptr) return false;
    if (log_service::instance()->permit(DEBUG)) return true;
    const int luaOpcode = packet->getLuaOpCode();
    return !g_GlobalVars.IsDisableTracePkg(luaOpcode) && !g_GlobalVars.IsX2CNoLogPkg(luaOpcode) &&
           !g_GlobalVars.isDisableLogReadWritePkg(luaOpcode);
}

// Builds one line per sent Lua packet, then writes it to the net log, the app log and a binary
// dump as each switch allows.
void LogLuaSndPkg(const char* tag1, const char* tag2, Packet* packet) {
    if (packet == nullptr || !g_GlobalVars.bDumpLuaSndPkg || !ShouldTracePkg(packet)) return;
    // snprintf truncates the line to 1023 characters, and a null tag prints as empty.
    char line[1024];
    snprintf(line, sizeof(line),
             "aid:%u pid:%u luaCode:%u(%s) opCode:%u(%s) encode:%u size:%u pkgid:%u [%s] [%s] [LUA_SND_PKG].",
             packet->getAid(), packet->getCid(), packet->getLuaOpCode(), getPkgName(packet->getLuaOpCode()),
             packet->getOpCode(), GetOpCodeName(packet->getOpCode()), packet->getEncodeType(),
             static_cast<unsigned>(packet->size()), packet->getPacketId(), tag1 ? tag1 : "", tag2 ? tag2 : "");
    if (g_GlobalVars.bEnableLogNet) SL_NET(line);
    if (g_GlobalVars.bPrintPkgInfo) PrintAndLogApp("%s", line);
    if (g_GlobalVars.bDumpPkgBinIfNeeded) packet->dumpPkgAsString(2, 16, true, "");
}
