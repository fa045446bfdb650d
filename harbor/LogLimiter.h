// The gateway's limited lines: the common per-kind limiter (util/LogLimiter.h), one instance per kind of
// client-triggered line; the limits are the `Log` section's.
#pragma once

#include "util/LogLimiter.h"
#include "util/LogService.h"

#define HARBOR_LIMITED(limiter, level_macro, dat) SL_LIMITED_BY(limiter, level_macro, dat)
