// TMap: a thin ordered map from key to value for the traffic statistics.
// Checks nothing, throws nothing, takes no locks: the owner's mutex guards it.
#pragma once

#include <cstddef>
#include <map>

template <class K, class V>
class TMap {
public:
    typedef typename std::map<K, V>::iterator iterator;
    typedef typename std::map<K, V>::const_iterator const_iterator;

    size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    void clear() { m_map.clear(); }

    // The stored value, or null when the key is absent; valid until the key is erased.
    V* find(const K& key) {
        iterator it = m_map.find(key);
        return it == m_map.end() ? nullptr : &it->second;
    }
    // Inserts or replaces.
    void set(const K& key, const V& value) { m_map[key] = value; }
    void erase(const K& key) { m_map.erase(key); }

    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }

private:
    std::map<K, V> m_map;
};
