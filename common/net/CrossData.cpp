/*
 * Loads the network and cluster settings from the shared configuration into atomic fields and into
 * the socket, peer-proof and unproven-slot modules, both at start and on reload, and frees queued
 * packets on request. init holds the configuration mutex for its whole run and reads each value
 * with a default before logging it. At start an unusable LocalAddress or a too-short ClusterSecret
 * goes to start_setting::fail; on reload the same problems are only logged, and a secret already
 * in use is kept. The allow list is rebuilt from its text on every init and published to m_iplist.
 * wakeMainThread and the condition it broadcasts are how other threads rouse the main loop.
 */
#include "net/CrossData.h"

#include <netdb.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "lua.h"
#include "net/LocalAddress.h"
#include "net/Packet.h"
#include "net/PeerProof.h"
#include "net/SocketMgr.h"
#include "net/Socket.h"
#include "net/UnprovenSlots.h"
#include "util/ConfigFile.h"
#include "util/LogService.h"
#include "util/StartSettings.h"

CrossData::CrossData() {}

void CrossData::wakeMainThread() {
    // Only the caller that turns the flag from false to true broadcasts; while the flag is already
    // set, a wake is under way and no further broadcast is sent.
    if (m_isNotSleep.exchange(true)) return;
    // Broadcast: the epoll thread may pause on the same condition, and a signal could wake it instead of the
    // main thread.
    m_mainThreadCond.broadcast();
}

CrossData::~CrossData() {}

CrossData::AllowList CrossData::parseAllowList(const std::string& text) {
    AllowList list;
    list.text = text;
    // Only the exact text "0" is a match: " 0" or "0,x" goes through the split, and there "0"
    // becomes an ordinary entry.
    list.allowAll = (text == "0");
    if (list.allowAll) return list;
    size_t pos = 0;
    for (;;) {
        const size_t comma = text.find(',', pos);
        std::string entry = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const size_t b = entry.find_first_not_of(" \t");
        if (b != std::string::npos)
            list.entries.insert(entry.substr(b, entry.find_last_not_of(" \t") - b + 1));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return list;
}

bool CrossData::init(bool reload) {
    ConfigFile& config = ConfigFile::getInstance();
    // A unique_lock so that a fatal stop can release it first: the exit handlers destroy the mutex.
    std::unique_lock<Mutex> lock(config.GetCfgMutex());

    m_epollTimeOut = config.getIntDefault("Epoll", "TimeOut", 50);
    SL_APP("crossData init Get Config:Epoll TimeOut=" << m_epollTimeOut.load());

    // Takes effect when the socket manager is created (after the first init, on this thread).
    SocketMgr::EACH_EVENT_SIZE = static_cast<uint32_t>(config.getIntDefault("Epoll", "EachEventSize", 4096));
    SL_APP("crossData init Get Config:Epoll EachEventSize=" << SocketMgr::EACH_EVENT_SIZE);

    m_processWaitTime = config.getIntDefault("ProcessWaitTime", 50);
    SL_APP("crossData init Get Config:ProcessWaitTime=" << m_processWaitTime.load());

    m_keepAliveEachCheckNum = uint32_t(config.getIntDefault("KeepAliveSetting", "EachCheckNum", 1000));
    SL_APP("crossData init Get Config:KeepAliveEachCheckNum=" << m_keepAliveEachCheckNum.load());

    m_keepAliveMaxTimeSpan = time_t(config.getIntDefault("KeepAliveSetting", "MaxTimeSpan", 300));
    SL_APP("crossData init Get Config:KeepAliveMaxTimeSpan=" << m_keepAliveMaxTimeSpan.load());

    m_reconnectTimeSpan = time_t(config.getIntDefault("Reconnect", "TimeSpan", 1000));
    SL_APP("crossData init Get Config:ReconnectTimeSpan=" << m_reconnectTimeSpan.load());

    m_reconnectCount = uint32_t(config.getIntDefault("Reconnect", "Count", 100));
    SL_APP("crossData init Get Config:ReconnectCount=" << m_reconnectCount.load());

    // Buffer bounds are recomputed and handed to Socket on every init, reloads included.
    readNetBounds(config);

    const std::string localAddress = config.getStringDefault("LocalAddress", "");
    if (!LocalAddress::set(localAddress)) {
        // At start a program that cannot leave from its address must not run on from another one.
        if (!reload)
            start_setting::fail("LocalAddress", "\"" + localAddress + "\" is not an IPv4 address",
                                "an IPv4 address of this host, or none to leave from the address the system "
                                "chooses");
        SL_ERRO("LocalAddress is not an IPv4 address: " << localAddress);
    }

    std::string allowIp = config.getStringDefault("AllowIP", "0");
    SL_APP("crossData init Get AllowIP=" << allowIp);
    // The list is rebuilt in full and published each time, so an entry removed from the file is
    // dropped on reload.
    m_iplist.publish(parseAllowList(allowIp));

    // Never logged: only whether it is set. An edit that loses it must not switch the proofs off in a running
    // cluster: the secret in use stays until a restart. A short one can be guessed offline from one observed
    // handshake, so it never comes into use.
    const std::string secret = config.getStringDefault("ClusterSecret", "");
    // A non-empty secret below the minimum length is refused: fatal at start, logged on reload. On
    // reload, an empty value keeps a secret that is already set. Any other value, including empty
    // at start, is installed; an empty one leaves hasSecret() false, which triggers the warning
    // below.
    if (!secret.empty() && secret.size() < peerproof::CLUSTER_SECRET_MIN_CHARS) {
        if (!reload)
            start_setting::fail("ClusterSecret", std::to_string(secret.size()) + " characters",
                                "at least " + std::to_string(peerproof::CLUSTER_SECRET_MIN_CHARS) +
                                    " characters (the same random text in every program of the cluster)");
        SL_ERRO("config reload: ClusterSecret is shorter than " << peerproof::CLUSTER_SECRET_MIN_CHARS
                                                                << " characters; the secret in use stays");
    } else if (reload && secret.empty() && peerproof::hasSecret()) {
        SL_ERRO("config reload: ClusterSecret is missing or empty; the secret in use stays");
    } else {
        peerproof::setSecret(secret);
    }
    // Unlike the secret, the register timeout and the open-without-secret flag take effect on
    // every init.
    peerproof::setRegisterTimeout(
        config.getIntDefault("PeerRegisterTimeout", peerproof::REGISTER_TIMEOUT_DEFAULT_S));
    peerproof::setOpenWithoutSecret(config.getIntDefault("OpenWithoutSecret", 0) != 0);
    // Negative limits in the file are clamped to 0 before the unsigned cast, so -1 cannot become a
    // huge bound.
    UnprovenSlots::setBounds(
        static_cast<uint32_t>(std::max(0, config.getIntDefault("PeerUnprovenLimit", static_cast<int>(UNPROVEN_LIMIT_DEFAULT)))),
        static_cast<uint32_t>(
            std::max(0, config.getIntDefault("PeerUnprovenPerAddress", static_cast<int>(UNPROVEN_PER_ADDRESS_DEFAULT)))));
    if (!reload && !peerproof::hasSecret())
        SL_WARN("ClusterSecret is not set: peer registrations are not proven; "
                << (peerproof::openWithoutSecret()
                        ? "OpenWithoutSecret = 1: the internal ports take peers from any address their allow "
                          "lists admit"
                        : "the internal ports take peers from loopback addresses only (OpenWithoutSecret = 1 "
                          "opens them to their allow lists on a private network)"));

    m_isImmediately = config.getIntDefault("IsImmediately", 0) != 0;
    SL_APP("crossData init Get IsImmediately:" << m_isImmediately.load());

    m_openServerDate = uint32_t(config.getIntDefault("SERVER_OPEN_DATE", 0));
    SL_APP("crossData init Get SERVER_OPEN_DATE:" << m_openServerDate.load());

    // At start, start_setting checks ARENA_ID as a whole number from 1 to INT32_MAX. The test
    // below also covers reloads: 0, or a value that is negative when viewed as a signed 32-bit
    // number, is logged and the previous m_aid is kept.
    if (!reload) start_setting::integer(config, nullptr, "ARENA_ID", 1, INT32_MAX, "a whole number above 0");
    uint32_t aid = uint32_t(config.getIntDefault("ARENA_ID", 0));
    SL_APP("crossData init Get ARENA_ID:" << aid);
    if (aid == 0 || static_cast<int32_t>(aid) < 0) {
        SL_ERRO("ARENA_ID must >0.");
    } else {
        m_aid = aid;
    }

    m_harborType = uint16_t(config.getIntDefault("HarborType", 0));
    SL_APP("crossData init Get HarborType:" << m_harborType.load());

    // The path is joined directly to ScriptDir with no separator added, so ScriptDir has to end in
    // one.
    m_luaOpcodesFile = config.getStringDefault("ScriptDir", "") + "include/opcodes.lua";
    SL_APP("crossData init Get Config:LuaOpcodesFile=" << m_luaOpcodesFile);

    // A failed load is logged, but init still returns true.
    IF_NOT(m_luaCodesNameValue.loadLuaOpCodes(m_luaOpcodesFile)) {
        SL_ERRO("load luaOpCodes File error:" << m_luaOpcodesFile);
    }
    // The same file is loaded a second time through getLuaCodesNameValue(), and that result is
    // ignored.
    IF_NOT(getLuaCodesNameValue().loadLuaOpCodes(m_luaOpcodesFile)) {}
    return true;
}

// Returns the configured listen address once it resolves to IPv4. An explicitly empty text returns
// an empty string, meaning every interface. Any failure is reported through start_setting::fail
// under the name "section.key", or under the key alone when there is no section.
std::string CrossData::requireListenAddress(ConfigFile& config, const char* section, const char* key,
                                            const char* def) {
    const std::string name = section != nullptr ? std::string(section) + "." + key : std::string(key);
    const std::string need = "an address of this host to listen on (an IPv4 address or a name that resolves "
                             "to one)";
    const ConfigFile::Lookup found = config.lookup(section, key);
    // Empty is every interface, as the listener reads it; anything but a text or number is named.
    if (found.type == LUA_TSTRING && found.text.empty()) return std::string();
    const std::string address = start_setting::textOr(config, section, key, def, need);
    // The look-up the listener makes: a dotted address as it is, else a name's first IPv4 address.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found4 = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found4) != 0 || found4 == nullptr)
        start_setting::fail(name, "\"" + address + "\" does not resolve", need);
    freeaddrinfo(found4);
    return address;
}

void CrossData::readNetBounds(ConfigFile& config) {
    // MiB in the file; 0 or missing keeps the default.
    auto mib = [&config](const char* key, uint64_t fallback) {
        const int v = config.getIntDefault("NetBuffer", key, 0);
        // For example, 64 gives 64 << 20 = 67108864 bytes; a negative value also falls back to the
        // default.
        return v > 0 ? static_cast<uint64_t>(v) << 20 : fallback;
    };
    SocketBounds b;
    b.inputMax = mib("InputMaxMB", DEFAULT_INPUT_MAX_BYTES);
    b.clientOutputMax = mib("ClientOutputMaxMB", DEFAULT_CLIENT_OUTPUT_MAX_BYTES);
    b.serverOutputSoft = mib("ServerOutputSoftMB", DEFAULT_SERVER_OUTPUT_SOFT_BYTES);
    b.serverOutputHard = mib("ServerOutputHardMB", DEFAULT_SERVER_OUTPUT_HARD_BYTES);
    // A hard bound set below the soft one is raised to match it, so hard >= soft always holds when
    // the bounds reach Socket.
    if (b.serverOutputHard < b.serverOutputSoft) b.serverOutputHard = b.serverOutputSoft;
    Socket::setBounds(b);
    SL_APP("crossData init Get Config:NetBuffer InputMax=" << b.inputMax << ", ClientOutputMax="
                                                           << b.clientOutputMax << ", ServerOutputSoft="
                                                           << b.serverOutputSoft << ", ServerOutputHard="
                                                           << b.serverOutputHard);
}

// Drops one reference from each queued packet, newest first, skipping null entries, then empties
// the map. from only labels the log line and may be null.
void CrossData::destoryPackets(MessageQueue* queue, const char* from) {
    if (queue == nullptr) return;
    SL_INFO((from ? from : "") << ", Socket size = " << queue->size());
    for (auto& entry : *queue) {
        PacketList& packets = entry.second;
        SL_INFO("Socket:" << static_cast<const void*>(entry.first) << " => " << packets.size());
        while (!packets.empty()) {
            Packet* packet = packets.back();
            packets.pop_back();
            if (packet) packet->decRef();
        }
    }
    queue->clear();
}
