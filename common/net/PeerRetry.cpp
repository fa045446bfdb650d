#include "net/PeerRetry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "net/PeerProof.h"
#include "util/LogLimiter.h"
#include "util/LogService.h"

namespace peerretry {
namespace {

std::atomic<bool> g_gaveUp{false};

std::string localAddressOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    char text[INET_ADDRSTRLEN] = {0};
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr)
        return "";
    return text;
}

// The give-up line; `tries`: how many and how far apart.
void writeGaveUp(const char* peer, const std::string& host, unsigned port, const std::string& tries,
                 const char* otherCode) {
    g_gaveUp.store(true);
    SL_ERRO("gave up on " << peer << " at " << host << ":" << port << " after " << tries
                          << " (Reconnect.Count, Reconnect.TimeSpan); exiting with code " << EXIT_CODE_GAVE_UP
                          << (otherCode != nullptr ? std::string(", or ") + otherCode : std::string()));
}

}  // namespace

void gaveUp(const char* peer, const std::string& host, unsigned port, uint32_t tries, int64_t spanMs,
            const char* otherCode) {
    writeGaveUp(peer, host, port, std::to_string(tries) + " tries " + std::to_string(spanMs) + " ms apart",
                otherCode);
}

void gaveUpRefused(const char* peer, const std::string& host, unsigned port, uint32_t tries,
                   unsigned firstWaitMs, unsigned maxWaitMs, const char* otherCode) {
    writeGaveUp(peer, host, port,
                std::to_string(tries) + " refused tries with waits doubling from " +
                    std::to_string(firstWaitMs) + " ms up to " + std::to_string(maxWaitMs / 1000) + " s",
                otherCode);
}

void gaveUpAtStart(const char* peer, const std::string& settings, const std::string& host, unsigned port,
                   uint32_t tries, int64_t spanMs, int err) {
    gaveUp(peer, host, port, tries, spanMs);
    fprintf(stderr,
            "cannot reach %s at %s:%u (%s) in %u tries %lld ms apart (Reconnect.Count, Reconnect.TimeSpan): %s; "
            "start it first or correct the settings\n",
            peer, host.c_str(), port, settings.c_str(), static_cast<unsigned>(tries), static_cast<long long>(spanMs),
            err != 0 ? strerror(err) : "no try was made");
    fflush(stderr);
}

bool hasGivenUp() {
    return g_gaveUp.load();
}

int exitCode(int code) {
    return code == 0 && hasGivenUp() ? EXIT_CODE_GAVE_UP : code;
}

Refusals::Refusals(const char* peer, const char* allowSetting) : m_peer(peer), m_allowSetting(allowSetting) {}

void Refusals::connected(int fd, const std::string& host, unsigned port) {
    m_host = host;
    m_port = port;
    m_local = localAddressOf(fd);
    m_seenAs.clear();
    m_cause.clear();
    m_connected = true;
    m_accepted = false;
    m_sent = false;
    m_answered = false;
}

void Refusals::addressRefused(const std::string& seenAs) {
    // Whatever listens at the peer's address writes this text into our log: only a dotted address is taken,
    // else the address our connection left from.
    in_addr parsed{};
    if (inet_pton(AF_INET, seenAs.c_str(), &parsed) == 1)
        m_seenAs = seenAs;
    else
        m_seenAs = m_local.empty() ? "(it did not say which)" : m_local;
}

void Refusals::accepted() {
    m_accepted = true;
    if (m_episodeRefusals != 0)
        SL_INFO("registration with " << m_peer << " at " << m_host << ":" << m_port << " accepted after "
                                     << m_episodeRefusals << " refused tries");
    m_episodeRefusals = 0;
    m_waitMs = 0;
    m_causeWritten.clear();
    m_unansweredInARow = 0;
}

unsigned Refusals::closed(unsigned baseMs) {
    // A close before anything was refused (before our registration went out: no challenge came, as from a
    // proxy whose target is down) is a lost link like any other, tried again at once.
    const bool refused =
        m_connected && !m_accepted && (m_sent || m_answered || !m_seenAs.empty() || !m_cause.empty());
    m_connected = false;
    if (!refused) return 0;
    if (baseMs == 0) baseMs = 1;
    m_waitMs = m_waitMs == 0 ? baseMs : m_waitMs * 2;
    if (m_waitMs > REFUSAL_WAIT_MAX_MS) m_waitMs = REFUSAL_WAIT_MAX_MS;
    const bool first = m_episodeRefusals++ == 0;
    if (m_answered) {
        m_unansweredInARow = 0;
        return m_waitMs;
    }
    // One line per episode, and one more for each cause that differs from the last one written (our address
    // listed meanwhile, refused now for another reason); the other tries only wait longer. A close without an
    // answer ("" here) is a cause of its own too (the secret differs), but a single one may only be a close
    // that came before the peer's reason: it replaces another cause once it repeats.
    const std::string cause = !m_cause.empty() ? m_cause : !m_seenAs.empty() ? m_allowSetting : "";
    m_unansweredInARow = cause.empty() ? m_unansweredInARow + 1 : 0;
    if (!first && (cause == m_causeWritten || (cause.empty() && m_unansweredInARow < 2))) return m_waitMs;
    m_causeWritten = cause;
    const std::string local = m_local.empty() ? "this host's address" : m_local;
    if (!m_cause.empty()) {
        SL_LIMITED("registration refused", SL_ERRO,
                   "registration with "
                       << m_peer << " at " << m_host << ":" << m_port << " refused: " << m_cause
                       << "; trying again with a doubling wait up to " << REFUSAL_WAIT_MAX_MS / 1000 << " s");
    } else if (!m_seenAs.empty()) {
        SL_LIMITED("registration refused", SL_ERRO,
                   "registration with " << m_peer << " at " << m_host << ":" << m_port
                                        << " refused: its listener does not admit our address " << m_seenAs
                                        << "; list it in " << m_allowSetting << " on " << m_peer
                                        << " (without ClusterSecret only loopback addresses, unless "
                                           "OpenWithoutSecret = 1); trying again with a doubling wait up to "
                                        << REFUSAL_WAIT_MAX_MS / 1000 << " s");
    } else {
        SL_LIMITED(
            "registration refused", SL_ERRO,
            "registration with "
                << m_peer << " at " << m_host << ":" << m_port
                << " refused (closed without an answer): check that ClusterSecret is the same here and in "
                << m_peer << "'s configuration" << (peerproof::hasSecret() ? "" : " (it is not set here)")
                << " and that " << m_allowSetting << " on " << m_peer << " names " << local << " ("
                << m_peer << "'s log names why it closed it)"
                << "; trying again with a doubling wait up to " << REFUSAL_WAIT_MAX_MS / 1000 << " s");
    }
    return m_waitMs;
}

}  // namespace peerretry
