/*
 * Checks the name table AnalystTypes against the section ids: sampled ids from the first to
 * ANALYST_P2B_FORWARD_ALL index their own names, and the table holds exactly 116 entries with no
 * repeated name, matching ANALYST_MAX and iCountOfAnalystNames.
 */
#include "analyst/AnalystTypes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(AnalystTypes, NamesFollowTheIds) {
    struct Case {
        int id;
        const char* name;
    };
    const Case cases[] = {
        {ANALYST_NET_RUNNABLE_HANDLE_EVENTS, "ANALYST_NET_RUNNABLE_HANDLE_EVENTS"},
        {0, "ANALYST_NET_RUNNABLE_HANDLE_EVENTS"},
        {10, "ANALYST_APP_PROCESS_LOOP_TOTAL"},
        {24, "ANALYST_NETIO_RUN"},
        {43, "ANALYST_CLOCK_RUN"},
        {57, "ANALYST_LUA_JASON_DECODE"},
        {72, "ANALYST_REMOVE_SCENE"},
        {97, "ANALYST_LUA_CALL_SAVE_TABLE"},
        {98, "ANALYST_LOG_DEBUG"},
        {105, "ANALYST_LOG_STAT"},
        {111, "ANALYST_PACKET_DEL"},
        {115, "ANALYST_P2B_FORWARD_ALL"},
        {ANALYST_P2B_FORWARD_ALL, "ANALYST_P2B_FORWARD_ALL"},
    };
    for (const Case& c : cases) EXPECT_STREQ(AnalystTypes[c.id], c.name) << c.id;

    EXPECT_EQ(ANALYST_MAX, 116);
    EXPECT_EQ(iCountOfAnalystNames, 116);
    // A set built from all ANALYST_MAX names collapses duplicates, so a size of 116 shows that no
    // two ids share a name.
    std::set<std::string> distinct(AnalystTypes, AnalystTypes + ANALYST_MAX);
    EXPECT_EQ(distinct.size(), 116u);
}

}  // namespace
