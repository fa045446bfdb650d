// terrain: the scene server. Usage: terrain <config file> <scene-server id>.
#include <cstdlib>
#include <memory>

#include "DatabasePacketHandle.h"
#include "DatabaseSocket.h"
#include "KeptStates.h"
#include "KeystonePacketHandle.h"
#include "KeystoneSocket.h"
#include "ObjectMgr.h"
#include "Terrain.h"
#include "TerrainAoi.h"
#include "TerrainCrossData.h"
#include "net/Packet.h"
#include "net/PeerRetry.h"
#include "util/AppName.h"
#include "util/LogService.h"
#include "util/NetRunnable.h"

namespace {
const int registered = (setAppNameBase("TerrainApp"), 0);
}

int main(int argc, char** argv) {
    (void)registered;
    if (argc > 2) setAppID(static_cast<uint32_t>(atoi(argv[2])));
    TerrainCrossData& crossData = TerrainCrossData::getInstance();
    static Terrain app;
    app.setCrossData(&crossData);
    // A start that ends on a setting ends its log as any other exit does.
    log_service::instance()->setStopName("scene server");
    app.startUp(argc, argv);
    app.initLogger();
    crossData.OnAppInit(&app);

    NetRunnable* runnable = new NetRunnable(&crossData);  // freed by its thread when it ends
    std::unique_ptr<DatabaseSocketMgr> databaseMgr(
        new DatabaseSocketMgr(&crossData, &DatabasePacketHandle::getInstance()));
    app.addPacketHandle(&DatabasePacketHandle::getInstance());
    runnable->addThreadSocketMgr(databaseMgr.get());
    std::unique_ptr<KeystoneSocketMgr> keystoneMgr(
        new KeystoneSocketMgr(&crossData, &KeystonePacketHandle::getInstance()));
    app.addPacketHandle(&KeystonePacketHandle::getInstance());
    runnable->addThreadSocketMgr(keystoneMgr.get());

    app.setNetRunnable(runnable);
    app.initialize();
    app.process();

    app.keepUnsavedStates();
    KeptStates::getInstance().markStopped();
    app.safeExit(0);
    ObjectMgr::getInstance().OnAppExit();
    terrainAoiExit();
    crossData.OnAppExit();
    SL_APP(
        "Mem Packet Num:" << static_cast<int64_t>(Packet::ms_new_count.load() - Packet::ms_del_count.load()));
    keystoneMgr.reset();
    databaseMgr.reset();
    // Gave up on a peer: a failure, unless the stop kept states (their own code).
    const int code = peerretry::exitCode(app.getExitCode());
    App::stopsWith("scene server", code);
    return code;
}
