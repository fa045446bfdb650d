#include "ClientSocket.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "AddressBound.h"
#include "ClientPacketHandle.h"
#include "DebugMacros.h"
#include "KeystoneClientSocket.h"
#include "KeystonePacketHandle.h"
#include "OpCodes.h"
#include "ProxyCrossData.h"
#include "analyst/CounterStat.h"
#include "net/Packet.h"
#include "net/ReadStalls.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

// ---- ClientSocket ---------------------------------------------------------------------------------------

std::atomic<uint32_t> ClientSocket::ms_live{0};

namespace {

// Bytes of a client packet on the wire: small header, body, sequence number.
const uint64_t CLIENT_WIRE_OVERHEAD = SMALL_HDR_SIZE + CLIENT_PKG_SEQ_SIZE;

RateCuts& rateCuts() {
    static RateCuts* s_cuts = new RateCuts();  // never destroyed: I/O threads may read while the process ends
    return *s_cuts;
}

uint64_t monotonicUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

ClientSocket::ClientSocket(ClientSocketMgr* mgr, int fd, uint32_t recvBufferSize)
    : ThreadSocket(mgr, fd, recvBufferSize), m_clientMgr(mgr), m_stalledSeenUs(ReadStalls::process().totalUs()) {
    ms_live.fetch_add(1, std::memory_order_relaxed);
    setName("sckP2C");
    // The frame's client output bound applies: a client that does not read is disconnected, not buffered.
    setLinkKind(lkClient);
}

ClientSocket::~ClientSocket() {
    if (!m_handlePacketList.empty())
        SL_LIMITED_BY(clientConnectionLog(), SL_ERRO,
                      "Socket(addr=" << static_cast<void*>(this) << ", fd=" << getFd() << ", name="
                                     << getName() << ") is net error, remove packet from handlepacketlist!");
    for (Packet* p : m_handlePacketList) p->decRef();
    m_handlePacketList.clear();
    if (m_holdsPlace) AddressCounts::clients().give(m_placeAddr);
    ms_live.fetch_sub(1, std::memory_order_relaxed);
}

int ClientSocket::onRead(Packet* packet) {
    if (!m_rateCut) {
        const ProxyCrossData& cd = ProxyCrossData::getInstance();
        const uint64_t admitted = m_admittedKey.load(std::memory_order_acquire);
        const bool loggedIn = admitted != 0;
        const uint64_t bytes = packet->dataSize() + CLIENT_WIRE_OVERHEAD;
        const uint32_t pps = loggedIn ? cd.getClientPacketsPerSecond() : cd.getUnregisteredPacketsPerSecond();
        const uint32_t bps = loggedIn ? cd.getClientBytesPerSecond() : cd.getUnregisteredBytesPerSecond();
        const uint64_t now = monotonicUs();
        const uint64_t stalled = ReadStalls::process().totalUs();
        if (stalled != m_stalledSeenUs) {
            // Reading stood still since the last packet: what the client sent meanwhile comes at once. What
            // was waiting then is this packet, the rest of the last read and the socket's receive queue.
            int queued = 0;
            if (::ioctl(ioFd(), FIONREAD, &queued) != 0 || queued < 0) queued = 0;
            const uint64_t waiting =
                bytes + static_cast<uint64_t>(m_readBuffer.getSizeRead()) + static_cast<uint64_t>(queued);
            m_rate.forgive(stalled - m_stalledSeenUs, waiting, now, pps, bps);
            m_stalledSeenUs = stalled;
        }
        if (loggedIn && admitted != m_admittedSeen) {
            // The first packet since an admission: an account cut lately gets no fresh burst.
            m_admittedSeen = admitted;
            if (rateCuts().recent(admitted, now)) m_rate.withoutBurst(now, pps, bps);
        }
        if (m_rate.take(bytes, now, pps, bps)) return ThreadSocket::onRead(packet);
        m_rateCut = true;
        if (loggedIn) rateCuts().note(admitted, now);
        logRateCut(this, loggedIn, bytes);
        netErrorOccur(-1, "client rate exceeded");
    }
    packet->decRef();
    return 0;
}

void ClientSocket::logRateCut(const ClientSocket* s, bool loggedIn, uint64_t bytes) {
    const ProxyCrossData& cd = ProxyCrossData::getInstance();
    SL_LIMITED("client rate exceeded", SL_WARN,
               "client rate exceeded, disconnect fd="
                   << s->getFd() << ", ip=" << s->getIP() << ", pid=" << s->getSocketPid()
                   << ", loggedIn=" << (loggedIn ? 1 : 0) << ", packetBytes=" << bytes << ", bound="
                   << (loggedIn ? cd.getClientPacketsPerSecond() : cd.getUnregisteredPacketsPerSecond())
                   << " packets/s, "
                   << (loggedIn ? cd.getClientBytesPerSecond() : cd.getUnregisteredBytesPerSecond())
                   << " bytes/s");
}

void ClientSocket::Release() { delete this; }

void ClientSocket::setKey(uint32_t aid, uint32_t pid) {
    m_key.store(ClientSocketMgr::makeKey(aid, pid), std::memory_order_relaxed);
    setSocketPid(pid);
    AutoLock lock(m_changeNameLock);
    std::string name = getName();
    if (name.empty() || name.back() != ')') {
        char tail[32];
        std::snprintf(tail, sizeof(tail), ",%d:%d)", static_cast<int>(aid), static_cast<int>(pid));
        setName(name + tail);
    }
}

void ClientSocket::rename(const std::string& name) {
    AutoLock lock(m_changeNameLock);
    setName(name);
}

void ClientSocket::onConnect() {
    {
        AutoLock lock(m_changeNameLock);
        setName("P2C(" + getIP());
    }
    updateLastTime();
    m_clientMgr->watchNewConnection(this);
}

void ClientSocket::onDisconnect() {
    // A client that never logged in is one of any number a peer can open; one that did may log in and leave
    // again as often as it likes: the line is limited, a kind of its own for each.
    static LogLimiter& s_loggedInLog = *new LogLimiter("logged-in client closed", APP);
    SL_LIMITED_BY(m_isLoginIn ? s_loggedInLog : clientConnectionLog(), SL_APP,
                  "p2c onDisconnect fd=" << getFd() << ", name=" << getName() << ", aid=" << getClientAid()
                                         << ", pid=" << getPid() << ", isLoginIn=" << (m_isLoginIn ? 1 : 0)
                                         << ",ref:" << getRefCount());
    m_clientMgr->removeClientSocket(this);
    if (m_isLoginIn) ClientPacketHandle::getInstance().handleLogout(this);
    if (m_isQueue) m_clientMgr->removeDelaySocket(this);
    Socket::onDisconnect();
}

void ClientSocket::onOverTime() {
    if (m_isShutdowned.exchange(true)) return;
    SL_LIMITED_BY(clientConnectionLog(), SL_ERRO,
                  "Client Socket, fd=" << getFd() << ", name=" << getName() << ", pid=" << getPid()
                                       << " overtime, close it!"
                                       << ",ref socket:" << static_cast<void*>(this));
    shutdown();
}

bool ClientSocket::afterSendPacket(Packet* packet) {
    // I/O thread: the player id is read through its atomic copy (the main thread may be registering).
    const char* line = nullptr;
    bool warn = false;
    switch (packet->getOpCode()) {
        case CLIENT_KICKPLAYER_BY_OTHER:
            SL_WARN("Socket(fd=" << getFd() << ")  kicked by other! it will be shutdown" << ",pid=" << getSocketPid());
            shutdown();
            return true;
        case CLIENT_KICKPLAYER_BY_GM:
            SL_WARN("Socket(fd=" << getFd() << ")  kicked by gm! it will be shutdown" << ",pid=" << getSocketPid());
            shutdown();
            return true;
        case CLIENT_INIT_DATA_ERROR:
            if (isKeystoneGone())
                SL_INFO("Socket(fd=" << getFd()
                                     << ") its keystone no longer has its player! it will be shutdown"
                                     << ",pid=" << getSocketPid());
            else if (isKeystoneAwayTold())
                // One per client of the keystone away, after the one line that counts them.
                SL_LIMITED("client of a keystone away closed", SL_INFO,
                           "Socket(fd=" << getFd() << ") its keystone is away! it will be shutdown"
                                        << ",pid=" << getSocketPid());
            else
                // keystone ended the client's session (its scene server went, a move or an entry that waited
                // too long) and logged why; the client logs in again. Once per player of a scene server gone.
                SL_LIMITED("client session ended by keystone", SL_WARN,
                           "Socket(fd=" << getFd() << ") enter scene error! it will be shutdown"
                                        << ",pid=" << getSocketPid());
            shutdown();
            return true;
        case CLIENT_REGISTER: {
            if (packet->dataSize() < 1) return false;
            switch (packet->datas()[0]) {
                case 1: line = "RET_NOTFOUNDKEYSTONE"; break;
                case 3: line = "RET_PARAM_ERROR"; break;
                case 4: {
                    const char* why = m_refusal.load();
                    line = why != nullptr ? why : "register refused: wrong register digest";
                    break;
                }
                case 5: line = "RET_MAX_DELAY_PLAYER_NUM"; warn = true; break;
                default: return false;
            }
            break;
        }
        default:
            return false;
    }
    // The register results are the client's to cause, as often as it connects.
    static LogLimiter& s_resultLog = *new LogLimiter("register result");
    if (s_resultLog.allow()) {
        if (warn)
            SL_WARN(line << ", socket(addr=" << static_cast<void*>(this)
                         << ", packid=" << packet->getPacketId() << ", fd=" << getFd()
                         << ", name=" << getName() << ") will be shutdown!"
                         << ",pid=" << getSocketPid());
        else
            SL_ERRO(line << ", socket(addr=" << static_cast<void*>(this)
                         << ", packid=" << packet->getPacketId() << ", fd=" << getFd()
                         << ", name=" << getName() << ") will be shutdown!"
                         << ",pid=" << getSocketPid());
    }
    shutdown();
    return true;
}

void ClientSocket::sendLogout(bool softLeave) {
    // Twice per login of a client that leaves: limited.
    SL_LIMITED("send MSG_LOGOUT", SL_INFO,
               "Send MSG_LOGOUT to Keystone fd=" << getFd() << ", pid=" << getPid() << ", isGameLogin="
                                                 << m_isGameLogin << ",bSoftLeave=" << softLeave);
    if (!m_isLoginIn) return;
    if (isKeystoneGone()) {
        SL_INFO("MSG_LOGOUT not sent: keystone aid=" << m_baseAid << " no longer has pid=" << getPid());
        return;
    }
    KeystonePacketHandle& kh = KeystonePacketHandle::getInstance();
    KeystoneClientSocket* link = kh.getKeystoneClientSocketMgr()->getKeystoneByAid(m_baseAid);
    if (!takesLogout(link)) {
        // The clients told that their keystone is away all leave at once: their kept logouts are expected.
        if (isKeystoneAwayTold())
            SL_LIMITED("logout kept for a keystone away", SL_INFO,
                       "MSG_LOGOUT kept until keystone aid=" << m_baseAid << " is back, pid=" << getPid());
        else
            // A client leaving in the first seconds of an outage or a restart: expected, and as many as leave.
            SL_LIMITED("logout kept for a keystone not found", SL_INFO,
                       "ClientSocket::sendLogout => Could not found keystone pid=" << getPid()
                                                                                   << ", baseAid=" << m_baseAid);
        m_clientMgr->keepLogout(m_baseAid, KeptLogouts::Entry{getKey(), m_isGameLogin, softLeave});
        return;
    }
    kh.pushOutputPacket(link, makeLogout(getKey(), m_isGameLogin, softLeave));
}

bool ClientSocket::takesLogout(const Socket* link) {
    // A link that met a network error writes nothing more, though it stays connected until the main thread's
    // sweep disconnects it: a logout pushed there would be lost, so it waits for the link's return like one
    // that found no link at all.
    return link != nullptr && link->isConnected() && !link->isNetErrorOccur();
}

Packet* ClientSocket::makeLogout(uint64_t key, bool gameLogin, bool softLeave) {
    Packet* p = new Packet(ProxyCrossData::getInstance().getNextPackId(), MSG_LOGOUT, 2);
    p->setUid(key);
    p->writeBool(gameLogin);
    p->writeBool(softLeave);
    return p;
}

void ClientSocket::addHandlePacketList(PacketList& packets) {
    for (Packet* p : packets) {
        m_backlogBytes += p->contentSize();
        m_handlePacketList.push_back(p);
    }
}

Packet* ClientSocket::popHandlePacket() {
    if (m_handlePacketList.empty()) return nullptr;
    Packet* p = m_handlePacketList.front();
    m_handlePacketList.pop_front();
    m_backlogBytes -= p->contentSize();
    return p;
}

// ---- ClientSocketMgr ------------------------------------------------------------------------------------

ClientSocketMgr::ClientSocketMgr(ProxyCrossData* crossData, PacketHandle* handle)
    : ThreadSocketMgr(crossData, handle), m_proxyCrossData(crossData) {}

ClientSocketMgr::~ClientSocketMgr() { releaseAuthWatch(); }

ClientPacketHandle* ClientSocketMgr::getClientPacketHandle() const {
    return static_cast<ClientPacketHandle*>(m_pPacketHandle);
}

ClientSocket* ClientSocketMgr::createThreadSocket(int fd) {
    ClientSocket* s = new ClientSocket(this, fd, g_uMaxClientPkgSize.load());
    s->updateLastTime();
    s->setId(m_ClientSocketIdCurrent * 1000);
    ++m_ClientSocketIdCurrent;
    if (g_GlobalVars.bTraceSocketRef)
        SL_INFO("ClientSocketMgr::createThreadSocket" << ",pSocket=" << static_cast<void*>(s) << ",name="
                                                      << s->getName() << ",socketid:" << s->getId() << ",fd=" << fd);
    return s;
}

void ClientSocketMgr::watchNewConnection(ClientSocket* s) {
    s->applyRef();  // the deadline watch's own
    const uint64_t deadline =
        g_GlobalVars.UNIX_MS_TIME + static_cast<uint64_t>(m_proxyCrossData->getAuthDeadlineSeconds()) * 1000;
    AutoLock lock(m_authMutex);
    m_authWatch.push_back(AuthWatch{s, deadline});
}

void ClientSocketMgr::checkAuthDeadlines(uint64_t nowMs) {
    if (nowMs < m_nextAuthPassMs) return;
    m_nextAuthPassMs = nowMs + AUTH_PASS_PERIOD_MS;
    // Entries leave as soon as their connection no longer needs watching, so a burst of short connections does
    // not keep their objects alive until the deadline.
    std::vector<ClientSocket*> done;
    std::vector<ClientSocket*> late;
    {
        AutoLock lock(m_authMutex);
        std::deque<AuthWatch> kept;
        for (AuthWatch& w : m_authWatch) {
            ClientSocket* s = w.socket;
            if (!s->isConnected() || s->isLoginIn() || s->isQueue() || s->getKey() != 0)
                done.push_back(s);
            else if (w.deadlineMs <= nowMs)
                late.push_back(s);
            else
                kept.push_back(w);
        }
        m_authWatch.swap(kept);
    }
    for (ClientSocket* s : late) {
        SL_LIMITED_BY(clientConnectionLog(), SL_WARN,
                      "client fd=" << s->getFd() << ", socket=" << static_cast<void*>(s)
                                   << " did not register in time, close it");
        s->shutdown();
        s->releaseRef();
    }
    for (ClientSocket* s : done) s->releaseRef();
}

void ClientSocketMgr::shutdownUnregistered() {
    AutoLock lock(m_authMutex);
    for (AuthWatch& w : m_authWatch)
        if (w.socket->isConnected() && !w.socket->isLoginIn() && !w.socket->isQueue()) w.socket->shutdown();
}

void ClientSocketMgr::releaseAuthWatch() {
    std::deque<AuthWatch> watch;
    {
        AutoLock lock(m_authMutex);
        watch.swap(m_authWatch);
    }
    for (AuthWatch& w : watch) w.socket->releaseRef();
}

ClientSocket* ClientSocketMgr::getClientSocketById(uint64_t key, bool needRef) {
    m_aidPid2ClientLock.readLock();
    ClientSocket* s = nullptr;
    auto it = m_aidPid2ClientSocket.find(key);
    if (it != m_aidPid2ClientSocket.end()) {
        s = it->second;
        if (needRef) {
            s->applyRef();
            if (g_GlobalVars.bTraceSocketRef)
                SL_INFO("ClientSocketMgr::getClientSocketByIdBBB +++ refcount:" << s->getRefCount() << s->getIdentity());
        }
    }
    m_aidPid2ClientLock.unlock();
    return s;
}

void ClientSocketMgr::bindAidPid2Client(uint32_t aid, uint32_t pid, uint32_t baseAid, ClientSocket* socket) {
    MY_ASSERT(socket->getKey() == makeKey(aid, pid));
    if (!socket->isConnected()) {
        SL_ERRO("socket:" << static_cast<void*>(socket) << " had disconnect, fd=" << socket->getFd()
                          << ", name=" << socket->getName());
        return;
    }
    const uint64_t key = makeKey(aid, pid);
    m_aidPid2ClientLock.writeLock();
    m_keySet.insert(key);
    m_aidPid2ClientSocket[key] = socket;
    socket->setBaseAid(baseAid);
    m_snapshotDirty.store(true, std::memory_order_release);
    m_aidPid2ClientLock.unlock();
}

void ClientSocketMgr::removeClientSocket(ClientSocket* socket) {
    const uint64_t key = socket->getKey();
    m_aidPid2ClientLock.writeLock();
    auto it = m_aidPid2ClientSocket.find(key);
    if (it != m_aidPid2ClientSocket.end() && it->second == socket) {
        m_aidPid2ClientSocket.erase(it);
        m_keySet.erase(key);
        m_snapshotDirty.store(true, std::memory_order_release);
    }
    m_aidPid2ClientLock.unlock();
}

void ClientSocketMgr::setCaps(uint32_t maxOnline, uint32_t maxWait) {
    m_maxPlayerNum = maxOnline;
    m_maxWaitPlayerNum = maxWait;
    m_keptBound = std::max(m_keptBound, static_cast<size_t>(maxOnline) + maxWait);
}

KeptLogouts::Result ClientSocketMgr::keepLogout(uint32_t baseAid, const KeptLogouts::Entry& entry) {
    // Every player that can leave while the link is down was online or waiting when it went down (no one
    // registers without the link), so the caps bound what one keystone can miss. Players admitted under
    // higher caps stay online when a reload lowers them: the largest caps so far are the bound.
    const size_t bound =
        std::max(m_keptBound, static_cast<size_t>(m_maxPlayerNum) + m_maxWaitPlayerNum);
    const KeptLogouts::Result r = m_keptLogouts.keep(baseAid, entry, bound);
    if (r == KeptLogouts::DROPPED)
        SL_ERRO("MSG_LOGOUT lost, " << bound << " logouts already kept for keystone aid=" << baseAid
                                    << ", pid=" << static_cast<uint32_t>(entry.key)
                                    << ", aid=" << static_cast<uint32_t>(entry.key >> 32));
    return r;
}

void ClientSocketMgr::sendKeptLogouts(uint32_t aid, KeystoneClientSocket* link) {
    const std::vector<KeptLogouts::Entry> kept = m_keptLogouts.take(aid);
    if (kept.empty()) return;
    KeystonePacketHandle& kh = KeystonePacketHandle::getInstance();
    // The player of a key bound again meanwhile has sent nothing on this new link yet, so its logout still
    // comes first, as it would have with the link up: keystone then takes its login as a reconnect.
    for (const KeptLogouts::Entry& e : kept) {
        SL_INFO("Send kept MSG_LOGOUT to Keystone aid=" << aid << ", pid=" << static_cast<uint32_t>(e.key)
                                                        << ", isGameLogin=" << e.gameLogin
                                                        << ",bSoftLeave=" << e.softLeave);
        kh.pushOutputPacket(link, ClientSocket::makeLogout(e.key, e.gameLogin, e.softLeave));
    }
    SL_APP("sent " << kept.size() << " kept MSG_LOGOUT to keystone aid=" << aid << ", name=" << link->getName());
}

size_t ClientSocketMgr::closeClientsOfPlayersGone(uint32_t aid) {
    const size_t kept = m_keptLogouts.take(aid).size();
    const std::vector<ClientSocket*> served = servedBy(aid, false);
    SL_WARN("keystone aid=" << aid << " answered with a new identity: closing its " << served.size()
                            << " clients so that they log in again, " << kept << " kept logouts dropped");
    ClientPacketHandle& ch = ClientPacketHandle::getInstance();
    for (ClientSocket* c : served) {
        c->setKeystoneGone();
        // One told already while keystone was away is closing: no second code 6.
        if (!c->isKeystoneAwayTold()) ch.pushOutputPacket(c, new Packet(0, CLIENT_INIT_DATA_ERROR, 0));
    }
    return served.size();
}

std::vector<ClientSocket*> ClientSocketMgr::servedBy(uint32_t aid, bool untoldOnly) {
    std::vector<ClientSocket*> served;
    m_aidPid2ClientLock.readLock();
    for (const auto& entry : m_aidPid2ClientSocket)
        if (entry.second->getBaseAid() == aid && !(untoldOnly && entry.second->isKeystoneAwayTold()))
            served.push_back(entry.second);
    m_aidPid2ClientLock.unlock();
    return served;
}

size_t ClientSocketMgr::tellClientsKeystoneAway(uint32_t aid, time_t awaySeconds) {
    const std::vector<ClientSocket*> served = servedBy(aid, true);
    if (served.empty()) return 0;
    // Once per absence, and once for each client admitted from the queue meanwhile: limited.
    SL_LIMITED(
        "clients of a keystone away told", SL_WARN,
        "keystone aid=" << aid << " is away " << awaySeconds << " s: its " << served.size()
                        << " clients are told their session ended (code 6) and closed; their logouts wait "
                           "for its return");
    ClientPacketHandle& ch = ClientPacketHandle::getInstance();
    for (ClientSocket* c : served) {
        c->setKeystoneAwayTold();
        ch.pushOutputPacket(c, new Packet(0, CLIENT_INIT_DATA_ERROR, 0));
    }
    return served.size();
}

void ClientSocketMgr::getUids(KeySet& keys) {
    m_aidPid2ClientLock.readLock();
    keys = m_keySet;
    m_aidPid2ClientLock.unlock();
}

ClientSocketMgr::KeySnapshot ClientSocketMgr::getKeySnapshot() {
    AutoLock lock(m_snapshotMutex);
    if (m_snapshotDirty.exchange(false, std::memory_order_acq_rel) || !m_snapshot) {
        m_aidPid2ClientLock.readLock();
        std::shared_ptr<std::vector<uint64_t>> keys = std::make_shared<std::vector<uint64_t>>(m_keySet.begin(),
                                                                                                m_keySet.end());
        m_aidPid2ClientLock.unlock();
        m_snapshot = keys;
    }
    return m_snapshot;
}

size_t ClientSocketMgr::getClientSocketSize() {
    m_aidPid2ClientLock.readLock();
    const size_t n = m_aidPid2ClientSocket.size();
    m_aidPid2ClientLock.unlock();
    return n;
}

void ClientSocketMgr::incPlayerNum() {
    ++m_curPlayerNum;
    GetNetStatic().AddConnCount(1);
    GetPlayerCount()->Incre();
    // The count moves with every login and leave: limited (the statistics report carries it anyway).
    SL_LIMITED("online count up", SL_STAT,
               "Curr online player num ++:" << m_curPlayerNum << ",max=" << GetPlayerCount()->i64CountMax);
}

void ClientSocketMgr::decPlayerNum() {
    GetPlayerCount()->Decre();
    if (m_curPlayerNum == 0) return;
    --m_curPlayerNum;
    GetNetStatic().AddConnCount(-1);
    SL_LIMITED("online count down", SL_STAT, "Curr online player num --:" << m_curPlayerNum);
}

void ClientSocketMgr::addDelaySocket(uint32_t baseAid, ClientSocket* socket) {
    socket->setBaseAid(baseAid);
    socket->setQueue(true);
    m_delayList.push_back(socket);
}

void ClientSocketMgr::removeDelaySocket(ClientSocket* socket) {
    socket->setQueue(false);
    m_delayList.remove(socket);
}

size_t ClientSocketMgr::delayPosition(const ClientSocket* socket) const {
    size_t pos = 1;
    for (const ClientSocket* s : m_delayList) {
        if (s == socket) return pos;
        ++pos;
    }
    return 0;
}

// ---- ClientListenSocket -------------------------------------------------------------------------------------

ClientListenSocket::ClientListenSocket(ClientSocketMgr* mgr, unsigned short port, const std::string& address)
    : ListenSocket(port, address), m_mgr(mgr) {}

void ClientListenSocket::Release() { delete this; }

Socket* ClientListenSocket::createSocket(int fd) {
    ClientSocket* s = m_mgr->createThreadSocket(fd);
    // checkSocket took the place of the address just admitted (m_tempAddress, under the accept mutex).
    s->holdAddressPlace(m_tempAddress.sin_addr.s_addr);
    s->setCreatorPort(static_cast<int>(getCreatorPort()));
    return s;
}

uint32_t ClientListenSocket::connectionCap() const {
    return ProxyCrossData::getInstance().getMaxClientConnections();
}

uint32_t ClientListenSocket::liveConnections() const {
    return ClientSocket::liveCount();
}

bool ClientListenSocket::checkSocket(int fd, const sockaddr_in* addr) {
    ProxyCrossData& cd = ProxyCrossData::getInstance();
    char text[INET_ADDRSTRLEN] = {0};
    if (addr == nullptr || inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text)) == nullptr) return false;
    if (!cd.isAllowAllIp() && !cd.ipIsAllow(text)) return false;
    // One address must not hold the whole connection cap.
    const uint32_t bound = cd.getMaxConnectionsPerAddress();
    if (AddressCounts::clients().take(addr->sin_addr.s_addr, bound)) return true;
    // A kind of its own: the connection lines of the address's other connections must not hide it.
    SL_LIMITED("connections per address", SL_WARN,
               "fd=" << fd << ", ip=" << text << " holds " << bound
                     << " connections (Harbor.MaxConnectionsPerAddress), refuse this one");
    return false;
}
