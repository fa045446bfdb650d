// Socket receive path: drains the descriptor into the receive buffer, descrambles client links, answers the
// cross-domain policy request on the first drain and frames packets (33-byte header on server links, 7-byte
// small header plus trailing sequence number on client links). Runs on the socket's I/O thread; the error
// arguments of readCallback come from the epoll thread and only flag. Nothing a peer sends can stop the
// process here: failed checks are logged and flag the socket.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "OpCodes.h"
#include "analyst/OpcodesRank.h"
#include "net/Packet.h"
#include "net/Socket.h"
#include "util/Clock.h"
#include "util/GlobalVars.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"
#include "util/LogText.h"
#include "util/Loger.h"
#include "util/LuaOpCodeNames.h"
#include "util/PBBase.h"
#include "util/Util.h"

const char SWF_POLICY_REQUEST[] = "<policy-file-request/>";
const char SWF_POLICY_RESPONSE[] =
    "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" "
    "/></cross-domain-policy>";
static_assert(sizeof(SWF_POLICY_REQUEST) - 1 == SWF_POLICY_REQUEST_LEN, "policy request length");
static_assert(sizeof(SWF_POLICY_RESPONSE) - 1 == SWF_POLICY_RESPONSE_LEN, "policy response length");

unsigned char encypt_key[ENCYPT_KEY_SIZE] = {0x5a, 0x3c, 0x96, 0x0f, 0xe1, 0x7b, 0x42, 0xd8,
                                             0x2e, 0xa5, 0x69, 0xc3, 0x17, 0xbd, 0x84, 0x50};

void setEncyptKey(const unsigned char key[ENCYPT_KEY_SIZE]) {
    std::memcpy(encypt_key, key, ENCYPT_KEY_SIZE);
}

void EncryptPkg(unsigned char* bytes, int len, unsigned int& counter) {
    for (int i = 0; i < len; ++i) bytes[i] ^= encypt_key[(static_cast<unsigned int>(i) + counter) & 15u];
    counter += static_cast<unsigned int>(len);
}

namespace {
// Most characters of a client_pkg.log line.
const size_t CLIENT_PKG_LOG_MAX = 3070;
// Most bytes shown by the "clientData:" diagnostic of an oversized packet.
const int CLIENT_DATA_DIAG_MAX = 500;
// Codes up to this value in a small header are opcodes; larger ones are Lua opcodes.
const uint16_t SMALL_CODE_MAX_OPCODE = MSG_DO_MONITOR;

uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint16_t readU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The IF_NOT report without the debug stop: these checks guard peer bytes.
void reportPeerCheck(const char* expr, int line) {
    WRITE_ERROR_LOG("IF_NOT(%s)  ,%s(%d)  [%s]", expr, "common/net/Socket", line, "createPacket");
}

void logClientPkg(const std::string& line) {
    std::string cut = line.size() > CLIENT_PKG_LOG_MAX ? line.substr(0, CLIENT_PKG_LOG_MAX) : line;
    Loger::log(cut.c_str(), "client_pkg.log");
}

std::string bytesAsText(const uint8_t* bytes, int len) {
    std::string text;
    PBBase::ByteArrayToTxt(PBBase::BT_NORMAL, reinterpret_cast<const char*>(bytes), len, text, 16);
    return text;
}
}  // namespace

bool Socket::partialLogDue() {
    const time_t now = time(nullptr);
    if (now - m_lastPartialLog < SOFT_BOUND_LOG_SECONDS) return false;
    m_lastPartialLog = now;
    return true;
}

bool Socket::inputOverBound(uint64_t unframed) const {
    uint64_t bound = ms_inputMax.load(std::memory_order_relaxed);
    // Unproven: a registration's bytes wait for handling at most.
    const uint64_t unproven = m_unprovenBytes.load(std::memory_order_seq_cst);
    if (unproven != 0 && (bound == 0 || unproven + INPUT_PACKET_OVERHEAD < bound))
        bound = unproven + INPUT_PACKET_OVERHEAD;
    return bound != 0 && m_inBytes.load(std::memory_order_seq_cst) + unframed >= bound;
}

int Socket::readLimit() const {
    const uint32_t unproven = m_unprovenBytes.load(std::memory_order_seq_cst);
    const int all = m_readBuffer.getAllocSize();
    return unproven != 0 && unproven < static_cast<uint32_t>(all) ? static_cast<int>(unproven) : all;
}

bool Socket::holdForProof() {
    m_heldForProof.store(true, std::memory_order_seq_cst);
    // Proven meanwhile: whoever clears the mark reads on (here) or requeues (markProven).
    if (!isUnproven() && m_heldForProof.exchange(false, std::memory_order_seq_cst)) return false;
    return true;
}

bool Socket::pauseReads() {
    m_readPaused.store(true, std::memory_order_seq_cst);
    // Drained meanwhile: whoever clears the mark reads on (here) or requeues (the handling thread).
    if (!inputOverBound() && m_readPaused.exchange(false, std::memory_order_seq_cst)) return false;
    return true;
}

void Socket::addInputBytes(uint64_t bytes) {
    m_inBytes.fetch_add(bytes, std::memory_order_seq_cst);
}

uint64_t Socket::inputCost(const Packet* packet) {
    return packet->contentSize() + INPUT_PACKET_OVERHEAD;
}

void Socket::handledInput(uint64_t bytes) {
    m_inBytes.fetch_sub(bytes, std::memory_order_seq_cst);
    if (!inputOverBound() && m_readPaused.exchange(false, std::memory_order_seq_cst)) requestRead();
}

void Socket::flagFromPeer(const char* reason) {
    netErrorOccur(-1, reason);
}

int Socket::readCallback(unsigned int events) {
    if (events == 1) {
        netErrorOccur(-1, "epoll wait get EPOLLERR");
        return 0;
    }
    if (events == 2) {
        netErrorOccur(-1, "epoll wait get EPOLLHUP");
        return 0;
    }
    // A flagged socket waits for the sweep; its bytes are not read any more. A closed one has nothing to
    // read, and the thread its old descriptor number selected may not be the one that served it.
    if (isNetErrorOccur() || getFd() < 0) return 0;
    const bool client = isP2CSocket();
    const int fd = ioFd();
    int readTotal = 0;
    int framed = 0;
    size_t readThisCall = 0;
    const size_t budget = getReadBudget();
    for (;;) {
        // Stopping before EAGAIN loses the edge: whoever stops makes sure the socket is read again. Bytes read
        // and not framed yet count against the input bound, so one drain does not run past it.
        if (inputOverBound(static_cast<uint64_t>(readTotal)) || readThisCall >= budget) {
            if (readTotal > 0) framed += createPacket();
            readTotal = 0;
            if (isNetErrorOccur()) return framed;
            if (readThisCall >= budget) {
                // Fair share used: the I/O thread queues this socket again behind the others.
                m_readMore.store(true, std::memory_order_release);
                return framed;
            }
            if (pauseReads()) return framed;  // the handling thread requeues it once drained
            continue;
        }
        int space = m_readBuffer.getSpace();
        if (space == 0 && readTotal > 0) {
            // Full: frame what is complete, which frees the space again; the storage grows only for a packet
            // larger than it (createPacket), so a busy link of small packets keeps one storage block.
            framed += createPacket();
            readTotal = 0;
            if (isNetErrorOccur()) return framed;
            space = m_readBuffer.getSpace();
        }
        if (space == 0 && m_readBuffer.getCapacity() < readLimit()) {
            // Still below its largest size: grow instead of stopping to frame.
            m_readBuffer.grow(m_readBuffer.getCapacity() * 2);
            space = m_readBuffer.getSpace();
        }
        if (space == 0) {
            SL_WARN("relocationRestData 1  dataSize=" << m_readBuffer.getSizeRead() << ",allocSize="
                                                      << m_readBuffer.getAllocSize() << getIdentity());
            m_readBuffer.relocationRestData();
            space = m_readBuffer.getSpace();
        }
        if (space == 0 && m_waitsForProof) {
            // The buffer holds the unproven bound and the packet is longer: nothing more is read until the
            // connection is proven (markProven reads on) or closed at its registration deadline. Shut down (refused
            // or overdue), it would never read on to the end of the stream: it ends here, or it kept its slot and
            // its buffer for good.
            if (m_shutDown.load(std::memory_order_seq_cst)) {
                flagFromPeer("shut down while waiting for its proof");
                return framed;
            }
            if (holdForProof()) return framed;
            continue;
        }
        if (space == 0) {
            SL_ERRO("Socket read buffer space not enough, dataSzie="
                    << m_readBuffer.getSizeRead() << ", allocSize=" << m_readBuffer.getAllocSize()
                    << getIdentity());
            int n = createPacket();
            framed += n;
            if (isNetErrorOccur()) return framed;
            space = m_readBuffer.getSpace();
            if (n > 0 && space == 0) {
                m_readBuffer.relocationRestData();
                space = m_readBuffer.getSpace();
            }
            if (space == 0) {
                flagFromPeer("space == 0");
                return framed;
            }
            readTotal = 0;
        }
        ssize_t n = ::recv(fd, m_readBuffer.getBufferWrite(), static_cast<size_t>(space), 0);
        if (n > 0) {
            if (client) EncryptPkg(m_readBuffer.getBufferWrite(), static_cast<int>(n), m_uByteIndex);
            readTotal += static_cast<int>(n);
            readThisCall += static_cast<size_t>(n);
            m_readBuffer.incrementWritten(static_cast<int>(n));
            if (client && g_GlobalVars.PROFILE_ENABLE_TRACE_PKG_RCV_FROM_CLIENT) {
                char head[64];
                snprintf(head, sizeof(head), "%p-------strTxt:", static_cast<void*>(this));
                logClientPkg(std::string(head) +
                             bytesAsText(m_readBuffer.getBufferStart(), m_readBuffer.getSizeRead()) + ".");
            }
            continue;
        }
        int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            if (m_isFirstRead && readTotal >= SWF_POLICY_REQUEST_LEN &&
                m_readBuffer.getSizeRead() >= SWF_POLICY_REQUEST_LEN &&
                std::memcmp(m_readBuffer.getBufferStart(), SWF_POLICY_REQUEST, SWF_POLICY_REQUEST_LEN) == 0) {
                SL_INFO("Send SWF_POLICY_INFO to Client:" << SWF_POLICY_RESPONSE << getIdentity());
                (void)::send(fd, SWF_POLICY_RESPONSE, SWF_POLICY_RESPONSE_LEN, MSG_NOSIGNAL);
                shutdown();
                // The request is answered; none of its bytes may be framed later.
                m_readBuffer.clearBuf();
                return 1;
            }
            m_isFirstRead = false;
            if (readTotal == 0) return framed;
            return framed + createPacket();
        }
        // End of stream or a receive error: deliver what is complete first, then flag.
        if (readTotal > 0 || m_readBuffer.getSizeRead() > 0) framed += createPacket();
        if (n == 0) {
            flagFromPeer("recv() return 0");
        } else {
            m_errmsg = "Recv error, " + errorText(err);
            netErrorOccur(err, m_errmsg.c_str());
        }
        return framed;
    }
}

int Socket::createPacket() {
    const bool small = isUseSmallHeader();
    const uint32_t minSize = small ? SMALL_HDR_SIZE : HEADER_SIZE;
    const uint32_t allocSize = static_cast<uint32_t>(m_readBuffer.getAllocSize());
    const int entrySpace = m_readBuffer.getSpace();
    int count = 0;
    m_waitsForProof = false;
    beginReadBatch();
    for (;;) {
        const int unread = m_readBuffer.getSizeRead();
        const int space = m_readBuffer.getSpace();
        if (unread == 0) {
            if (g_GlobalVars.bTraceClearReadBuffer) SL_INFO("clear readBuffer" << getIdentity());
            m_readBuffer.clearBuf();
            // Nothing pending: an idle connection does not keep the storage its largest packet needed.
            m_readBuffer.shrinkWhenEmpty();
            break;
        }
        if (unread < PACKET_SIZE_FIELD_BYTES) {
            if (unread + space < PACKET_SIZE_FIELD_BYTES) {
                SL_WARN("relocationRestData 2 dataSize=" << unread
                                                         << ", packSizeByte=" << PACKET_SIZE_FIELD_BYTES
                                                         << ", space=" << space << getIdentity());
                m_readBuffer.relocationRestData();
            }
            break;
        }
        const uint32_t packSize = readU32(m_readBuffer.getBufferStart());
        if (packSize < minSize) {
            SL_PEER_LIMITED(isClientLink(), "PacketSize too short", SL_ERRO,
                            "Socket  PacketSize too short! packSize:" << packSize << ", MIN_SIZE:" << minSize
                                                                      << " isSmallHeader:" << (small ? 1 : 0)
                                                                      << getIdentity());
            flagFromPeer("Read Message size too short");
            break;
        }
        if (packSize > allocSize) {
            static LogLimiter& s_tooLongClient = *new LogLimiter("PacketSize too long (client)");
            static LogLimiter& s_tooLongPeer = *new LogLimiter("PacketSize too long (peer)");
            if (log_service::instance()->permit(ERRO) &&
                (isClientLink() ? s_tooLongClient : s_tooLongPeer).allow()) {
                SL_ERRO("Socket PacketSize too long! packSize:" << packSize << ", MAX_SIZE:" << allocSize
                                                                << getIdentity());
                // The received bytes, scrambled again, escaped and cut: they cannot forge a line.
                int n = std::min(unread, CLIENT_DATA_DIAG_MAX);
                std::string copy(reinterpret_cast<const char*>(m_readBuffer.getBufferStart()), n);
                unsigned int counter = 0;
                EncryptPkg(reinterpret_cast<unsigned char*>(&copy[0]), n, counter);
                SL_ERRO("clientData:" << logOutside(copy) << ":TTTTTTTTTT" << getIdentity());
            }
            flagFromPeer("Read Message size too long");
            break;
        }
        if (static_cast<uint32_t>(unread) < packSize) {
            if (static_cast<uint32_t>(unread + space) < packSize) {
                // Longer than a connection that has not proven itself may send: it waits for the proof.
                const bool beyond = packSize > static_cast<uint32_t>(readLimit());
                if (beyond) m_waitsForProof = true;
                if (!beyond && static_cast<uint32_t>(m_readBuffer.getCapacity()) < packSize) {
                    // The packet needs more storage than the buffer has yet: grow to its size.
                    m_readBuffer.grow(static_cast<int>(packSize));
                } else {
                    if (partialLogDue())
                        SL_PEER_LIMITED(
                            isClientLink(), "relocationRestData", SL_WARN,
                            "relocationRestData 3  dataSize=" << unread << ", packSize=" << packSize
                                                              << ", space=" << space << getIdentity());
                    m_readBuffer.relocationRestData();
                }
            }
            break;
        }
        Packet* packet = nullptr;
        if (!small) {
            packet = new Packet(0, packSize - HEADER_SIZE);
            packet->assignContents(m_readBuffer.getBufferStart(), packSize);
            m_readBuffer.read_skip(static_cast<int>(packSize));
        } else {
            packet = frameClientPacket(packSize);
            if (!packet) {
                m_readBuffer.relocationRestData();
                break;
            }
        }
        count += deliverPacket(packet);
    }
    endReadBatch();
    // A partial packet is normal on a busy link: reported at most once per SOFT_BOUND_LOG_SECONDS.
    // Per connection it is once in a while; clients open connections at will, so theirs are limited together.
    if (m_readBuffer.getSizeRead() > 0 && partialLogDue()) {
        SL_PEER_LIMITED(isClientLink(), "left dataSize", SL_WARN,
                        "left dataSize=" << m_readBuffer.getSizeRead() << ", old spaceSize=" << entrySpace
                                         << getIdentity());
    }
    return count;
}

Packet* Socket::frameClientPacket(uint32_t packSize) {
    const uint8_t* raw = m_readBuffer.peek(static_cast<int>(packSize));
    if (!raw) {
        reportPeerCheck("headerRaw", __LINE__);
        flagFromPeer("failed peek.");
        return nullptr;
    }
    const uint16_t code = readU16(raw + 4);
    const uint8_t encodeType = raw[6];
    if (g_GlobalVars.PROFILE_ENABLE_TRACE_PKG_RCV_FROM_CLIENT) {
        char head[256];
        snprintf(head, sizeof(head),
                 "%p _luaOpcode:%d(%s) rpos:%d rsize:%d wpos:%d allocSZ:%d BinTxt:", static_cast<void*>(this),
                 code, getPkgName(code), m_readBuffer.getReadPos(), m_readBuffer.getSizeRead(),
                 m_readBuffer.getWritePos(), m_readBuffer.getAllocSize());
        logClientPkg(std::string(head) +
                     bytesAsText(m_readBuffer.getBufferStart(), m_readBuffer.getSizeRead()) + ".");
    }
    if (!m_readBuffer.read_skip(SMALL_HDR_SIZE)) {
        reportPeerCheck("m_readBuffer.read_skip(iSmallHdrSize)", __LINE__);
        flagFromPeer("failed read_skip");
        return nullptr;
    }
    int64_t size = packSize;
    if (size < CLIENT_PKG_SEQ_SIZE) {
        reportPeerCheck("packSize>=4", __LINE__);
        flagFromPeer("failed packSize.");
        return nullptr;
    }
    uint32_t seq = 0;
    if (PROFILE_ENABLE_C2P_PKG_SEQ) {
        size -= CLIENT_PKG_SEQ_SIZE;
        seq = readU32(raw + size);
        if (seq == 0) {
            flagFromPeer("failed pkgid cant be zero!");
            return nullptr;
        }
    }
    const int64_t contentSize = size - SMALL_HDR_SIZE;
    if (contentSize < 0) {
        reportPeerCheck("iContentSize>=0", __LINE__);
        flagFromPeer("not iContentSize>=0");
        return nullptr;
    }
    Packet* packet = new Packet(seq, static_cast<size_t>(contentSize));
    if (contentSize > 0 && !m_readBuffer.read_skip(static_cast<int>(contentSize))) {
        reportPeerCheck("m_readBuffer.read(datas,iContentSize)", __LINE__);
        packet->decRef();
        flagFromPeer("not iContentSize>=0");
        return nullptr;
    }
    // The body lies behind the small header in the peeked bytes.
    if (contentSize > 0) packet->assignBody(raw + SMALL_HDR_SIZE, static_cast<size_t>(contentSize));
    if (PROFILE_ENABLE_C2P_PKG_SEQ) m_readBuffer.read_skip(CLIENT_PKG_SEQ_SIZE);
    if (code <= SMALL_CODE_MAX_OPCODE) {
        packet->setOpCode(code);
        packet->setLuaOpCode(0);
    } else {
        packet->setOpCode(0);
        packet->setLuaOpCode(code);
    }
    packet->setEncodeTypeByte(encodeType);
    packet->setUid(0);
    packet->setPacketId(seq);
    packet->updateMsgSize();
    packet->setWpos(static_cast<int>(packet->contentSize()));
    if (g_GlobalVars.PROFILE_DEBUG_CLIENT_PKG) {
        PrintAndLogApp(
            "_opcode:%d iSmallHdrSize:%d  luaOpcode:%d(%s) encodeType:%d packid:%d packSize:%d "
            "iContentSize:%d",
            packet->getOpCode(), SMALL_HDR_SIZE, packet->getLuaOpCode(), getPkgName(packet->getLuaOpCode()),
            encodeType, static_cast<int>(seq), static_cast<int>(packSize), static_cast<int>(contentSize));
    }
    if (g_GlobalVars.PROFILE_DEBUG_CLIENT_PKG_DUMP_BIN_BEFORE_CONVERT) {
        packet->dumpPkgAsString(0, 16, true, "before convertToBigPacket");
    }
    return packet;
}

int Socket::deliverPacket(Packet* packet) {
    if (g_GlobalVars.bEnableLogNet || g_GlobalVars.bPrintPkgInfo || g_GlobalVars.bDumpPkgBinSndRcv) {
        if (ShouldTracePkg(packet)) {
            std::ostringstream tag;
            tag << "RC_Socket(fd=" << getFd() << ", name=" << getName() << ") Recv Packet(" << packet
                << "), cid=" << packet->getCid() << " , packid=" << packet->getPacketId()
                << ", opCode=" << packet->getOpCode() << "(" << GetOpCodeName(packet->getOpCode())
                << "), luaOpcode=" << packet->getLuaOpCode() << "(" << getPkgName(packet->getLuaOpCode())
                << "), packsize=" << packet->contentSize() << ",sckPid=" << getSocketPid();
            if (g_GlobalVars.bEnableLogNet) SL_APP(tag.str());
            if (g_GlobalVars.bPrintPkgInfo) logPkgInfo(packet, "Rcv");
            if (g_GlobalVars.bDumpPkgBinSndRcv) packet->dumpPkgAsString(0, 16, true, tag.str().c_str());
        }
    }
    if (g_bHarbor) {
        GetOpcodesRankStat()->addRcvOpcodesNum(getName(), packet->getOpCode(), packet->getLuaOpCode(), 1);
    }
    if (packet->getOpCode() == 0 && packet->getLuaOpCode() == 0) {
        // Logged, never a debug stop: the bytes come from a peer.
        static LogLimiter& s_zeroClient = *new LogLimiter("zero opcodes (client)");
        static LogLimiter& s_zeroPeer = *new LogLimiter("zero opcodes (peer)");
        if (log_service::instance()->permit(ERRO) && (isClientLink() ? s_zeroClient : s_zeroPeer).allow()) {
            SL_ERRO("critical error.both OpCode and luaOpCode is zero!!! " << getIdentity());
            packet->dumpPkgAsString(0, 16, true, "zero opcode pkg");
            SL_ERRO("all opcodes are 0, packid=" << packet->getPacketId() << getIdentity());
        }
    }
    if (packet->getOpCode() == MSG_DO_MONITOR) {
        packet->setWpos(static_cast<int>(packet->contentSize()));
        packet->nopbc_Write(static_cast<uint64_t>(Timediff::nowUs()));
        packet->updateMsgSize();
        // One line per probe at every hop, as often as clients probe: limited.
        SL_LIMITED("monitor probe received", SL_DEBUG,
                   "Recv MSG_DO_MONITOR, now body size = " << packet->dataSize());
    }
    return onRead(packet);
}
