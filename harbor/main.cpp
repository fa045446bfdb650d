// harbor: the client gateway. main wires the keystone links' manager first, then the clients' manager, so
// every tick handles the links' packets before the clients'.
#include "ClientPacketHandle.h"
#include "ClientSocket.h"
#include "KeystoneClientSocket.h"
#include "KeystonePacketHandle.h"
#include "Proxy.h"
#include "ProxyCrossData.h"
#include "analyst/OpcodesRank.h"
#include "util/AppName.h"
#include "util/LogService.h"
#include "net/PeerRetry.h"
#include "util/NetRunnable.h"

namespace {
const int registered = (setAppNameBase("HarborApp"), 0);
}  // namespace

int main(int argc, char** argv) {
    (void)registered;
    g_bHarbor = true;
    // A start that ends on a setting ends its log as any other exit does.
    log_service::instance()->setStopName("harbor");
    static Proxy proxy;
    proxy.startUp(argc, argv);
    proxy.initLogger();

    ProxyCrossData& crossData = ProxyCrossData::getInstance();
    NetRunnable* net = new NetRunnable(&crossData);

    KeystonePacketHandle& linkHandle = KeystonePacketHandle::getInstance();
    linkHandle.setProxy(&proxy);
    KeystoneClientSocketMgr* links = new KeystoneClientSocketMgr(&crossData, &linkHandle);
    proxy.addPacketHandle(&linkHandle);
    net->addThreadSocketMgr(links);

    ClientPacketHandle& clientHandle = ClientPacketHandle::getInstance();
    ClientSocketMgr* clients = new ClientSocketMgr(&crossData, &clientHandle);
    proxy.addPacketHandle(&clientHandle);
    net->addThreadSocketMgr(clients);
    crossData.setClientSocketMgr(clients);
    proxy.setManagers(clients, links);

    proxy.setCrossData(&crossData);
    proxy.setNetRunnable(net);
    proxy.initialize();
    proxy.process();
    proxy.safeExit(0);
    crossData.OnAppExit();
    crossData.setClientSocketMgr(nullptr);
    delete clients;
    delete links;
    // Gave up on its keystone after the reconnect tries: a failure, which a service manager restarts. The
    // frame's exit line says 0 either way: the last line names the code the process ends with.
    const int code = peerretry::exitCode(0);
    App::stopsWith("harbor", code);
    return code;
}
