// Building the packets a structure-aware target feeds its handlers: opcodes drawn from a handler's table and
// script message numbers mostly from the sample world's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "net/Packet.h"

template <size_t N>
uint16_t pickOpcode(const uint16_t (&table)[N], uint8_t b) {
    return table[b % N];
}

// Mostly a script message number of sample/scripts/include/opcodes.lua (or none), sometimes any.
inline uint16_t sampleLuaOpcode(FuzzInput& in) {
    static const uint16_t kKnown[] = {0, 64, 1101, 1102, 1103, 1104, 1301, 4101, 4102, 4103, 4201};
    const uint8_t b = in.u8();
    return b < 224 ? pickOpcode(kKnown, b) : in.u16();
}

// A packet with a body, as the framing would deliver it.
inline Packet* makePacket(uint32_t id, uint16_t op, uint16_t lua, const std::string& body, uint64_t uid = 0) {
    Packet* p = new Packet(id, op, lua, body.size());
    if (!body.empty()) p->AppendBuf(body.data(), body.size());
    p->updateMsgSize();
    p->setUid(uid);
    return p;
}
