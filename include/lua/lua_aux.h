// Host hooks that the patched script runtime calls (placeholder until the runtime patches land).
#pragma once
