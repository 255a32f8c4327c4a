/*
 * Finds the address the status window shows. ListInterfaceAddresses copies the system's interface
 * list into plain entries and turns each IPv4 or IPv6 address into numeric text; SelectIPv4Address
 * then picks the first usable entry from such a list.
 */
#include "windows/kit/InterfaceLister.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace ulmo {

std::string SelectIPv4Address(const std::vector<InterfaceEntry>& entries) {
  for (const auto& entry : entries) {
    if (!(entry.flags & IFF_UP) || !(entry.flags & IFF_RUNNING) || (entry.flags & IFF_LOOPBACK)) continue;
    if (entry.family != AF_INET && entry.family != AF_INET6) continue;
    if (!entry.numericHost) continue;
    // An IPv6 text always has a colon; a mapped or odd text with one is not shown either.
    if (entry.numericHost->find(':') != std::string::npos) continue;
    return *entry.numericHost;
  }
  return {};
}

std::optional<std::vector<InterfaceEntry>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  // A query that succeeds but yields no entries is treated like a failure, so callers get none
  // rather than an empty list.
  if (getifaddrs(&list) != 0 || list == nullptr) return std::nullopt;
  std::vector<InterfaceEntry> entries;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceEntry entry;
    entry.flags = it->ifa_flags;
    if (it->ifa_addr != nullptr) {
      entry.family = it->ifa_addr->sa_family;
      if (entry.family == AF_INET || entry.family == AF_INET6) {
        // 1025 bytes is the common NI_MAXHOST size; with NI_NUMERICHOST no name lookup is made.
        char host[1025] = {};
        // getnameinfo needs the length of the structure that matches the address family.
        socklen_t length = entry.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(it->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
          entry.numericHost = std::string(host);
        }
      }
    }
    entries.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return entries;
}

}  // namespace ulmo
