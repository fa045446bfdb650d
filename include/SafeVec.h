// CSafeVec: the bounds-checking vector used across the system.
// operator[] throws the plain text "vector subscript out of range []." (a const char*) for an index not below
// size(); at() throws std::out_of_range; erase_at() checks nothing. No locking: one owner thread at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <vector>

template <class T>
class CSafeVec {
public:
    typedef typename std::vector<T>::iterator iterator;
    typedef typename std::vector<T>::const_iterator const_iterator;

    size_t size() const { return m_vec.size(); }
    bool empty() const { return m_vec.empty(); }
    void clear() { m_vec.clear(); }
    void push_back(const T& v) { m_vec.push_back(v); }
    // New slots are value-initialised (0 / null for scalars and pointers).
    void resize(size_t n) { m_vec.resize(n, T()); }

    T& at(size_t i) { return m_vec.at(i); }
    const T& at(size_t i) const { return m_vec.at(i); }

    // Requires: i < size().
    void erase_at(size_t i) {
        assert(i < m_vec.size());
        m_vec.erase(m_vec.begin() + static_cast<std::ptrdiff_t>(i));
    }

    T& operator[](size_t i) {
        if (i >= m_vec.size()) throw "vector subscript out of range [].";
        return m_vec[i];
    }
    const T& operator[](size_t i) const {
        if (i >= m_vec.size()) throw "vector subscript out of range [].";
        return m_vec[i];
    }

    iterator begin() { return m_vec.begin(); }
    iterator end() { return m_vec.end(); }
    const_iterator begin() const { return m_vec.begin(); }
    const_iterator end() const { return m_vec.end(); }

private:
    std::vector<T> m_vec;
};
