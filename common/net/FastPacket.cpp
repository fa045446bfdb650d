// Script-built raw packet bytes; see net/FastPacket.h.
#include "net/FastPacket.h"

#include <cstring>

#include "net/Packet.h"
#include "util/LogService.h"

FastPacket::FastPacket(size_t size) : ByteBuffer(size) {}

uint16_t FastPacket::getLuaOpCode() const {
    // Returns 0 when the storage is shorter than a small header. memcpy reads the opcode from its
    // SmallHeaderBasic offset without any alignment requirement, in host byte order.
    if (m_storage.size() < static_cast<size_t>(SMALL_HDR_SIZE)) return 0;
    uint16_t code;
    std::memcpy(&code, m_storage.data() + offsetof(Packet::SmallHeaderBasic, _opcode), sizeof(code));
    return code;
}

void FastPacket::clear(bool bPBC, bool bDumpBin) {
    // The pointer is printed only when bDumpBin is set; the clearing itself is left to ByteBuffer.
    if (bDumpBin) PrintAndLogMsg("%p FastPacket::clear .\n", static_cast<void*>(this));
    ByteBuffer::clear(bPBC, bDumpBin);
}
