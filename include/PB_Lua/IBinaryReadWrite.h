// The byte-level reader and writer interfaces that the message encoder and decoder talk to: one operation per
// value type, a cursor kept by the object. Two modes: compact ("PBC": integers as the varints of
// util/PBBase.h) and fixed width (integers as raw little-endian bytes). Reads answer true on success and
// leave the output 0 (or the empty text) on failure without moving the cursor; writes answer true on success.
// One object serves one thread for one encode or decode call; the buffer belongs to the caller.
#pragma once

#include <cstdint>

typedef unsigned char byte;
typedef signed char sbyte;
typedef int16_t Int16;
typedef uint16_t UInt16;
typedef int32_t Int32;
typedef uint32_t UInt32;
typedef int64_t Int64;
typedef uint64_t UInt64;

class IBinReader {
public:
    virtual ~IBinReader() {}

    // Moves the cursor by offset; the new position must lie inside the buffer.
    virtual bool SeekReadPos(Int32 offset) = 0;
    // Byte at an absolute position (0 outside the buffer); the cursor stays.
    virtual byte GetByte(Int32 pos) = 0;
    virtual bool ReadBytes(byte* dst, Int32 len) = 0;
    virtual bool SkipBytes(Int32 len) = 0;
    virtual Int32 GetReadPos() = 0;
    virtual Int32 GetDataLeft() = 0;
    // Varint length then the bytes, in both modes; text points into the buffer (no terminator).
    virtual bool ReadString(const char*& text, int& len) = 0;
    virtual bool ReadBlob(const char*& bytes, int& len) = 0;
    virtual bool ReadBool(bool& v) = 0;
    virtual bool ReadByte(byte& v) = 0;
    virtual bool ReadSByte(sbyte& v) = 0;
    virtual bool ReadInt16(Int16& v, bool signBit) = 0;
    virtual bool ReadUInt16(UInt16& v) = 0;
    virtual bool ReadInt32(Int32& v, bool signBit) = 0;
    virtual bool ReadUInt32(UInt32& v) = 0;
    virtual bool ReadInt64(Int64& v, bool signBit) = 0;
    virtual bool ReadUInt64(UInt64& v) = 0;
    virtual bool ReadFloat(float& v) = 0;
    virtual bool ReadFloat1000(float& v) = 0;
    virtual bool ReadFloat100(float& v) = 0;
    virtual bool ReadFloat10(float& v) = 0;
    virtual bool ReadCoord(float& v) = 0;
    // Path element number index (from 1); elements must be read in order by one object.
    virtual bool ReadPath(float& v, Int32 index) = 0;
    // Two raw little-endian bytes whatever the mode (field lengths and counts).
    virtual bool nonPBCReadUShort(unsigned short& v) = 0;
    virtual void SetPBC(bool bPBC) = 0;
    virtual Int32 GetReadFrom() = 0;
    virtual void enableTraceBin(bool bEnable) = 0;
};

class IBinWriter {
public:
    virtual ~IBinWriter() {}

    virtual byte GetByte(Int32 pos) = 0;
    // Overwrites one byte already inside the buffer; the cursor stays.
    virtual bool SetByte(Int32 pos, byte b) = 0;
    virtual bool WriteBytes(byte* bytes, Int32 len) = 0;
    virtual Int32 GetWritePos() = 0;
    virtual bool WriteBool(bool v) = 0;
    virtual bool WriteString(const char* text, int len) = 0;
    virtual bool WriteBlob(unsigned char* bytes, int len) = 0;
    virtual bool WriteByte(byte v) = 0;
    virtual bool WriteSByte(sbyte v) = 0;
    virtual bool WriteInt16(Int16 v, bool signBit) = 0;
    virtual bool WriteUInt16(UInt16 v) = 0;
    virtual bool WriteInt32(Int32 v, bool signBit) = 0;
    virtual bool WriteUInt32(UInt32 v) = 0;
    virtual bool WriteInt64(Int64 v, bool signBit) = 0;
    virtual bool WriteUInt64(UInt64 v) = 0;
    virtual bool WriteFloat(float v) = 0;
    virtual bool WriteFloat1000(float v) = 0;
    virtual bool WriteFloat100(float v) = 0;
    virtual bool WriteFloat10(float v) = 0;
    virtual bool WriteCoord(float v) = 0;
    virtual bool WritePath(float v, Int32 index) = 0;
    // Two raw little-endian bytes whatever the mode: the placeholder of a field length or a count.
    virtual bool nonPBCWriteUShort(unsigned short v) = 0;
    // Patches a placeholder written earlier; pos + 2 must not pass the write position.
    virtual bool nonPBCSetShort(int pos, short v) = 0;
    virtual Int32 GetBufLeft() = 0;
    virtual void SetPBC(bool bPBC) = 0;
    virtual Int32 GetWriteFrom() = 0;
    virtual void enableTraceBin(bool bEnable) = 0;
};
