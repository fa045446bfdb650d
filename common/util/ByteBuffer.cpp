// Packet body storage with raw and PBC (varint) field encodings; contract in util/ByteBuffer.h.
#include "util/ByteBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "lauxlib.h"
#include "lua.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LuaOpCodeNames.h"
#include "util/PBBase.h"

using namespace PBBase;

namespace {
// Initial size of the block that PBC encoders write into at offset 0 before appendEncoded copies
// the result into the body.
const int ENCODE_SCRATCH_SIZE = 16;
// Written in place of a null string, so the receiver sees a readable marker instead of an empty
// field.
const char* const NIL_STRING_TEXT = "error nil string";
const char* const REASON_CODEC = "iOffset<=0";
}  // namespace

// Only capacity is reserved; the stored size stays 0 until something is written.
ByteBuffer::ByteBuffer() {
    m_storage.reserve(DEFAULT_SIZE);
    init();
}

ByteBuffer::ByteBuffer(size_t size) {
    m_storage.reserve(size + 4);
    init();
}

ByteBuffer::~ByteBuffer() {}

void ByteBuffer::init() {
    m_bEnableTraceBin = false;
    m_rpos = 0;
    m_wpos = 0;
    m_iLastX_Read = m_iLastY_Read = m_iLastX_Write = m_iLastY_Write = 0;
    m_bPBC = false;
    // m_bbr holds a pointer to this object's own m_storage, so the codec functions see exactly the
    // bytes that Append places there.
    m_bbr.InitVecByte(&m_storage, false);
    m_bbr.SetWritable(true);
    // The scratch block is made by the first PBC write (encodeScratch): raw packets never need it.
    m_bbEncode.SetWritable(true);
    m_pL = nullptr;
}

// Changes the encoding mode without touching the storage or the positions, so fields after the
// switch are read or written in the new encoding.
void ByteBuffer::setOpt(bool bPBC, bool bDumpBin) {
    m_bPBC = bPBC;
    m_bEnableTraceBin = bDumpBin;
    if (bDumpBin) {
        PrintAndLogMsg("%p setOpt bPBC:%d luaOpCode:%u(%s).\n", static_cast<void*>(this), bPBC, getLuaOpCode(),
                       getPkgName(getLuaOpCode()));
    }
}

void ByteBuffer::clear(bool bPBC, bool bDumpBin) {
    m_bPBC = bPBC;
    m_bEnableTraceBin = bDumpBin;
    // std::vector::clear keeps the capacity, so a reused buffer does not allocate again for a body
    // of similar size.
    m_storage.clear();
    m_rpos = m_wpos = 0;
    // Resetting the path state makes the next path point start from 0,0 on both the read and the
    // write side.
    m_iLastX_Read = m_iLastY_Read = m_iLastX_Write = m_iLastY_Write = 0;
    m_bbr.InitVecByte(&m_storage, false);
    m_bbr.SetWritable(true);
    m_bbEncode.SetWritable(true);
    if (bDumpBin) {
        PrintAndLogMsg("%p ByteBuffer::clear bPBC:%d luaOpCode:%u(%s).\n", static_cast<void*>(this), bPBC,
                       getLuaOpCode(), getPkgName(getLuaOpCode()));
    }
}

CBinBufAlloc& ByteBuffer::encodeScratch() {
    // A size of 0 means the scratch block has not been created yet, so the first PBC write
    // allocates it.
    if (m_bbEncode.GetBufSize() == 0) {
        m_bbEncode.InitAlloc(ENCODE_SCRATCH_SIZE);
        m_bbEncode.SetWritable(true);
    }
    return m_bbEncode;
}

void ByteBuffer::resize(size_t n) {
    // resize only grows the storage, filling the new bytes with zeros, and leaves both positions
    // unchanged.
    if (n > m_storage.size()) m_storage.resize(n, 0);
}

bool ByteBuffer::Append(const void* bytes, size_t n) {
    // A zero-length append counts as a failure for the caller.
    if (n == 0) return false;
    IF_NOT(bytes && m_wpos >= 0) return false;
    // For example, with 10 stored bytes, m_wpos 4 and n 8, end is 12. Six bytes are overwritten in
    // place, two are appended, and m_wpos becomes 12.
    size_t end = static_cast<size_t>(m_wpos) + n;
    size_t newSize = end > m_storage.size() ? end : m_storage.size();
    // Refused before copying: a script or a peer must not be able to stop the process through a body's size.
    if (newSize >= MAX_APPEND_STORAGE) {
        ReportIfNot("GetSize() < 10*1000*1000", __FILE__, __LINE__, __FUNCTION__);
        return false;
    }
    // Bytes that exist are overwritten in place and the rest appended: nothing is zero-filled only to be
    // overwritten. A write position past the end leaves zeros in the gap.
    const uint8_t* src = static_cast<const uint8_t*>(bytes);
    const size_t wpos = static_cast<size_t>(m_wpos);
    // With m_wpos 20 and 10 stored bytes, bytes 10 to 19 become zeros before the copy.
    if (wpos > m_storage.size()) m_storage.resize(wpos, 0);
    const size_t inPlace = std::min(n, m_storage.size() - wpos);
    if (inPlace > 0) std::memcpy(&m_storage[wpos], src, inPlace);
    if (n > inPlace) m_storage.insert(m_storage.end(), src + inPlace, src + n);
    m_wpos = static_cast<int>(end);
    return true;
}

const uint8_t* ByteBuffer::Read(size_t n) {
    // The bounds on m_rpos are checked before the subtraction, so size minus m_rpos cannot wrap.
    // On failure the position does not move.
    if (m_rpos < 0 || static_cast<size_t>(m_rpos) > m_storage.size() || m_storage.size() - m_rpos < n) return nullptr;
    // The pointer goes into m_storage and is valid only until the storage next changes size.
    const uint8_t* p = m_storage.data() + m_rpos;
    m_rpos += static_cast<int>(n);
    return p;
}

bool ByteBuffer::read(void* dest, size_t n) {
    const uint8_t* p = Read(n);
    if (!p) {
        // A short read is a failure: callers get defined bytes but the position does not run past the data.
        std::memset(dest, 0, n);
        return false;
    }
    if (n) std::memcpy(dest, p, n);
    return true;
}

// Unlike rawRead, this reports nothing and leaves v untouched when too few bytes remain.
bool ByteBuffer::nopbc_Read(uint8_t& v) {
    const uint8_t* p = Read(sizeof(v));
    if (!p) return false;
    v = *p;
    return true;
}

bool ByteBuffer::nopbc_Read(uint16_t& v) {
    const uint8_t* p = Read(sizeof(v));
    if (!p) return false;
    // memcpy copies the bytes in host order and does not need the data to be aligned.
    std::memcpy(&v, p, sizeof(v));
    return true;
}

// ---- failure report and trace ---------------------------------------------------------------------------

namespace {
LogLimiter& readFailureLog() {
    // The limiter is never deleted, so reports made during static destruction can still use it.
    static LogLimiter& s_limiter = *new LogLimiter("body read failure");
    return s_limiter;
}
}  // namespace

void ByteBuffer::reportFailure(const char* name, const char* reason, bool codecFailure) {
    uint16_t luaOpcode = getLuaOpCode();
    const char* pkgName = getPkgName(luaOpcode);
    // Bodies come from clients and peers: a stream of malformed ones writes a bounded number of reports.
    const bool report = readFailureLog().allow() || g_bAssertIF_NOT;
    if (report) {
        if (codecFailure) ReportIfNot("iOffset>0", __FILE__, __LINE__, name);
        PrintAndLogMsg("%p %s CurrentPos:%-2d failed!!!!%s.luaopCode:%u(%s).\n", static_cast<void*>(this),
                       name, m_rpos, reason, luaOpcode, pkgName);
        std::string tag = std::string(name) + "[" + reason + "]";
        // Dumps the whole body to the log at 32 bytes per line, tagged with the field name and the
        // reason.
        dumpPkgAsString(0, 32, true, tag.c_str());
    }
    if (m_pL) {
        // Unwinds to the script engine's protected call; nothing below runs.
        luaL_error(m_pL, "%s error,luaopCode:%d(%s).", name, static_cast<int>(luaOpcode), pkgName);
    }
    // This line is reached only when no script state is attached, because luaL_error does not
    // return.
    if (report) ReportIfNot("false", __FILE__, __LINE__, name);
}

void ByteBuffer::traceLine(const char* name, int pos, const char* fmt, ...) {
    char value[512];
    va_list ap;
    va_start(ap, fmt);
    // Text longer than the 511 characters the buffer can hold is truncated rather than
    // overflowing.
    vsnprintf(value, sizeof(value), fmt, ap);
    va_end(ap);
    PrintAndLogMsg("%p %s CurrentPos:%-2d %s\n", static_cast<void*>(this), name, pos, value);
}

// ---- integer fields ----------------------------------------------------------------------------------------

template <class T>
bool ByteBuffer::rawWrite(T v, const char* name) {
    // Raw fields are host-order copies of T. Any Append failure is reported with the size reason.
    if (Append(&v, sizeof(T))) return true;
    reportFailure(name, "GetSize() >= 10*1000*1000", false);
    return false;
}

template <class T>
T ByteBuffer::rawRead(const char* name) {
    // A short body yields a zero-initialised T after the report, and the read position stays where
    // it was.
    const uint8_t* p = Read(sizeof(T));
    if (!p) {
        reportFailure(name, "", false);
        return T();
    }
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

bool ByteBuffer::appendEncoded(int n, const char* name) {
    // n is the byte count the encoder produced in the scratch block; zero or less means encoding
    // failed.
    if (n <= 0 || !Append(m_bbEncode.GetBinBuffer(), static_cast<size_t>(n))) {
        reportFailure(name, REASON_CODEC, true);
        return false;
    }
    return true;
}

bool ByteBuffer::consumeDecoded(int n, const char* name) {
    if (n <= 0) {
        reportFailure(name, REASON_CODEC, true);
        return false;
    }
    // The decoders read m_bbr at m_rpos without moving it. This call advances the position by the
    // bytes consumed, and only on success.
    m_rpos += n;
    return true;
}

bool ByteBuffer::pbcWriteUInt64_Internal(uint64_t v) {
    return appendEncoded(pbc_encode64(v, encodeScratch(), 0), "pbcWriteUInt64_Internal");
}

bool ByteBuffer::pbcReadUInt64_Internal(uint64_t& v) {
    int64_t out = 0;
    bool ok = consumeDecoded(pbc_decode_int64(m_bbr, m_rpos, out, false), "pbcReadUInt64_Internal");
    v = static_cast<uint64_t>(out);
    return ok;
}

template <class T>
void ByteBuffer::traceValue(const char* name, int pos, T v) {
    if (!m_bEnableTraceBin) return;
    // The format is chosen by type: floats print with five decimals, signed types as long long and
    // unsigned types as unsigned long long.
    if (std::is_floating_point<T>::value) traceLine(name, pos, "%.5f", static_cast<double>(v));
    else if (std::is_signed<T>::value) traceLine(name, pos, "%lld", static_cast<long long>(v));
    else traceLine(name, pos, "%llu", static_cast<unsigned long long>(v));
}

// Signed 16- and 32-bit values travel sign-extended to 64 bits (a negative one takes 10 bytes) and are read back
// from the low bits.
template <class T>
bool ByteBuffer::writeIntField(T v, const char* name) {
    traceValue(name, m_wpos, v);
    if (!m_bPBC) return rawWrite<T>(v, name);
    // For example, writeShort(-1) sends the 64-bit value with all bits set, and readShort keeps
    // the low 16 bits, giving -1 again.
    uint64_t wide = std::is_signed<T>::value ? static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
    return pbcWriteUInt64_Internal(wide);
}

template <class T>
T ByteBuffer::readIntField(const char* name) {
    // v starts at 0, so a failed PBC read returns 0. The trace records the position after the
    // read.
    T v = 0;
    uint64_t u = 0;
    if (!m_bPBC) v = rawRead<T>(name);
    else if (pbcReadUInt64_Internal(u)) v = static_cast<T>(u);
    traceValue(name, m_rpos, v);
    return v;
}

bool ByteBuffer::writeByte(uint8_t v) {
    traceValue("writeByte", m_wpos, v);
    // Bytes are always written raw, even in PBC mode, so both sides must use writeByte and
    // readByte as a pair.
    return rawWrite<uint8_t>(v, "writeByte");
}

uint8_t ByteBuffer::readByte() {
    uint8_t v = rawRead<uint8_t>("readByte");
    traceValue("readByte", m_rpos, v);
    return v;
}

bool ByteBuffer::writeShort(int16_t v) { return writeIntField(v, "writeShort"); }
int16_t ByteBuffer::readShort() { return readIntField<int16_t>("readShort"); }
bool ByteBuffer::writeUShort(uint16_t v) { return writeIntField(v, "writeUShort"); }
uint16_t ByteBuffer::readUShort() { return readIntField<uint16_t>("readUShort"); }
bool ByteBuffer::writeInt(int32_t v) { return writeIntField(v, "writeInt"); }
int32_t ByteBuffer::readInt() { return readIntField<int32_t>("readInt"); }
bool ByteBuffer::writeUInt(uint32_t v) { return writeIntField(v, "writeUInt"); }
uint32_t ByteBuffer::readUInt() { return readIntField<uint32_t>("readUInt"); }
bool ByteBuffer::writeInt64(int64_t v) { return writeIntField(v, "writeInt64"); }
int64_t ByteBuffer::readInt64() { return readIntField<int64_t>("readInt64"); }
bool ByteBuffer::writeUInt64(uint64_t v) { return writeIntField(v, "writeUInt64"); }
uint64_t ByteBuffer::readUInt64() { return readIntField<uint64_t>("readUInt64"); }

bool ByteBuffer::pbcWriteUInt64(uint64_t v) {
    traceValue("pbcWriteUInt64", m_wpos, v);
    // Always varint-encoded whatever m_bPBC is, so it pairs only with pbcReadUInt64.
    return pbcWriteUInt64_Internal(v);
}

uint64_t ByteBuffer::pbcReadUInt64() {
    uint64_t v = 0;
    pbcReadUInt64_Internal(v);
    traceValue("pbcReadUInt64", m_rpos, v);
    return v;
}

bool ByteBuffer::pbcWriteInt64WithSignBit(int64_t v) {
    traceValue("pbcWriteInt64WithSignBit", m_wpos, v);
    return appendEncoded(pbc_encode64_ex(encodeScratch(), v, 0, true), "pbcWriteInt64WithSignBit");
}

int64_t ByteBuffer::pbcReadInt64WithSignBit() {
    if (m_bEnableTraceBin) traceLine("pbcReadInt64WithSignBit", m_rpos, "%s", "begin");
    int64_t v = 0;
    // On a decode failure 0 is returned and no value trace is written.
    if (!consumeDecoded(pbc_decode_i64_with_sign_bit(m_bbr, m_rpos, v), "pbcReadInt64WithSignBit")) return 0;
    traceValue("pbcReadInt64WithSignBit", m_rpos, v);
    return v;
}

// ---- float fields ------------------------------------------------------------------------------------------

bool ByteBuffer::writeFloat(float v) {
    traceValue("writeFloat", m_wpos, v);
    // Raw mode writes the float's four host-order bytes; PBC mode writes whatever pbc_encode_float
    // produced.
    if (m_bPBC) return appendEncoded(pbc_encode_float(v, encodeScratch(), 0), "writeFloat");
    return rawWrite<float>(v, "writeFloat");
}

float ByteBuffer::readFloat() {
    float v = 0;
    if (!m_bPBC) v = rawRead<float>("readFloat");
    else if (!consumeDecoded(pbc_decode_float(m_bbr, m_rpos, v), "readFloat")) v = 0;
    traceValue("readFloat", m_rpos, v);
    return v;
}

bool ByteBuffer::writeScaledFloat(float v, int k, const char* name) {
    traceValue(name, m_wpos, v);
    if (!m_bPBC) return rawWrite<float>(v, name);
    // For example, v 12.34 and k 100 scale to 1234, and the read gives 1234 / 100 = 12.34. With v
    // 700, the scaled value 70000 keeps its low 16 bits, 4464, and reads back as 44.64.
    float scaled = v * static_cast<float>(k);
    // Checked before converting: a negative value would travel as a wrapped integer, NaN and huge values have
    // no integer form at all.
    if (!(scaled >= 0 && scaled < 2147483648.0f)) {
        reportFailure(name, REASON_CODEC, true);
        return false;
    }
    // Only the low 16 bits travel: values of 65536 / k and above come back modulo 65536.
    uint16_t fixed = static_cast<uint16_t>(static_cast<int32_t>(scaled));
    return pbcWriteUInt64_Internal(fixed);
}

float ByteBuffer::readScaledFloat(int k, const char* name) {
    float v = 0;
    uint64_t u = 0;
    if (!m_bPBC) v = rawRead<float>(name);
    else if (pbcReadUInt64_Internal(u)) v = static_cast<float>(u) / static_cast<float>(k);
    traceValue(name, m_rpos, v);
    return v;
}

bool ByteBuffer::writeCoord(float v) {
    traceValue("writeCoord", m_wpos, v);
    if (!m_bPBC) return rawWrite<float>(v, "writeCoord");
    return appendEncoded(pbc_encode_coord(v, encodeScratch(), 0), "writeCoord");
}

float ByteBuffer::readCoord() {
    float v = 0;
    if (!m_bPBC) v = rawRead<float>("readCoord");
    else if (!consumeDecoded(pbc_decode_coord(m_bbr, m_rpos, v), "readCoord")) v = 0;
    traceValue("readCoord", m_rpos, v);
    return v;
}

bool ByteBuffer::writePath(float v, int k) {
    if (m_bEnableTraceBin) {
        traceLine("writePath", m_wpos, "%.5f k:%d lastX:%d lastY:%d", static_cast<double>(v), k, m_iLastX_Write,
                  m_iLastY_Write);
    }
    if (!m_bPBC) return rawWrite<float>(v, "writePath");
    // The writer's state moves only when the point really went into the body.
    int lastX = m_iLastX_Write, lastY = m_iLastY_Write;
    if (!appendEncoded(pbc_encode_path(v, k, encodeScratch(), 0, lastX, lastY), "writePath")) return false;
    m_iLastX_Write = lastX;
    m_iLastY_Write = lastY;
    return true;
}

float ByteBuffer::readPath(int k) {
    float v = 0;
    if (!m_bPBC) v = rawRead<float>("readPath");
    else if (!consumeDecoded(pbc_decode_path(m_bbr, m_rpos, k, v, m_iLastX_Read, m_iLastY_Read), "readPath")) v = 0;
    traceValue("readPath", m_rpos, v);
    return v;
}

// ---- strings -----------------------------------------------------------------------------------------------

bool ByteBuffer::writeString(const char* text) {
    if (!text) text = NIL_STRING_TEXT;
    if (m_bEnableTraceBin) traceLine("writeString", m_wpos, "%s", text);
    size_t len = std::strlen(text);
    // A length over PB_MAX_STRING_LEN is passed as -1 rather than truncated, so such a string goes
    // through the failure path instead of being sent cut short.
    int iLen = len > static_cast<size_t>(PB_MAX_STRING_LEN) ? -1 : static_cast<int>(len);
    // Encoded straight into the storage: strings are limited by the codec (64 MiB), not by Append's cap.
    int iOffset = pbc_encode_string(m_bbr, m_wpos, reinterpret_cast<const unsigned char*>(text), iLen);
    if (iOffset <= 0) {
        reportFailure("writeString", REASON_CODEC, true);
        return false;
    }
    // m_wpos advances by the bytes the codec wrote at the old write position.
    m_wpos += iOffset;
    return true;
}

const char* ByteBuffer::readString(std::string* out) {
    if (!out) {
        reportFailure("readString", "std_str == 0", false);
        return "";
    }
    // out is cleared first, so a failed read leaves the caller with an empty string. The returned
    // pointer belongs to out.
    out->clear();
    const char* text = nullptr;
    int len = 0;
    int iOffset = pbc_decode_string(m_bbr, m_rpos, text, len);
    if (iOffset <= 0) {
        // Read failures pass codecFailure as false, so no "iOffset>0" report is added.
        reportFailure("readString", REASON_CODEC, false);
        return out->c_str();
    }
    // assign copies exactly len bytes, so embedded zero bytes are kept.
    out->assign(text, static_cast<size_t>(len));
    m_rpos += iOffset;
    if (m_bEnableTraceBin) traceLine("readString", m_rpos, "%s", out->c_str());
    return out->c_str();
}

bool ByteBuffer::writeJsonString(const JsonString* js) {
    if (!js) {
        reportFailure("writeJsonString", "js == 0", false);
        return false;
    }
    if (m_bEnableTraceBin) traceLine("writeJsonString", m_wpos, "len:%zu", js->len);
    int iLen = js->len > static_cast<size_t>(PB_MAX_STRING_LEN) ? -1 : static_cast<int>(js->len);
    int iOffset = pbc_encode_string(m_bbr, m_wpos, reinterpret_cast<const unsigned char*>(js->str), iLen);
    if (iOffset <= 0) {
        reportFailure("writeJsonString", REASON_CODEC, true);
        return false;
    }
    m_wpos += iOffset;
    return true;
}

JsonString* ByteBuffer::readJsonString(JsonString* js) {
    if (!js) {
        reportFailure("readJsonString", "js == 0", false);
        return nullptr;
    }
    // js starts as an empty, non-null string, so on failure and for zero length str points to ""
    // rather than null.
    js->str = "";
    js->len = 0;
    const char* text = nullptr;
    int len = 0;
    int iOffset = pbc_decode_string(m_bbr, m_rpos, text, len);
    if (iOffset <= 0) {
        if (readFailureLog().allow()) {
            dumpPkgAsString(0, 0, false, "");
            PrintDebugMsg("%p readJsonString iOffset:%d<=0.\n", static_cast<void*>(this), iOffset);
        }
        reportFailure("readJsonString", REASON_CODEC, false);
        return js;
    }
    // str takes the pointer the decoder returned; no copy is made here, unlike readString.
    if (len > 0) js->str = text;
    js->len = static_cast<size_t>(len);
    m_rpos += iOffset;
    if (m_bEnableTraceBin) traceLine("readJsonString", m_rpos, "len:%d", len);
    return js;
}

// ---- dumps -------------------------------------------------------------------------------------------------

void ByteBuffer::dumpPkgAsString(int type, int perLine, bool toLog, const char* tag) {
    // Returns before building any text when INFO output is not permitted.
    if (toLog && !log_service::instance()->permit(INFO)) return;
    std::string text;
    ByteArrayToTxt(type, reinterpret_cast<const char*>(m_storage.data()), static_cast<int>(m_storage.size()), text,
                   perLine);
    if (!tag) tag = "";
    if (toLog) {
        SL_INFO(tag << " [dumpPkgAsString] len:" << m_storage.size() << " strTxt:" << text << ".");
    } else {
        PrintDebugMsg("%p %s [dumpPkgAsString] len:%d strTxt:%s.", static_cast<void*>(this), tag,
                      static_cast<int>(m_storage.size()), text.c_str());
    }
}

void ByteBuffer::dumpPkgAsString2(const uint8_t* bytes, int len, int type, int perLine, bool toLog, const char* tag) {
    if (toLog && !log_service::instance()->permit(INFO)) return;
    std::string text;
    // A null byte pointer dumps nothing, but the log line still shows the len that was passed in.
    ByteArrayToTxt(type, reinterpret_cast<const char*>(bytes), bytes ? len : 0, text, perLine);
    if (!tag) tag = "";
    if (toLog) {
        SL_INFO(" [dumpPkgAsString2] " << tag << " len:" << len << " strTxt:" << text << ".");
    } else {
        PrintDebugMsg("[dumpPkgAsString2] %s len:%d strTxt:%s.", tag, len, text.c_str());
    }
}
