/*
 * Runs the gateway's outgoing keystone links. A link registers on connect (or after a challenge)
 * and leaves the manager's map on disconnect. It then schedules a ReconnectClock, which holds a
 * reference on the lost link and builds a fresh link from its settings. The own link reconnects
 * blocking, with the configured count and period, and the gateway is set to exit when its last try
 * fails. A cross-server link gets one non-blocking try, only while its host:port is still
 * configured and no task for it is listed. A file-level list of those keys and the manager's
 * pending map share unique_reconn_mutex.
 */
#include "KeystoneClientSocket.h"

#include <algorithm>
#include <cerrno>
#include <list>

#include "DebugMacros.h"
#include "KeystonePacketHandle.h"
#include "OpCodes.h"
#include "ProxyCrossData.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "net/StartIdentity.h"
#include "util/GlobalVars.h"
#include "util/LogService.h"

namespace {

// The reconnect registry: "host:port" of every target with a pending task.
Mutex unique_reconn_mutex;
std::list<std::string> socketreconnect;  // guarded by unique_reconn_mutex

// Shortest reconnect period, ms.
const unsigned MIN_RECONNECT_PERIOD_MS = 1000;
// A cross-server retry after a failed connect waits this many periods.
const unsigned FAILED_CONNECT_PERIODS = 10;

// Removes the first occurrence of key and ignores a key not listed; the tag in the log line tells
// which path removed it.
void eraseKey(const std::string& key, const char* tag) {
    AutoLock lock(unique_reconn_mutex);
    auto it = std::find(socketreconnect.begin(), socketreconnect.end(), key);
    if (it == socketreconnect.end()) return;
    SL_WARN("[P2B] delete " << tag << " " << *it << "host_port:" << key);
    socketreconnect.erase(it);
}

}  // namespace

// ---- KeystoneClientSocket ---------------------------------------------------------------------------------

KeystoneClientSocket::KeystoneClientSocket(KeystoneClientSocketMgr* mgr, const std::string& name, uint32_t harborType,
                                           uint32_t aid)
    : ThreadSocket(mgr, INVALID_FD, 0), m_mgr(mgr), m_aid(aid), m_harborType(harborType), m_expectedAid(aid) {
    setName(name.empty() ? "sckP2B" : name);
    // A server link: its queued output is never dropped (the hard bound counts as a lost link).
    setLinkKind(lkServer);
    setAwaitingRegistration(true);
}

// Runs on whichever thread drops the last reference; removePending ignores a link that is not
// listed.
KeystoneClientSocket::~KeystoneClientSocket() { m_mgr->removePending(this); }

void KeystoneClientSocket::Release() { delete this; }

bool KeystoneClientSocket::IsKeystoneSelf() const { return m_aid == m_mgr->getProxyCrossData()->getAid(); }

void KeystoneClientSocket::setAid(uint32_t aid) {
    m_aid = aid;
    // bindSocket refuses a link that is no longer connected, so m_aid can change while the map
    // stays as it was.
    m_mgr->bindSocket(aid, this);
}

std::string KeystoneClientSocket::reconnectKey() const {
    // The configured port wins over the socket's port, so the key matches the host:port of
    // getHostPort2Aid even when the host never resolved: host "h" configured with 7000 gives
    // "h:7000".
    const unsigned short port = m_configuredPort != 0 ? m_configuredPort : getPort();
    return getDstHost() + ":" + std::to_string(port);
}

void KeystoneClientSocket::onConnect() {
    // The own link connects blocking, on the main thread; cross-server links are paced by their own rules.
    if (IsKeystoneSelf())
        m_mgr->refusals().connected(getFd(), getDstHost(),
                                    m_configuredPort != 0 ? m_configuredPort : getPort());
    // registerAtConnect decides whether P2B_REGISTER goes now or waits for onChallenge.
    if (peerproof::registerAtConnect(m_proof)) sendRegister();
}

void KeystoneClientSocket::onChallenge(Packet* challenge) {
    if (peerproof::challenged(challenge, m_proof)) sendRegister();
}

void KeystoneClientSocket::sendRegister() {
    ProxyCrossData* pcd = m_mgr->getProxyCrossData();
    KeystonePacketHandle& kh = KeystonePacketHandle::getInstance();
    Packet* p = new Packet(0, P2B_REGISTER, 0, 72);
    p->writeUShort(pcd->getHarborType());
    p->writeUInt(pcd->getAid());
    p->writeString(kh.getHarborExternalIp().c_str());
    p->writeUInt(kh.getHarborExternalPort());
    // Trailing U64: this gateway's start identity, by which keystone tells a gateway started again (whose
    // clients are all gone) from a link that only dropped.
    p->writeUInt64(processStartIdentity());
    // Trailing after it (with the cluster secret): our nonce and proof, without which keystone refuses us.
    peerproof::append(p, peerproof::GATEWAY_TO_KEYSTONE, m_proof);
    kh.pushOutputPacket(this, p);
    // Only the own link's registrations feed the refusal tracker.
    if (IsKeystoneSelf()) m_mgr->refusals().registrationSent();
    SL_APP("[P2B] start to register to base, name=" << getName() << ", HarborType=" << pcd->getHarborType());
}

void KeystoneClientSocket::onDisconnect() {
    m_mgr->removeSocket(this);
    m_mgr->removePending(this);
    // The map and pending entries are dropped before the exit check, so a link closing at shutdown
    // still leaves both; only the reconnect is skipped.
    if (m_mgr->getProxyCrossData()->isExit()) return;
    SL_WARN("[P2B] KeystoneClientSocket (fd=" << getFd() << ", name=" << getName() << ", host=" << getIP()
                                              << ", port=" << getPort() << " is on disconnect!");
    // The own link closed before keystone accepted its registration: refused, tried again after a growing
    // wait.
    const unsigned refusalWait =
        IsKeystoneSelf() ? m_mgr->refusals().closed(std::max(
                               static_cast<unsigned>(m_mgr->getProxyCrossData()->getReconnectTimeSpan()),
                               MIN_RECONNECT_PERIOD_MS))
                         : 0;
    // immediately=true: a cross-server link that dropped retries after one period rather than ten.
    if (!m_bDontAutoReconnect) createReconnectTask(true, nullptr, refusalWait);
}

void KeystoneClientSocket::onNoBlockConnectFail() {
    m_mgr->removePending(this);
    // The task takes its own reference on this link; the frame drops the creation reference after this hook.
    if (!m_mgr->getProxyCrossData()->isExit()) createReconnectTask(false, nullptr);
}

void KeystoneClientSocket::createReconnectTask(bool immediately, bool* added, unsigned firstWaitMs) {
    if (m_bDontAutoReconnect) {
        SL_WARN("createReconnectTask has in!!!" << m_aid);
        return;
    }
    const std::string key = reconnectKey();
    if (getDstHost().empty()) SL_WARN("createReconnectTask: empty destination host, aid=" << m_aid);
    SL_WARN("createReconnectTask aid=" << m_aid << ", ip=" << getIP() << ", port=" << getPort() << ", key=" << key);
    const bool self = IsKeystoneSelf();
    {
        AutoLock lock(unique_reconn_mutex);
        // Only cross-server targets are deduplicated by key; the own link schedules a task even
        // with its key listed.
        if (!self && std::find(socketreconnect.begin(), socketreconnect.end(), key) != socketreconnect.end()) {
            SL_WARN("createReconnectTask has in!!!" << m_aid);
            return;
        }
    }
    ProxyCrossData* pcd = m_mgr->getProxyCrossData();
    // Own link: its count and period come from config, so count 5 and span 500 give 5 tries every
    // 1000 ms. Cross-server: one try, after ten periods when it follows a failed connect (span
    // 2000 gives 20000 ms) and otherwise after one.
    int repeat = static_cast<int>(pcd->getReconnectCount());
    unsigned period = static_cast<unsigned>(pcd->getReconnectTimeSpan());
    if (period < MIN_RECONNECT_PERIOD_MS) period = MIN_RECONNECT_PERIOD_MS;
    if (!self) {
        repeat = 1;
        if (!immediately) period *= FAILED_CONNECT_PERIODS;
    }
    // A configured count of 0 or less still gives one try.
    if (repeat < 1) repeat = 1;
    ReconnectClock* task = new ReconnectClock(this, "KeystoneReconnect", period, repeat, false);
    if (firstWaitMs != 0) task->firstWait(firstWaitMs);
    // The timer table takes the task; INVALID_KEY means it was refused.
    const unsigned k = Clock::addClock(task);
    if (k == Clock::INVALID_KEY) {
        task->Release();  // refused: it stays ours, and with it the reference on this link
        return;
    }
    if (added != nullptr) *added = true;
    SL_WARN("createReconnectTask key=" << key << ", period=" << period << ", repeat=" << repeat);
    AutoLock lock(unique_reconn_mutex);
    // The key is listed only after the timer accepted the task, so a refused task leaves no entry.
    socketreconnect.push_back(key);
}

// ---- ReconnectClock -----------------------------------------------------------------------------------------

KeystoneClientSocket::ReconnectClock::ReconnectClock(KeystoneClientSocket* oldSocket, const std::string& name,
                                                     unsigned periodMs, int repeat, bool immediately)
    : Clock(name, periodMs, repeat, immediately), m_oldSocket(oldSocket), m_periodMs(periodMs) {
    // This reference keeps the lost link, and with it its settings, alive until the task is
    // destroyed.
    m_oldSocket->applyRef();
    if (g_GlobalVars.bTraceSocketRef)
        SL_INFO("ReconnectClock +++ refcount:" << m_oldSocket->getRefCount() << m_oldSocket->getIdentity());
}

KeystoneClientSocket::ReconnectClock::~ReconnectClock() {
    if (g_GlobalVars.bTraceSocketRef)
        SL_INFO("ReconnectClock -- refcount:" << m_oldSocket->getRefCount() << m_oldSocket->getIdentity());
    m_oldSocket->releaseRef();
}

void KeystoneClientSocket::ReconnectClock::run() {
    KeystoneClientSocket* old = m_oldSocket;
    KeystoneClientSocketMgr* mgr = old->getKeystoneSocketMgr();
    const std::string key = old->reconnectKey();
    const int rest = getRestCount();
    // With no tries left the key is removed first, so a later task may be scheduled for this
    // target.
    if (rest <= 0) eraseKey(key, "0");
    const std::string host = old->getDstHost();
    const unsigned short port = old->m_configuredPort != 0 ? old->m_configuredPort : old->getPort();
    // Each try while keystone is away (its drop was said once): limited.
    SL_LIMITED("keystone reconnect run", SL_WARN,
               "[P2B] reconnect run, name=" << old->getName() << ", host=" << host << ", port=" << port
                                            << ", HarborType=" << old->getHarborType() << ", aid=" << old->getAid()
                                            << ", fd=" << old->getFd());
    // The fresh link copies the old one's settings; the old object is only read.
    KeystoneClientSocket* link = mgr->createThreadSocket(old->getName(), old->getHarborType(), old->getAid());
    link->setProxyClientPort(old->getProxyClientPort());
    link->setPkGroup(old->getPkGroup());
    link->setExpectedAid(old->getExpectedAid());
    link->setConfiguredPort(port);

    if (old->IsKeystoneSelf()) {
        // Blocking connect. On success the task is invalidated and the new link keeps its creation
        // reference, while registration proceeds from the link itself.
        if (link->connect(host, port)) {
            setValid(false);
            // Connected only: keystone may still refuse the registration (its answer, or the episode's line).
            SL_WARN("[P2B] reconnected, registering, host=" << host << ", port=" << port
                                                            << ", name=" << link->getName());
            return;
        }
        const int err = errno;
        SL_LIMITED("keystone reconnect try", SL_WARN,
                   "[P2B] Reconnect error, errno:" << err << ", reason:" << Socket::errorText(err)
                                                   << ", left count=" << rest);
        m_timeSpan = m_periodMs;  // after a refusal's first wait, the reconnect pace
        if (rest <= 0) {
            SL_WARN("[P2B] this is the last reconnect, but failed, application will exit now");
            ProxyCrossData* pcd = mgr->getProxyCrossData();
            peerretry::gaveUp("keystone", host, port, pcd->getReconnectCount(), m_periodMs);
            // The last try failed, so the whole gateway is set to exit.
            pcd->setExit(true);
        }
        // Gives back the creation reference of the link that did not connect.
        link->releaseRef();
        return;
    }

    // A copy of the configured targets: a target that was removed from the config stops being
    // retried.
    const std::map<std::string, uint32_t> configured = KeystonePacketHandle::getInstance().getHostPort2Aid();
    const bool stillConfigured = configured.count(key) != 0;
    SL_WARN("[P2B] reconnect target " << key << (stillConfigured ? " is configured" : " is no longer configured"));
    if (!stillConfigured) {
        setValid(false);
        link->releaseRef();
        eraseKey(key, "3");
        return;
    }
    // Listed as pending before the connect starts, because a failure reported on the epoll thread
    // removes it again.
    mgr->addPending(link->getExpectedAid(), link);
    if (!link->noBlockConnect(host, port)) {
        SL_WARN("[P2B] reconnect " << key << " failed to start, scheduled again");
        setValid(false);
        // The key is erased first because createReconnectTask refuses a listed cross-server key;
        // the new link then schedules its own task with the ten-period wait.
        eraseKey(key, "1");
        mgr->removePending(link);
        bool added = false;
        link->createReconnectTask(false, &added);
        // That task holds its own reference on the new link, so the creation reference is dropped.
        link->releaseRef();
        return;
    }
    // The connect started and its creation reference passed to the frame; on the last try the key
    // is cleared (a key already erased is ignored).
    if (rest <= 0) eraseKey(key, "2");
}

// ---- KeystoneClientSocketMgr ----------------------------------------------------------------------------

KeystoneClientSocketMgr::KeystoneClientSocketMgr(ProxyCrossData* crossData, PacketHandle* handle)
    : ThreadSocketMgr(crossData, handle), m_proxyCrossData(crossData) {}

KeystoneClientSocketMgr::~KeystoneClientSocketMgr() { destroyInputMap(m_inputQueue, "From ~KeystoneClientSocketMgr"); }

KeystoneClientSocket* KeystoneClientSocketMgr::createThreadSocket(const std::string& name, uint32_t harborType,
                                                                  uint32_t aid) {
    return new KeystoneClientSocket(this, name, harborType, aid);
}

void KeystoneClientSocketMgr::bindSocket(uint32_t aid, KeystoneClientSocket* link) {
    if (!link->isConnected()) {
        SL_ERRO("socket:" << static_cast<void*>(link) << " had disconnect, fd=" << link->getFd()
                          << ", name=" << link->getName() << ",ref socket:" << static_cast<void*>(link));
        return;
    }
    bindAid2Keystone(aid, link);
}

void KeystoneClientSocketMgr::bindAid2Keystone(uint32_t aid, KeystoneClientSocket* link) {
    MY_ASSERT(link);
    // Overwrites any earlier link bound under the same aid.
    m_aid2Keystones[aid] = link;
    if (link->IsKeystoneSelf()) {
        m_pKeystoneClientSocketSelf = link;
        // 0 marks the own link as present.
        m_ownLinkGoneSinceMs = 0;
    }
}

void KeystoneClientSocketMgr::removeSocket(KeystoneClientSocket* link) {
    MY_ASSERT(link);
    removeKeystone(link);
}

void KeystoneClientSocketMgr::removeKeystone(KeystoneClientSocket* link) {
    if (m_pKeystoneClientSocketSelf == link) {
        m_pKeystoneClientSocketSelf = nullptr;
        // Stamped with the main loop's ms clock when the own link leaves.
        m_ownLinkGoneSinceMs = g_GlobalVars.UNIX_MS_TIME;
    }
    auto it = m_aid2Keystones.find(link->getAid());
    // Another link bound under the same aid (a newer connection) stays.
    if (it != m_aid2Keystones.end() && it->second == link) m_aid2Keystones.erase(it);
}

KeystoneClientSocket* KeystoneClientSocketMgr::getKeystoneByAid(uint32_t aid) const {
    auto it = m_aid2Keystones.find(aid);
    return it == m_aid2Keystones.end() ? nullptr : it->second;
}

void KeystoneClientSocketMgr::getBaseAidAll(std::set<uint32_t>& aids) const {
    aids.clear();
    for (const auto& e : m_aid2Keystones) aids.insert(e.first);
}

void KeystoneClientSocketMgr::addPending(uint32_t aid, KeystoneClientSocket* link) {
    AutoLock lock(unique_reconn_mutex);
    // Shares the registry's mutex because the epoll thread also touches this map; a second link
    // for the same aid replaces the first.
    m_pending[aid] = link;
}

void KeystoneClientSocketMgr::removePending(KeystoneClientSocket* link) {
    AutoLock lock(unique_reconn_mutex);
    // Linear search by value; only the first entry naming this link is removed.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (it->second == link) {
            m_pending.erase(it);
            return;
        }
}

bool KeystoneClientSocketMgr::isPending(uint32_t aid) const {
    AutoLock lock(unique_reconn_mutex);
    return m_pending.count(aid) != 0;
}

bool KeystoneClientSocketMgr::reconnectPending(const std::string& key) {
    AutoLock lock(unique_reconn_mutex);
    return std::find(socketreconnect.begin(), socketreconnect.end(), key) != socketreconnect.end();
}
