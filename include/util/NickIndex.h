// The "rename a player" step shared by the player registries of keystone and terrain: both index players by
// an (area id, nick) key and follow the same rules when a nick changes.
#pragma once

#include <string>

#include "util/LogService.h"

// Moves `player` from its current nick key to the key of newName; keyOf(aid, nick) makes a key. Refuses
// (false, with the registry's ERROR lines) an unchanged name, a null player, an empty name and a name already
// taken; the old key is dropped only while it still names this player.
template <class Map, class PlayerT, class KeyOf>
bool changeNickKey(Map& nick2Player, const std::string& oldName, const std::string& newName, PlayerT* player,
                   KeyOf keyOf) {
    if (oldName == newName) return false;
    if (player == nullptr) {
        SL_ERRO("ObjectMgr::ChangePlayerName, player is NULL");
        return false;
    }
    if (newName.empty()) {
        SL_ERRO("ObjectMgr::ChangePlayerName, newName size is 0");
        return false;
    }
    const std::string newKey = keyOf(player->getAid(), newName);
    if (nick2Player.count(newKey) != 0) {
        SL_ERRO("ObjectMgr::ChangePlayerName, newName(" << newName << ") is exists");
        return false;
    }
    if (!oldName.empty()) {
        auto it = nick2Player.find(keyOf(player->getAid(), player->getNickName()));
        if (it != nick2Player.end() && it->second == player) nick2Player.erase(it);
    }
    nick2Player[newKey] = player;
    return true;
}
