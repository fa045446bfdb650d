// Section ids of the profiler and their printed names.
// Each id's name is the text of its enumerator; the dump labels sections with them.
// The table is constant data, safe to read from any thread.
#pragma once

// One entry per section, in id order (0 to 115). Add new sections only at the end.
#define ANALYST_TYPE_LIST(X)                       \
    X(ANALYST_NET_RUNNABLE_HANDLE_EVENTS)          \
    X(ANALYST_SOCKET_WRITE_CALL_BACK)              \
    X(ANALYST_THREADSOCKETMGR_SENDOUTPUTPACKETS)   \
    X(ANALYST_AOI_MANAGER_DO_SEARCH_DIR)           \
    X(ANALYST_THREADSOCKETMGR_GETPATH)             \
    X(ANALYST_THREADSOCKETMGR_UPDATEPOS)           \
    X(ANALYST_THREADSOCKETMGR_UPDATEPOSWITHOUTFOV) \
    X(ANALYST_THREADSOCKETMGR_GETFOV)              \
    X(ANALYST_TA_OBSERVE_MAP_KEY)                  \
    X(ANALYST_OS_DATE)                             \
    X(ANALYST_APP_PROCESS_LOOP_TOTAL)              \
    X(ANALYST_APP_PROCESS)                         \
    X(ANALYST_APP_PROCESS_HANDLE)                  \
    X(ANALYST_APP_PROCESS_AFTER_HANDLE)            \
    X(ANALYST_APP_PROCESS_CLOCK)                   \
    X(ANALYST_APP_PROCESS_5MINUTES)                \
    X(ANALYST_APP_PROCESS_5MINUTES_TOP_DUMP)       \
    X(ANALYST_APP_PROCESS_SLEEP)                   \
    X(ANALYST_DBRUNNER)                            \
    X(ANALYST_DBRUNNER_5MINUTES)                   \
    X(ANALYST_DBRUNNER_SLEEP)                      \
    X(ANALYST_SOCKET_CHECK_AVA)                    \
    X(ANALYST_SOCKET_CHECK_AVA_OVER)               \
    X(ANALYST_SOCKET_CHECK_AVA_CLOSE)              \
    X(ANALYST_NETIO_RUN)                           \
    X(ANALYST_NETIO_RUN_WAIT_TRY)                  \
    X(ANALYST_NETIO_RUN_PROCESS)                   \
    X(ANALYST_NETIO_RUN_PROCESS_RECV)              \
    X(ANALYST_NETIO_RUN_PROCESS_SEND)              \
    X(ANALYST_NETIO_RUN_5MINUTES)                  \
    X(ANALYST_NET_RUN)                             \
    X(ANALYST_NET_RUN_PROCESS)                     \
    X(ANALYST_NET_RUN_PROCESS_HANDLE_EVENTS)       \
    X(ANALYST_NET_RUN_ONTIMER)                     \
    X(ANALYST_NET_RUN_5MINUTES)                    \
    X(ANALYST_NET_RUNNER_LOOP_TOTAL)               \
    X(ANALYST_NET_RUNNABLE_TIMER)                  \
    X(ANALYST_NET_RUNNABLE_THREAD_IDLE)            \
    X(ANALYST_NETIO_RUNNABLE_THREAD_IDLE)          \
    X(ANALYST_P2C_RUN)                             \
    X(ANALYST_P2C_RUN_FORWARD)                     \
    X(ANALYST_P2C_RUN_5MINUTES)                    \
    X(ANALYST_THREAD_RUNNER_AFTER_WAIT_EPOLL)      \
    X(ANALYST_CLOCK_RUN)                           \
    X(ANALYST_PACKET_HANDLER_HANDLE)               \
    X(ANALYST_PACKET_HANDLER_HANDLE_ONE)           \
    X(ANALYST_KEYSTONE_GET_PLAYER_BY_NICKNAME)     \
    X(ANALYST_KEYSTONE_REMOVE_PLAYER)              \
    X(ANALYST_LUA_WRITE_THE_LOG)                   \
    X(ANALYST_LUA_LOG_DEBUG)                       \
    X(ANALYST_LUA_LOG_INFO)                        \
    X(ANALYST_LUA_LOG_WARN)                        \
    X(ANALYST_LUA_LOG_ERROR)                       \
    X(ANALYST_LUA_LOG_APP)                         \
    X(ANALYST_LUA_LOG_STAT)                        \
    X(ANALYST_LUA_LOG_CRIT)                        \
    X(ANALYST_LUA_JASON_ENCODE)                    \
    X(ANALYST_LUA_JASON_DECODE)                    \
    X(ANALYST_LUA_JASON_ENCODEEX)                  \
    X(ANALYST_LUA_JASON_DECODEEX)                  \
    X(ANALYST_AOI_ADD)                             \
    X(ANALYST_AOI_OBJ_ADD_LIST)                    \
    X(ANALYST_AOI_OBJ_DEL)                         \
    X(ANALYST_AOI_OBJ_CHECK_PATH)                  \
    X(ANALYST_AOI_OBJ_GET_PATH)                    \
    X(ANALYST_AOI_OBJ_UPDATE)                      \
    X(ANALYST_AOI_OBJ_UPDATE_WITHOUT_FOV)          \
    X(ANALYST_AOI_OBJ_GET_FOV_CHANGE_OBJS)         \
    X(ANALYST_AOI_OBJ_DEL_SCENE)                   \
    X(ANALYST_AOI_OBJ_GET_FOV)                     \
    X(ANALYST_AOI_OBJ_REMOVE_SCENE)                \
    X(ANALYST_AOI_OBJ_GET_PLAYERIDS_BY_SPACEID)    \
    X(ANALYST_REMOVE_SCENE)                        \
    X(ANALYST_LUA_CALL_UPDATE)                     \
    X(ANALYST_LUA_CALL_TIME_CALLBACK)              \
    X(ANALYST_LUA_CALL_INIT_WORLD)                 \
    X(ANALYST_LUA_CALL_SHUTDOWN)                   \
    X(ANALYST_LUA_CALL_INIT_PLAYER)                \
    X(ANALYST_LUA_CALL_GET_SPACEID)                \
    X(ANALYST_LUA_CALL_AFTER_ENTER_MAP)            \
    X(ANALYST_LUA_CALL_ENTER_MAP)                  \
    X(ANALYST_LUA_CALL_LEAVE_MAP)                  \
    X(ANALYST_LUA_CALL_RECONNECT)                  \
    X(ANALYST_LUA_CALL_DISCONN_CPLR)               \
    X(ANALYST_LUA_CALL_DISCONN_NO_CPLR)            \
    X(ANALYST_LUA_CALL_LOGOUT)                     \
    X(ANALYST_LUA_CALL_ANTI_CALLBACK)              \
    X(ANALYST_LUA_CALL_SETPKSVR)                   \
    X(ANALYST_LUA_CALL_CALL_MAIN_CPLR)             \
    X(ANALYST_LUA_CALL_CALL_MAIN_NO_CPLR)          \
    X(ANALYST_LUA_CALL_QUERY_GOLD_INDEX)           \
    X(ANALYST_LUA_CALL_ADD_GOLD_CB)                \
    X(ANALYST_LUA_CALL_CONSUME_GOLD_CB)            \
    X(ANALYST_LUA_CALL_CALL_CURL)                  \
    X(ANALYST_LUA_CALL_MAIN)                       \
    X(ANALYST_LUA_CALL_REMOVE_SPACE)               \
    X(ANALYST_LUA_CALL_TRY_LOGOUT)                 \
    X(ANALYST_LUA_CALL_SAVE_TABLE)                 \
    X(ANALYST_LOG_DEBUG)                           \
    X(ANALYST_LOG_LOOSE)                           \
    X(ANALYST_LOG_INFO)                            \
    X(ANALYST_LOG_WARN)                            \
    X(ANALYST_LOG_ERROR)                           \
    X(ANALYST_LOG_CRIT)                            \
    X(ANALYST_LOG_APP)                             \
    X(ANALYST_LOG_STAT)                            \
    X(ANALYST_LOG_NET)                             \
    X(ANALYST_PB_LUA_ENCODE)                       \
    X(ANALYST_PB_LUA_DECODE)                       \
    X(ANALYST_PB_LUA_GETMSG)                       \
    X(ANALYST_NETIO_RUNNER_PROCESS)                \
    X(ANALYST_PACKET_DEL)                          \
    X(ANALYST_PACKET_CREATE)                       \
    X(ANALYST_P2B_FORWARD)                         \
    X(ANALYST_P2B_FORWARD_NOT_ALL)                 \
    X(ANALYST_P2B_FORWARD_ALL)

// Each ANALYST_TYPE_LIST entry becomes one enumerator in list order, so the first entry,
// ANALYST_NET_RUNNABLE_HANDLE_EVENTS, is 0 and ANALYST_SOCKET_WRITE_CALL_BACK is 1. ANALYST_MAX
// lands one past the last entry, so it equals the number of sections. It sizes
// TICK_ANALYSTST_STAT::tai and the names array, and CTickAnalyst ids index both.
enum ANALYST_TYPES {
// The X applied to the list: it turns each name into "name," so that ANALYST_MAX can follow the
// last entry directly. It is undefined straight after use, so the same list can be expanded again
// elsewhere with a different X.
#define ANALYST_TYPE_ENUM(name) name,
    // Ids are positions in the list. Inserting or reordering entries shifts every later id, and
    // then the dump labels and the per-thread table slots pair with other sections.
    ANALYST_TYPE_LIST(ANALYST_TYPE_ENUM)
#undef ANALYST_TYPE_ENUM
        ANALYST_MAX
};

// Names indexed by section id; iCountOfAnalystNames == ANALYST_MAX.
extern const char* const AnalystTypes[ANALYST_MAX];
// An id can be looked up here only when 0 <= id < iCountOfAnalystNames. The bound ANALYST_MAX
// fixes the array's length, so a definition with fewer initialisers leaves the trailing names null
// rather than failing to compile.
extern const int iCountOfAnalystNames;
