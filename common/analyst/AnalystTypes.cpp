/*
 * Builds the section name table by stringizing each ANALYST_TYPE_LIST entry, and checks its size
 * at compile time.
 */
#include "analyst/AnalystTypes.h"

const char* const AnalystTypes[ANALYST_MAX] = {
#define ANALYST_TYPE_NAME(name) #name,
    ANALYST_TYPE_LIST(ANALYST_TYPE_NAME)
#undef ANALYST_TYPE_NAME
};

const int iCountOfAnalystNames = static_cast<int>(sizeof(AnalystTypes) / sizeof(AnalystTypes[0]));

static_assert(ANALYST_MAX == 116, "the dump and the tables expect 116 sections");
