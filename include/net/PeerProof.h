// The proof a peer shows when it registers with a listener of the cluster: HMAC-SHA256 of a label naming the
// link under the shared cluster secret (the top-level setting `ClusterSecret`), 64 lowercase hex characters,
// appended to the registration as a trailing Str. A listener with the secret set takes a registration only
// with the right proof, and (with the secret set) an empty allow list admits loopback addresses only. Any
// thread; the secret is replaced as a whole by a configuration read (a reload without one keeps the one in
// use) and never logged.
#pragma once

#include <time.h>

#include <string>

class BodyReader;
class Packet;
class Socket;

namespace peerproof {

// The registrations that carry a proof; each has its own label, so a proof seen on one link is no proof on
// another.
enum Link { GATEWAY_TO_KEYSTONE, TERRAIN_TO_KEYSTONE, KEYSTONE_TO_VAULT, TERRAIN_TO_VAULT };

// Longest proof read from a registration (longer: refused).
const size_t PROOF_MAX_BYTES = 128;

// Set by the configuration read (CrossData::init); empty: no secret (never set so by a reload).
void setSecret(const std::string& secret);
bool hasSecret();

// Appends the proof of `link` to a registration when a secret is set; without one the body stays as before.
void append(Packet* registration, Link link);

// Reads the trailing proof after the fields the caller read. True when no secret is set (the proof, if any,
// is not looked at) or when the proof matches; false when it is absent, malformed or wrong.
bool accepts(BodyReader& in, Link link);

// Seconds a connection to an internal port may stay without a registration before it is closed (the
// top-level setting `PeerRegisterTimeout`, default 30); set by the configuration read.
const int REGISTER_TIMEOUT_DEFAULT_S = 30;
void setRegisterTimeout(int seconds);
// Main thread (the sweep), for a connection still unregistered: when it was made at `createdAt` longer than
// the deadline ago, shuts it down with one limited line naming `port` and answers true.
bool closeWhenOverdue(Socket& connection, time_t createdAt, const char* port);

// Whether a dotted IPv4 address is in 127.0.0.0/8.
bool isLoopback(const std::string& dotted);

}  // namespace peerproof
