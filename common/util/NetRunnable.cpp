#include "util/NetRunnable.h"

#include <errno.h>
#include <time.h>

#include "analyst/TickAnalyst.h"
#include "net/CrossData.h"
#include "net/ReadStalls.h"
#include "net/SocketMgr.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"
#include "util/ThreadSocketMgr.h"
#include "util/TimeUtil.h"

namespace {
// Wait when no shared state tells the epoll time-out.
const int DEFAULT_EPOLL_TIMEOUT_MS = 50;
// Pause after a failed wait, so a persistent error does not spin.
const long WAIT_ERROR_PAUSE_MS = 10;

uint64_t monotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

NetRunnable::NetRunnable(CrossData* pCrossData) : m_pCrossData(pCrossData) {}

void NetRunnable::addThreadSocketMgr(ThreadSocketMgr* mgr) {
    m_threadSocketMgrList.push_back(mgr);
}

void NetRunnable::run() {
    // DEBUG: a start that ends at once (exit code 2) may run this thread only after its last line.
    SL_DEBUG("epoll thread run");
    SocketMgr& mgr = SocketMgr::getInstance();
    uint64_t nextStatUS = 0;
    while (!isExit()) {
        CTickAnalyst pass(ANALYST_NET_RUN);
        const int timeout =
            m_pCrossData != nullptr ? m_pCrossData->getEpollTimeOut() : DEFAULT_EPOLL_TIMEOUT_MS;
        const int n = mgr.waitEvent(timeout);
        // Before the events are handed out: the reads they start forgive a stall that bunched their bytes.
        if (timeout >= 0)
            ReadStalls::process().noteWaitReturn(monotonicUs(), static_cast<uint64_t>(timeout) * 1000u);
        if (n < 0) {
            const int err = errno;
            if (err != EINTR) {
                SL_ERRO("WaitEvent(" << timeout << ") return < 0, errno:" << err);
                if (m_pCrossData != nullptr) m_pCrossData->getMainThreadCond().tryWait(WAIT_ERROR_PAUSE_MS);
            }
        } else if (n > 0) {
            mgr.handleEvents(n);
        }

        const uint64_t period = static_cast<uint64_t>(g_GlobalVars.PROFILE_STAT_PERIOD_US);
        if (period == 0) continue;
        const uint64_t now = GetTimeUS();
        if (nextStatUS == 0) {
            nextStatUS = now + period;
        } else if (now >= nextStatUS) {
            for (ThreadSocketMgr* m : m_threadSocketMgrList) m->OnTimer(now);
            OnIdle_Thread_5Minutes(now, false);
            nextStatUS = now + period;
        }
    }
    TickAnalystFree();
    SL_WARN("EpollThread exit! isExit");
}
