// The local address a program's outgoing connections leave from (top-level setting `LocalAddress`): its peer
// links, vault's MySQL connections and its account-service requests. On a host with several addresses, peers
// and MySQL accounts that name this program's address see it there. Unset, the system chooses.
#pragma once

#include <string>

namespace LocalAddress {

// A dotted IPv4 address, or empty for none; false (and nothing changed) when the text is not one.
bool set(const std::string& address);
// The address in dotted form, empty when none is set: for the links a library opens itself (MySQL's
// MYSQL_OPT_BIND, the HTTP library's CURLOPT_INTERFACE), so that every outgoing connection leaves from it.
std::string text();
// Binds an unconnected TCP socket to the address (port chosen by the system); true when none is set.
bool bind(int fd);

}  // namespace LocalAddress
