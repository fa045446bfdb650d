// LuaClock<CD>: the script timer that addEvent creates: it holds one packet reference and hands the packet,
// rewound to the start of its body, to the script timer entry point c_timerIndex each time it fires.
// Main thread only (the clock table runs it).
#pragma once

#include "net/Packet.h"
#include "util/Clock.h"

template <class CD>
class LuaClock : public Clock {
public:
    // Takes over the caller's packet reference.
    LuaClock(Packet* packet, unsigned timeSpanMs, int repeatCount, bool immediately)
        : Clock("LuaClock", timeSpanMs, repeatCount, immediately), m_packet(packet) {}
    ~LuaClock() override {
        if (m_packet != nullptr) m_packet->decRef();
    }
    void run() override {
        auto* engine = CD::getInstance().getLuaEngine();
        if (engine == nullptr || m_packet == nullptr) return;
        m_packet->resetRpos();
        engine->call_timer_callback(m_packet);
    }

private:
    Packet* m_packet;
};
