// The local address a program's outgoing links leave from (top-level setting `LocalAddress`): on a host with
// several addresses, peers whose allow lists name this program see it there. Unset, the system chooses.
#pragma once

#include <string>

namespace LocalAddress {

// A dotted IPv4 address, or empty for none; false (and nothing changed) when the text is not one.
bool set(const std::string& address);
// Binds an unconnected TCP socket to the address (port chosen by the system); true when none is set.
bool bind(int fd);

}  // namespace LocalAddress
