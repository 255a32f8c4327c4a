#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ulmo {

// One entry of the system's list of interface addresses, as far as choosing the address to show
// needs it.
struct InterfaceEntry {
  unsigned flags = 0;        // IFF_* bits
  int family = 0;            // AF_INET, AF_INET6, ... (0 without an address)
  std::optional<std::string> numericHost;  // none when the conversion failed
};

// The computer's IPv4 address as the status window shows it: the first entry that is up, running,
// not loop-back, IPv4 or IPv6 with a numeric text, whose text has no colon; empty when none.
std::string SelectIPv4Address(const std::vector<InterfaceEntry>& entries);

// The interface addresses in the order the system gives them; none when the query fails or the
// list is empty.
std::optional<std::vector<InterfaceEntry>> ListInterfaceAddresses();

}  // namespace ulmo
