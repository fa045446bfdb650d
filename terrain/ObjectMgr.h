// ObjectMgr: the registry of the players on this scene server, by character key (owning) and by area id plus
// nickname. Main thread only. A character key already present is refused (the caller keeps and deletes the
// new player); nickname entries are removed only when they name the player being removed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "net/CrossData.h"

class Player;

// The statistics hash of a nickname key: h = h * 131 + signed byte, 32-bit wrapping, bit 31 cleared.
struct hashString {
    size_t operator()(const std::string& s) const;
};

typedef std::unordered_map<uint64_t, Player*, CrossData::hashUINT64> Cid2PlayerMap;
typedef std::unordered_map<std::string, Player*, hashString> Nick2PlayerMap;

class ObjectMgr {
public:
    static ObjectMgr& getInstance();
    ~ObjectMgr();

    Player* GetPlayerByCharacterId(uint64_t gcid) const;
    Player* GetPlayerByNickName(uint32_t aid, const std::string& nick) const;
    const Cid2PlayerMap& GetAllPlayers() const { return m_cid2Player; }

    // Enters a new player under its character key; false (nothing entered, logged) when the key is taken.
    bool AddPlayer(Player* p);
    // Removes the player from both indexes and deletes it.
    void RemovePlayer(Player* p);
    bool ChangePlayerName(const std::string& oldName, const std::string& newName, Player* player);
    // Deletes every player still indexed, without logs.
    void OnAppExit();

    // "%u.%s" of area id and nickname, at most 1022 characters.
    static std::string make_key_aid_nick(uint32_t aid, const std::string& nick);

private:
    ObjectMgr() {}

    Cid2PlayerMap m_cid2Player;
    Nick2PlayerMap m_nick2Player;
};
