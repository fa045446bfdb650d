// keystone: the central game server. Usage: keystone <config>.
#include "CommanderSocket.h"
#include "CommanderSocketHandle.h"
#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "Keystone.h"
#include "KeystoneCrossData.h"
#include "ProxyPacketHandle.h"
#include "ProxySocket.h"
#include "TerrainPacketHandle.h"
#include "TerrainSocket.h"
#include "util/LogService.h"
#include "util/NetRunnable.h"

int main(int argc, char** argv) {
    // A start that ends on a setting ends its log as any other exit does.
    log_service::instance()->setStopName("keystone");
    Keystone app;
    app.startUp(argc, argv);
    app.initLogger();

    KeystoneCrossData* cross = KeystoneCrossData::getInstance();
    NetRunnable* runnable = new NetRunnable(cross);  // freed by its thread when it ends

    // Managers in the order the main loop handles their packets.
    DatabaseSocketMgr dbMgr(cross, sDatabasePacketHandle);
    app.addPacketHandle(sDatabasePacketHandle);
    runnable->addThreadSocketMgr(&dbMgr);
    ProxySocketMgr proxyMgr(cross, sProxyPacketHandle);
    app.addPacketHandle(sProxyPacketHandle);
    runnable->addThreadSocketMgr(&proxyMgr);
    TerrainSocketMgr terrainMgr(cross, sTerrainPacketHandle);
    app.addPacketHandle(sTerrainPacketHandle);
    runnable->addThreadSocketMgr(&terrainMgr);
    CommanderSocketMgr commanderMgr(cross, sCommanderSocketHandle);
    app.addPacketHandle(sCommanderSocketHandle);
    runnable->addThreadSocketMgr(&commanderMgr);

    app.setManagers(&dbMgr, &proxyMgr, &terrainMgr, &commanderMgr);
    app.setCrossData(cross);
    app.setNetRunnable(runnable);
    app.initialize();
    app.process();
    return app.shutdown();
}
