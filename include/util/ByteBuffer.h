// ByteBuffer: the growable byte storage under every packet body, with a read and a write position and typed
// fields in two encodings: raw mode (fixed-width little-endian) and PBC mode (integers as varints, see
// util/PBBase.h). Strings are a varint length plus the bytes in both modes.
// One user at a time (filled by one thread before its packet is queued, read by the handling thread); no lock.
// Every failure is reported in one shape (log line, dump of the storage) and, while a script state is bound
// (SetLuaState, during a script call on the buffer), raised as a script error; otherwise the method answers
// false / 0 / an empty value and the position it would have moved stays where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/BinBufAlloc.h"
#include "util/BinBufVecByte.h"
#include "util/JsonString.h"

struct lua_State;

class ByteBuffer {
public:
    static const size_t DEFAULT_SIZE = 1024;
    // Everything appended through Append keeps the storage below this size (strings are exempt, up to 64 MiB each).
    static const size_t MAX_APPEND_STORAGE = 10 * 1000 * 1000;

    ByteBuffer();
    // Reserves size + 4 bytes in one allocation.
    explicit ByteBuffer(size_t size);
    virtual ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    virtual void setOpt(bool bPBC, bool bDumpBin);
    virtual uint16_t getLuaOpCode() const { return 0; }
    virtual bool isFastPack() const { return false; }
    // Empties the storage (capacity kept), sets the mode, both positions and both path states to 0.
    virtual void clear(bool bPBC, bool bDumpBin);

    void enableTraceBin(bool b) { m_bEnableTraceBin = b; }
    void setWritable() { m_bbEncode.SetWritable(true); }
    // The script state running a call on this buffer, or null; bound only for the duration of that call.
    void SetLuaState(lua_State* L) { m_pL = L; }
    lua_State* GetLuaState() const { return m_pL; }
    bool isPBC() const { return m_bPBC; }

    int getRpos() const { return m_rpos; }
    void setRpos(int pos) { m_rpos = pos; }
    int getWpos() const { return m_wpos; }
    void setWpos(int pos) { m_wpos = pos; }
    size_t size() const { return m_storage.size(); }
    size_t GetSize() const { return m_storage.size(); }
    // Grows the storage to n zero bytes when it is smaller; never shrinks.
    void resize(size_t n);

    // Copies n bytes at the write position (growing the storage) and advances it. n = 0 answers false without a
    // report; a copy that would leave the storage at MAX_APPEND_STORAGE bytes or more is refused (logged, false).
    bool Append(const void* bytes, size_t n);
    bool AppendBuf(const void* bytes, size_t n) { return Append(bytes, n); }
    // Address of the next n unread bytes (the storage end is the limit) and advances past them; null when fewer
    // remain. Valid until the storage grows.
    const uint8_t* Read(size_t n);
    // Copies the next n bytes into dest and advances. When fewer remain dest is zero-filled, the position stays
    // and the answer is false.
    bool read(void* dest, size_t n);
    bool nopbc_Write(int8_t v) { return Append(&v, sizeof(v)); }
    bool nopbc_Write(uint16_t v) { return Append(&v, sizeof(v)); }
    bool nopbc_Write(uint64_t v) { return Append(&v, sizeof(v)); }
    bool nopbc_Read(uint8_t& v);
    bool nopbc_Read(uint16_t& v);

    // Typed fields. Writers answer true/false; readers the value or 0 on failure.
    bool writeByte(uint8_t v);
    uint8_t readByte();
    bool writeBool(bool b) { return writeByte(b ? 1 : 0); }
    bool readBool() { return readByte() != 0; }
    bool writeShort(int16_t v);
    int16_t readShort();
    bool writeUShort(uint16_t v);
    uint16_t readUShort();
    bool writeInt(int32_t v);
    int32_t readInt();
    bool writeUInt(uint32_t v);
    uint32_t readUInt();
    bool writePathCnt(uint32_t n) { return writeUInt(n); }
    uint32_t readPathCnt() { return readUInt(); }
    bool writeInt64(int64_t v);
    int64_t readInt64();
    double readLong() { return static_cast<double>(readInt64()); }
    bool writeUInt64(uint64_t v);
    uint64_t readUInt64();
    double readULong() { return static_cast<double>(readUInt64()); }
    bool writeFloat(float v);
    float readFloat();
    // PBC mode: v x k truncated to an integer, of which the low 16 bits travel as a varint. A negative, NaN or
    // infinite v, or v x k >= 2^31, is refused. Raw mode: the 4-byte float.
    bool writeFloat1000(float v) { return writeScaledFloat(v, 1000, "writeFloat1000"); }
    bool writeFloat100(float v) { return writeScaledFloat(v, 100, "writeFloat100"); }
    bool writeFloat10(float v) { return writeScaledFloat(v, 10, "writeFloat10"); }
    float readFloat1000() { return readScaledFloat(1000, "readFloat1000"); }
    float readFloat100() { return readScaledFloat(100, "readFloat100"); }
    float readFloat10() { return readScaledFloat(10, "readFloat10"); }
    bool writeCoord(float v);
    float readCoord();
    // Path point number k (from 1) against this buffer's own writer / reader path state.
    bool writePath(float v, int k);
    float readPath(int k);
    // Varint / sign-and-magnitude varint in both modes.
    bool pbcWriteUInt64(uint64_t v);
    uint64_t pbcReadUInt64();
    bool pbcWriteInt64WithSignBit(int64_t v);
    bool writeIntWithSignBit(int32_t v) { return pbcWriteInt64WithSignBit(v); }
    int64_t pbcReadInt64WithSignBit();
    double readInt64WithSignBit() { return static_cast<double>(pbcReadInt64WithSignBit()); }
    // A null text is written as "error nil string".
    bool writeString(const char* text);
    // Fills *out (emptied first) and answers its text; "" when out is null or on failure.
    const char* readString(std::string* out);
    bool writeJsonString(const JsonString* js);
    // Points *js into this buffer's storage (no copy); answers js, or null when js is null.
    JsonString* readJsonString(JsonString* js);

    // Renders the whole storage with PBBase::ByteArrayToTxt; to the log at INFO or to the debug output.
    void dumpPkgAsString(int type, int perLine, bool toLog, const char* tag);
    static void dumpPkgAsString2(const uint8_t* bytes, int len, int type, int perLine, bool toLog, const char* tag);

protected:
    // The failure report; does not return while a script state is bound. codecFailure adds the "iOffset>0" line.
    void reportFailure(const char* name, const char* reason, bool codecFailure);
    void traceLine(const char* name, int pos, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    bool pbcWriteUInt64_Internal(uint64_t v);
    bool pbcReadUInt64_Internal(uint64_t& v);
    // Appends the first n bytes of the scratch buffer; n <= 0 is a codec failure of `name`.
    bool appendEncoded(int n, const char* name);
    // Advances past n decoded bytes; n <= 0 is a codec failure of `name`.
    bool consumeDecoded(int n, const char* name);
    template <class T>
    void traceValue(const char* name, int pos, T v);
    template <class T>
    bool writeIntField(T v, const char* name);
    template <class T>
    T readIntField(const char* name);
    bool writeScaledFloat(float v, int k, const char* name);
    float readScaledFloat(int k, const char* name);
    template <class T>
    bool rawWrite(T v, const char* name);
    template <class T>
    T rawRead(const char* name);
    void init();
    // The scratch buffer, made on first use.
    CBinBufAlloc& encodeScratch();

    bool m_bEnableTraceBin;
    int m_rpos;
    int m_wpos;
    VEC_BYTE m_storage;
    int m_iLastX_Read;
    int m_iLastY_Read;
    int m_iLastX_Write;
    int m_iLastY_Write;
    bool m_bPBC;
    CBinBufVecByte m_bbr;     // view over m_storage for the codec primitives
    CBinBufAlloc
        m_bbEncode;  // 16-byte scratch buffer a PBC value is encoded into before it is appended (lazy)
    lua_State* m_pL;
};
