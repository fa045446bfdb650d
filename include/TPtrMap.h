// TPtrMap: a thin ordered map from key to object pointer for the traffic statistics.
// As owner (the default) it deletes objects that are replaced, erased or cleared, and all at destruction;
// otherwise it only holds the pointers. Checks nothing, throws nothing, takes no locks.
#pragma once

#include <cstddef>
#include <map>

template <class K, class T>
class TPtrMap {
public:
    typedef typename std::map<K, T*>::iterator iterator;
    typedef typename std::map<K, T*>::const_iterator const_iterator;

    explicit TPtrMap(bool bOwner = true) : m_bOwner(bOwner) {}
    ~TPtrMap() { clear(); }
    TPtrMap(const TPtrMap&) = delete;
    TPtrMap& operator=(const TPtrMap&) = delete;

    size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    bool isOwner() const { return m_bOwner; }

    // The object under key, or null.
    T* find(const K& key) const {
        const_iterator it = m_map.find(key);
        return it == m_map.end() ? nullptr : it->second;
    }
    void set(const K& key, T* obj) {
        T*& slot = m_map[key];
        if (m_bOwner && slot != obj) delete slot;
        slot = obj;
    }
    void erase(const K& key) {
        iterator it = m_map.find(key);
        if (it == m_map.end()) return;
        if (m_bOwner) delete it->second;
        m_map.erase(it);
    }
    void clear() {
        if (m_bOwner)
            for (auto& kv : m_map) delete kv.second;
        m_map.clear();
    }

    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }

private:
    std::map<K, T*> m_map;
    bool m_bOwner;
};
