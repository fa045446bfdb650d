#include "lua/lua_aux.h"
