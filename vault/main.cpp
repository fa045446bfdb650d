// vault: the database server. main builds the frame objects in handling order and runs the main loop.
#include "ClientSocket.h"
#include "ClientSocketPacketHandle.h"
#include "Vault.h"
#include "VaultCrossData.h"
#include "util/AppName.h"
#include "util/LogService.h"
#include "util/NetRunnable.h"

namespace {
const int registered = (setAppNameBase("VaultApp"), 0);
}

int main(int argc, char** argv) {
    (void)registered;
    // A start that ends on a setting ends its log as any other exit does.
    log_service::instance()->setStopName("vault");
    static Vault app;
    app.startUp(argc, argv);
    app.initLogger();
    ClientSocketPacketHandle& handle = ClientSocketPacketHandle::getInstance();
    handle.setVault(&app);
    VaultCrossData& data = VaultCrossData::getInstance();
    {
        // The manager outlives every worker: the workers are joined in prepareExit (inside safeExit).
        ClientSocketMgr mgr(&data, &handle);
        NetRunnable* runnable = new NetRunnable(&data);  // freed by its thread
        runnable->addThreadSocketMgr(&mgr);
        app.addPacketHandle(&handle);
        app.setCrossData(&data);
        app.setNetRunnable(runnable);
        app.setMainMgr(&mgr);
        app.initialize();
        app.process();
        app.safeExit(0);
        app.setMainMgr(nullptr);
    }
    App::stopsWith("vault", 0);
    return 0;
}
