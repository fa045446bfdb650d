// Process-wide switches of the message codec, set from the debug settings at every load
// (LoadGlobalVars) on the main thread and read by codec code on any thread.
#pragma once

#include <atomic>

// Not 0: SetPBFolder keeps the schema folder but skips loading its files (debug key
// bEnableUpdateProtoOnline). 0 by default.
extern std::atomic<int> g_bEnableUpdateProtoOnline;
// Field-level debug messages of codec environments initialised while it is set (debug key
// bPBDBG_ENABLE_TRACE_ENC_DEC_FIELD). false by default.
extern std::atomic<bool> PBDBG_ENABLE_TRACE_ENC_DEC_FIELD;
