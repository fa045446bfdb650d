// NetRunnable: the body of the epoll thread "NetThread". Each pass waits on the process-wide epoll set for up
// to Epoll.TimeOut ms and lets SocketMgr hand every ready socket to its I/O thread; once per statistics
// period it runs the traffic report of every registered socket manager. Managers are added on the main thread
// before the thread starts and are not owned. The owning Thread frees the body when it ends.
#pragma once

#include <cstdint>

#include "SafeVec.h"
#include "thread/Thread.h"

class ThreadSocketMgr;
class CrossData;

typedef CSafeVec<ThreadSocketMgr*> ThreadSocketMgrList;

class NetRunnable : public Runnable {
public:
    explicit NetRunnable(CrossData* pCrossData);
    ~NetRunnable() override {}

    const char* GetClassName() override { return "NetRunnable"; }
    void run() override;

    // Main thread, before the thread starts.
    void addThreadSocketMgr(ThreadSocketMgr* mgr);

private:
    ThreadSocketMgrList m_threadSocketMgrList;
    CrossData* m_pCrossData;  // not owned
};
