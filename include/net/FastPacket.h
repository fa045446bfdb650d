// FastPacket: a script-built byte buffer copied raw into packets (Packet::writeFastPacketRaw). By convention its
// storage starts with a small header (u32 size, u16 Lua opcode, u8 encode type, see net/Packet.h) that the script
// writes itself; only the Lua opcode is read here. No reference count: its script object owns it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ByteBuffer.h"

class FastPacket : public ByteBuffer {
public:
    // An empty raw-mode buffer reserving size + 4 bytes.
    explicit FastPacket(size_t size);
    ~FastPacket() override {}

    // The u16 at bytes 4-5 when the storage holds a whole small header, else 0.
    uint16_t getLuaOpCode() const override;
    bool isFastPack() const override { return true; }
    void clear(bool bPBC, bool bDumpBin) override;
    // First storage byte, or null when the storage is empty.
    const uint8_t* rawBuffer() const { return m_storage.empty() ? nullptr : m_storage.data(); }
};
