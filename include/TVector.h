// TVector: the vector of the traffic statistics: CSafeVec (SafeVec.h) with an in-place sort. Its operator[]
// is CSafeVec's, checked. Throws nothing else of its own, takes no locks: one owner thread at a time.
#pragma once

#include <algorithm>

#include "SafeVec.h"

template <class T>
class TVector : public CSafeVec<T> {
public:
    template <class Less>
    void sort(Less less) {
        std::sort(this->begin(), this->end(), less);
    }
};
