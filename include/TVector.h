// TVector: a thin vector for the traffic statistics. operator[] is unchecked (Requires: i < size()).
// Throws nothing of its own, takes no locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

template <class T>
class TVector {
public:
    typedef typename std::vector<T>::iterator iterator;
    typedef typename std::vector<T>::const_iterator const_iterator;

    size_t size() const { return m_vec.size(); }
    bool empty() const { return m_vec.empty(); }
    void clear() { m_vec.clear(); }
    void push_back(const T& v) { m_vec.push_back(v); }
    T& operator[](size_t i) { return m_vec[i]; }
    const T& operator[](size_t i) const { return m_vec[i]; }
    template <class Less>
    void sort(Less less) {
        std::sort(m_vec.begin(), m_vec.end(), less);
    }

    iterator begin() { return m_vec.begin(); }
    iterator end() { return m_vec.end(); }
    const_iterator begin() const { return m_vec.begin(); }
    const_iterator end() const { return m_vec.end(); }

private:
    std::vector<T> m_vec;
};
