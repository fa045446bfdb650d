// How long keystone keeps a character load that vault has not answered, the one value its logins under way,
// its login script (external.loadKeepSeconds) and vault's check of its own waits go by: vault answers (or
// drops) every load sooner, so an answer that comes later is never taken for the player's latest load.
#pragma once

const int LOAD_KEEP_SECONDS = 3600;
