// A link's packet handle for benchmarks of what queues on a link: what the link gives its socket is dropped,
// and nothing comes in.
#pragma once

#include "net/Packet.h"
#include "util/PacketHandle.h"

class DiscardingHandle : public PacketHandle {
public:
    void pushOutputPacket(Socket*, Packet* packet) override { packet->decRef(); }
    int handlePacket(Socket*, Packet*) override { return 0; }
    int handleMonitorPacket(Socket*, Packet*) override { return 0; }
};
