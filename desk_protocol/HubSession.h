#pragma once

#include <string>

#include "foundation/link/ConnectionTypes.h"

namespace ulmo {

// What the desk channel needs to know of the hub channel's login: the hub server implements it.
class HubSession {
 public:
  virtual ~HubSession() = default;
  virtual bool IsLoggedIn() const = 0;
  // The transport the logged-in client came over (NONE when nobody is logged in).
  virtual ConnectionTypes LoginTransport() const = 0;
  // Numeric address of the logged-in TCP client; empty when nobody is logged in over TCP.
  virtual std::string LoggedInPeerAddress() const = 0;
};

}  // namespace ulmo
