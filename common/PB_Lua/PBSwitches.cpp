/*
 * Defines two process-wide atomic switches, both starting off, for any thread to read or set.
 */
#include "PB_Lua/PBSwitches.h"

std::atomic<int> g_bEnableUpdateProtoOnline{0};
std::atomic<bool> PBDBG_ENABLE_TRACE_ENC_DEC_FIELD{false};
