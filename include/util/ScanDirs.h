// Lists the files of a directory tree that the script engine and the schema loader read, in a fixed order.
// Any thread; no state is kept between calls.
#pragma once

#include <string>

#include "SafeVec.h"

// Appends the paths of the regular files below dir whose names end in ext and are longer than it: a
// directory's own files in byte order, then its subdirectories in byte order. Symbolic links are followed,
// but a directory reached a second time (a link loop) is not entered again. False when a directory cannot be
// listed or an entry cannot be examined (that directory's files are then not appended).
bool scan_dirs(std::string dir, CSafeVec<std::string>& paths, const char* ext);
