// The kept states file's bytes: writing it whole, appending answers, reading back every whole state. KeptStates
// owns the file; these are its format. Any thread, no shared state.
//
//   terrain kept states 3
//   <gcid> <gpid> <messages back to back, lower-case hex> <CRC-32 of the text before it, 8 hex digits>   one per state
//   end <count of state lines>
//   answered <gcid> <packet id> <CRC-32 of the text before it>    appended in batches, one per answered state
//
// An answer line takes out the state of that gcid whose last message carries that packet id. A state line is
// found wherever its text is whole, whatever was done to the bytes around it (a line end changed merges two
// lines; each keeps its checksum). Versions 1 (no checksum, no answers) and 2 (no answers) are still read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kept_file {

// Writes to `path` whole or not at all (temporary file, flushed, renamed); `next` gives the text piece by
// piece (false when none is left), so a file of many large states never needs to be held whole. False with
// `error` set.
bool writeWhole(const std::string& path, const std::function<bool(std::string&)>& next, std::string& error);
bool writeWhole(const std::string& path, const std::string& text, std::string& error);

// The line that says vault answered the state of gcid (its last message's packet id), with its line end.
std::string answerLine(uint64_t gcid, uint32_t packetId);
// Appends `text` to the existing file at `path` and flushes it, on a line of its own; false with `error` set
// (the file is not there, or the write failed: what was appended may be cut, which the reader passes over).
bool append(const std::string& path, const std::string& text, std::string& error);

// A name beside `path` for its damaged part that no earlier one holds.
std::string asideName(const std::string& path);
// Flushes the folder that holds `path`, so a file just made there outlives a power cut.
bool syncFolderOf(const std::string& path);

}  // namespace kept_file
