// The proofs by which the peers of a cluster and their listeners know each other: HMAC-SHA256 under the
// shared cluster secret (the top-level setting `ClusterSecret`), 64 lowercase hex characters. With the secret
// set a listener sends a fresh challenge (MSG_PEER_CHALLENGE, Str nonce) on accept; the connector registers
// only then, appending [Str its own nonce, Str proof over both nonces and the registration's fields], and the
// listener's answer ends with Str its proof over both nonces and the answer's fields, which the connector
// checks before it sends anything else. A proof is so bound to one connection, one claimed identity and one
// answer: seen once, it proves nothing again. Without the secret peers are taken from loopback addresses only
// unless `OpenWithoutSecret` says otherwise. Any thread; the secret is replaced as a whole by a
// configuration read (a reload without one keeps the one in use) and never logged. An Exchange belongs to its connection's handler thread (the main
// thread); a listener draws the first challenge when it creates the connection, before any thread serves it.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

class BodyReader;
class Packet;
class Socket;

namespace peerproof {

// The registrations that carry a proof; each has its own labels, so a proof seen on one link is no proof on
// another.
enum Link { GATEWAY_TO_KEYSTONE, TERRAIN_TO_KEYSTONE, KEYSTONE_TO_VAULT, TERRAIN_TO_VAULT };

// Longest proof and longest nonce read from a peer (longer: refused).
const size_t PROOF_MAX_BYTES = 128;
const size_t NONCE_MAX_BYTES = 64;
// Longest external address a gateway registration may announce (a host name has at most 253 characters).
const size_t GATEWAY_ADDRESS_MAX_BYTES = 255;
// Most capacity segments a scene server's registration may carry (12 bytes each).
const uint32_t SCENE_REGISTRATION_MAX_SEGMENTS = 4096;

// The largest legal registration body of a link, nonce and proof included: what a listener buffers from a
// connection that has not proven itself, and what accepts() takes before it computes a proof.
size_t registrationMaxBytes(Link link);
// The same as a whole packet, header included: a listener's unproven bound (ListenSocket::unprovenBytes).
uint32_t registrationMaxPacket(Link link);

// Set by the configuration read (CrossData::init); empty: no secret (never set so by a reload).
void setSecret(const std::string& secret);
bool hasSecret();

// The nonces of one connection's registration, on either side.
struct Exchange {
    // Listener: the challenge it sent and no registration used yet. Connector: the challenge it received and
    // has not registered with yet. Empty: none.
    std::string challenge;
    // Both sides: the nonces the last registration was bound to, which its answer is bound to as well.
    std::string boundChallenge;
    std::string connectorNonce;
    // Connector: a registration waits to be sent (from the start, and again after a refusal).
    bool registerWanted = true;
};

// Listener, on accept and after a refusal that leaves the connection open: with a secret, draws a fresh
// challenge into `ex` and answers the packet that carries it (the caller sends it); null without one.
Packet* challenge(Exchange& ex);

// Listener, one connection: its exchange and the first challenge, drawn with the connection before any thread
// serves it. The accepting thread only takes that packet (takeFirstChallenge, once it connects); from the
// accept on the exchange is the main thread's.
class ListenerExchange {
public:
    ListenerExchange();
    ~ListenerExchange();
    ListenerExchange(const ListenerExchange&) = delete;
    ListenerExchange& operator=(const ListenerExchange&) = delete;
    Exchange& exchange() { return m_exchange; }
    // The first challenge, once; the caller sends it and owns its reference. Null afterwards or without a
    // secret.
    Packet* takeFirstChallenge();

private:
    Exchange m_exchange;
    Packet* m_first;
};

// Connector: takes the challenge of a MSG_PEER_CHALLENGE; false when its nonce is absent or malformed.
bool takeChallenge(Packet* packet, Exchange& ex);
// Connector: whether a registration can be proven now (no secret, or a challenge not used yet).
bool readyToRegister(const Exchange& ex);
// Connector, when its link connects (any thread): true when it registers at once, i.e. without a secret;
// with one the registration waits for the challenge, which only the handler thread touches.
bool registerAtConnect(Exchange& ex);
// Connector, handler thread: takes a challenge; true when the registration waiting for it goes now.
bool challenged(Packet* packet, Exchange& ex);
// Connector, handler thread: a registration is wanted again; true when it can go now, else it goes with the
// next challenge.
bool registerAgain(Exchange& ex);

// Connector: appends the nonce and the proof to a registration whose fields are written (nothing without a
// secret) and uses the challenge up. Requires: readyToRegister(ex).
void append(Packet* registration, Link link, Exchange& ex);

// Listener: reads the nonce and the proof after the fields the caller read (from the body's first byte). True
// when no secret is set (whatever trails is not looked at) or when the proof matches the challenge not used
// yet; false when absent, malformed, wrong or replayed, and, before any hashing, when the fields or what
// trails them pass the link's bounds (registrationMaxBytes). Uses the challenge up either way.
bool accepts(BodyReader& in, Link link, Exchange& ex);

// Listener, after accepts() took a registration on `connection`: with the secret the connection has proven
// itself, whatever the identity it claims is answered (Socket::markProven); without it only an accepted
// registration proves anything, and the caller marks it then.
void provenBy(Socket& connection);

// Listener: appends its own proof to the answer of a registration that accepts() took (its fields written);
// nothing without a secret.
void appendAnswer(Packet* answer, Link link, const Exchange& ex);
// Connector: checks the listener's proof after the answer's fields the caller read. True without a secret.
bool answerProven(BodyReader& in, Link link, const Exchange& ex);
// Connector: true when the answer is not proven, after one limited ERROR naming `what` and shutting `link`
// down: a listener that cannot prove the secret gets nothing more (and the link is made again).
bool answerRefused(Socket& link, BodyReader& in, Link l, const Exchange& ex, const char* what);

// Listener, main thread: whether the live link of an identity that a newcomer claims keeps it. Without the
// secret always (nothing tells the newcomer from a stranger); with it while the link was heard within
// `quietSeconds` (handlers note each packet with updateLastTime): a proven newcomer takes only the place of a
// link gone silent, such as one whose peer vanished without closing it.
bool keepsIdentity(const Socket& live, time_t quietSeconds);

// Seconds a connection to an internal port may stay without a registration before it is closed (the
// top-level setting `PeerRegisterTimeout`, default 30); set by the configuration read.
const int REGISTER_TIMEOUT_DEFAULT_S = 30;
// Shortest ClusterSecret a program starts with: one observed handshake is enough to guess a shorter one offline.
const size_t CLUSTER_SECRET_MIN_CHARS = 32;
void setRegisterTimeout(int seconds);
// Main thread (the sweep), for a connection still unregistered: when it was made at `createdAt` longer than
// the deadline ago, shuts it down with one limited line naming `port` and answers true.
bool closeWhenOverdue(Socket& connection, time_t createdAt, const char* port);

// Whether a dotted IPv4 address is in 127.0.0.0/8.
bool isLoopback(const std::string& dotted);

// The operator's opt-out for a private network (top-level setting `OpenWithoutSecret`, default 0), set by the
// configuration read: without it a program that lacks a secret (ClusterSecret; Harbor.TicketKey for harbor's
// clients) takes those it would have to trust from loopback addresses only.
void setOpenWithoutSecret(bool open);
bool openWithoutSecret();
// Listener, any thread (at accept): whether a peer from `dotted` may reach `port` before its allow list is
// looked at: with the secret or the opt-out yes; else only from a loopback address, and a refusal writes one
// limited ERROR naming the settings.
bool admitsPeerAddress(const std::string& dotted, const char* port);

}  // namespace peerproof
