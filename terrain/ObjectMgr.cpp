// The player registry; see ObjectMgr.h.
#include "ObjectMgr.h"

#include <cstdio>

#include "DebugMacros.h"
#include "Player.h"
#include "analyst/CounterStat.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/NickIndex.h"

// Hashes bytes up to the first NUL, each taken as a signed char so bytes from 0x80 add a negative
// value, with 32-bit wrapping before the top bit is cleared. For example, "ab" gives 97, then 97 *
// 131 + 98 = 12805.
size_t hashString::operator()(const std::string& s) const {
    uint32_t h = 0;
    for (char c : s) {
        if (c == '\0') break;
        h = h * 131u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h & 0x7FFFFFFFu;
}

// A function-local static is built on the first call and destroyed at process exit, where its
// destructor runs OnAppExit on whatever players are still indexed.
ObjectMgr& ObjectMgr::getInstance() {
    static ObjectMgr instance;
    return instance;
}

ObjectMgr::~ObjectMgr() {
    OnAppExit();
}

// The snprintf limit of 1023 keeps at most 1022 characters plus the NUL, so aid 7 and nick "Ann"
// give "7.Ann". Two long nicks that differ only past the cut map to the same key.
std::string ObjectMgr::make_key_aid_nick(uint32_t aid, const std::string& nick) {
    char buf[1024];
    snprintf(buf, 1023, "%u.%s", aid, nick.c_str());
    return buf;
}

Player* ObjectMgr::GetPlayerByCharacterId(uint64_t gcid) const {
    auto it = m_cid2Player.find(gcid);
    return it == m_cid2Player.end() ? nullptr : it->second;
}

Player* ObjectMgr::GetPlayerByNickName(uint32_t aid, const std::string& nick) const {
    auto it = m_nick2Player.find(make_key_aid_nick(aid, nick));
    return it == m_nick2Player.end() ? nullptr : it->second;
}

// The duplicate check comes before the counter and the map are touched, so a refused player is
// neither counted nor indexed. Only the character map is filled here; nickname entries come
// through ChangePlayerName.
bool ObjectMgr::AddPlayer(Player* p) {
    MY_ASSERT(p);
    if (m_cid2Player.count(p->getCharacterId()) != 0) {
        SL_ERRO("ObjectMgr::AddPlayer, cid=" << p->getCharacterId() << " is already present, refused");
        return false;
    }
    GetPlayerCount()->Incre();
    m_cid2Player[p->getCharacterId()] = p;
    const size_t n = m_cid2Player.size();
    // Any client makes these lines as often as it logs in: limited (the lines of one place as one kind).
    static LogLimiter& s_addedLog = *new LogLimiter("player added", INFO);
    if (s_addedLog.allow()) {
        SL_STAT("ObjectMgr(Player) AddPlayer.num=" << n);
        SL_INFO("ObjectMgr::AddPlayer, aid="
                << p->getAid() << ", cid=" << static_cast<uint32_t>(p->getCharacterId())
                << ", pid=" << static_cast<uint32_t>(p->getPlayerId()) << ", Player num ++:" << n);
        SL_STAT("ObjectCount(Player)AddPlayer  num=" << n);
    }
    return true;
}

void ObjectMgr::RemovePlayer(Player* p) {
    MY_ASSERT(p);
    // Each index entry is erased only when it maps to p itself, so another player under the same
    // key stays indexed. p is deleted in every case, so the caller must not use it afterwards.
    GetPlayerCount()->Decre();
    auto it = m_cid2Player.find(p->getCharacterId());
    if (it != m_cid2Player.end() && it->second == p) m_cid2Player.erase(it);
    auto nit = m_nick2Player.find(make_key_aid_nick(p->getAid(), p->getNickName()));
    if (nit != m_nick2Player.end() && nit->second == p) m_nick2Player.erase(nit);
    static LogLimiter& s_removedLog = *new LogLimiter("player removed", INFO);
    if (s_removedLog.allow()) {
        SL_STAT("ObjectMgr(Player) RemovePlayer.num=" << m_cid2Player.size());
        SL_INFO("ObjectMgr::RemovePlayer, aid=" << p->getAid()
                                                << ", cid=" << static_cast<uint32_t>(p->getCharacterId())
                                                << ", pid=" << static_cast<uint32_t>(p->getPlayerId())
                                                << ", Player num --:" << m_cid2Player.size());
        SL_STAT("ObjectCount(Player) PlayerRemove num=" << m_cid2Player.size());
    }
    delete p;
}

bool ObjectMgr::ChangePlayerName(const std::string& oldName, const std::string& newName, Player* player) {
    return changeNickKey(m_nick2Player, oldName, newName, player, make_key_aid_nick);
}

// Swapping into a local map leaves m_cid2Player empty before any destructor runs, so a look-up
// made while players are deleted finds none. The nickname map owns nothing and is only cleared.
void ObjectMgr::OnAppExit() {
    Cid2PlayerMap players;
    players.swap(m_cid2Player);
    m_nick2Player.clear();
    for (auto& entry : players) delete entry.second;
}
