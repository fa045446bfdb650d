// What keystone sent before the script world; see HeldForWorld.h.
#include "HeldForWorld.h"

#include <map>
#include <string>
#include <utility>

#include "OpCodeList.h"
#include "net/BodyReader.h"
#include "net/Packet.h"

bool HeldForWorld::hold(Packet* packet, uint64_t identity) {
    const size_t size = packet->contentSize();
    if (m_bytes > m_maxBytes || size > m_maxBytes - m_bytes) return false;
    packet->incRef();
    m_held.push_back(Held{packet, identity});
    m_bytes += size;
    return true;
}

size_t HeldForWorld::countGone(uint64_t current) const {
    size_t gone = 0;
    for (const Held& h : m_held) gone += h.identity != current ? 1 : 0;
    return gone;
}

void HeldForWorld::drain(uint64_t current, const std::function<void(Packet*, bool gone)>& handle,
                         const std::function<void()>& goneHandled) {
    std::deque<Held> held;
    held.swap(m_held);
    m_bytes = 0;
    // Identities only move on: a gone keystone's messages all came before the ones of now.
    size_t lastGone = held.size();
    for (size_t i = 0; i < held.size(); ++i)
        if (held[i].identity != current) lastGone = i;
    for (size_t i = 0; i < held.size(); ++i) {
        handle(held[i].packet, held[i].identity != current);
        held[i].packet->decRef();
        if (i == lastGone) goneHandled();
    }
}

std::vector<HeldForWorld::Carried> HeldForWorld::carried(uint64_t current) const {
    // Per character, in the order they came: a move's entry carries a kept state (a first login only what its
    // row holds), and a give-up that lets it play on elsewhere means that state went back there.
    std::map<std::pair<bool, uint64_t>, Carried> byCharacter;
    std::map<std::pair<bool, uint64_t>, bool> carries;
    for (const Held& h : m_held) {
        const bool gone = h.identity != current;
        BodyReader in(h.packet);
        if (h.packet->getOpCode() == B2M_CHARACTER_LOGIN) {
            uint64_t gcid = 0, gpid = 0;
            std::string nick;
            bool isLogin = true;
            if (!(in.read(gcid) && in.read(gpid) && in.str(nick) && in.read(isLogin))) continue;
            Carried& c = byCharacter[{gone, gcid}];
            c.gcid = gcid;
            c.gpid = gpid;
            c.gone = gone;
            carries[{gone, gcid}] = !isLogin;
        } else if (h.packet->getOpCode() == B2M_LOGOUT) {
            bool soft = false, givenUp = false, playsOn = false;
            if (in.read(soft) && in.read(givenUp) && in.read(playsOn) && givenUp && playsOn)
                carries[{gone, h.packet->getUid()}] = false;
        }
    }
    std::vector<Carried> out;
    for (const auto& entry : byCharacter)
        if (carries[entry.first]) out.push_back(entry.second);
    return out;
}

void HeldForWorld::clear() {
    for (const Held& h : m_held) h.packet->decRef();
    m_held.clear();
    m_bytes = 0;
}
