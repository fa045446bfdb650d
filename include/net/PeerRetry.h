// How the connector of a cluster link (keystone and the scene servers to vault, the scene servers and harbor
// to keystone) reports and paces what ends a registration: a peer that refuses it (a close before the
// answer, or its listener's CLIENT_IP_LIMIT) is tried again after a wait that doubles from
// `Reconnect.TimeSpan` up to 30 s, with one ERROR line per episode (first refusal to the next accepted
// registration) saying what to check, and one more for each new cause the peer names; a peer gone past its
// reconnect tries ends the program with one ERROR line naming it, its address and the settings, and exit code
// EXIT_CODE_GAVE_UP. Main thread only, except gaveUp()/exitCode(), which any thread may read.
#pragma once

#include <cstdint>
#include <string>

namespace peerretry {

// The exit code of a program that gave up on a peer after its reconnect tries (a scene server that kept
// states at that stop exits with its own code for those instead).
const int EXIT_CODE_GAVE_UP = 4;
// Longest wait between registrations a peer refused.
const unsigned REFUSAL_WAIT_MAX_MS = 30000;

// The reconnect tries to `peer` at host:port all failed: one ERROR line naming the exit code, and the
// process's exit code becomes EXIT_CODE_GAVE_UP (exitCode). `otherCode`, when the stop that follows may end
// with a code of its own, says which and when ("3 if its stop keeps or loses a state"), so that the line
// names the code the process ends with either way. The caller sets the exit flag.
void gaveUp(const char* peer, const std::string& host, unsigned port, uint32_t tries, int64_t spanMs,
            const char* otherCode = nullptr);
// The same after `tries` registrations in a row that the peer refused, the waits between them doubling from
// `firstWaitMs` up to `maxWaitMs`: the line says so instead of a fixed pace.
void gaveUpRefused(const char* peer, const std::string& host, unsigned port, uint32_t tries,
                   unsigned firstWaitMs, unsigned maxWaitMs, const char* otherCode = nullptr);
// No try reached `peer` at the start (`settings`: the ones that name its address, "Keystone.Host,
// Keystone.MapPort"; `err`: the errno of the last try, 0 when none was made): gaveUp's line, and one line on
// standard error for whoever started the program naming the peer, its address, the settings and the system's
// reason. The caller ends the process with EXIT_CODE_GAVE_UP.
void gaveUpAtStart(const char* peer, const std::string& settings, const std::string& host, unsigned port,
                   uint32_t tries, int64_t spanMs, int err);
bool hasGivenUp();
// `code` unless it is 0 and the program gave up on a peer: then EXIT_CODE_GAVE_UP.
int exitCode(int code);

// The registrations of one link (one peer address). Each connection reports its steps; a connection that
// ends after its registration went out and before it was accepted, or after its listener refused our address,
// is a refused try.
class Refusals {
public:
    // peer: "vault" or "keystone"; allowSetting: the peer's allow list that must name our address.
    Refusals(const char* peer, const char* allowSetting);

    // A connection to host:port is up (fd: its descriptor, for the address it leaves from).
    void connected(int fd, const std::string& host, unsigned port);
    // Its registration went out.
    void registrationSent() { m_sent = true; }
    // Its listener refused the address it saw us at (CLIENT_IP_LIMIT, body Str that address; a text that is
    // no dotted address is not repeated).
    void addressRefused(const std::string& seenAs);
    // The peer answered it with a refusal (a code, logged where it is read), or its answer was not taken:
    // waited on like any refusal, without the episode's line about the secret and the allow list.
    void answeredRefusal() { m_answered = true; }
    // The peer answered it with a refusal whose cause it named: the episode's line gives `cause` (its text
    // is the caller's, escaped already) in place of the secret and the allow list.
    void refusedFor(const std::string& cause) { m_cause = cause; }
    // Its registration was accepted: a refusal episode ends (logged) and the wait starts afresh.
    void accepted();
    // The connection ended. Answers 0 when it was no refusal (never connected, accepted before, or closed
    // before its registration went out), else how long to wait (ms) before the next try, after the episode's
    // line when this is its first refusal or one whose cause differs from the last one written (a close
    // without an answer only from its second in a row).
    unsigned closed(unsigned baseMs);

private:
    const char* m_peer;
    const char* m_allowSetting;
    std::string m_host;
    unsigned m_port = 0;
    std::string m_local;   // the address our connection left from
    std::string m_seenAs;  // what the listener said it saw (CLIENT_IP_LIMIT), else empty
    std::string m_cause;   // the cause the peer's refusal named, else empty
    // The cause of the episode's last line (the peer's text, or the allow list's refusal), else empty (closed
    // without an answer).
    std::string m_causeWritten;
    unsigned m_unansweredInARow = 0;  // the closes without an answer since the last other outcome
    bool m_connected = false;
    bool m_accepted = false;
    bool m_sent = false;
    bool m_answered = false;
    unsigned m_episodeRefusals = 0;
    unsigned m_waitMs = 0;
};

}  // namespace peerretry
