// TPtrSet: a set of object pointers; it owns nothing. Kept for completeness of the container family.
#pragma once

#include <set>

template <class T>
using TPtrSet = std::set<T*>;
