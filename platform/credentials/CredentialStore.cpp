/*
 * Builds once, on first use, the credential item that names the hub's pairing key.
 */
#include "platform/credentials/CredentialStore.h"

namespace ulmo {

const CredentialItem& PairingKeyItem() {
  static const CredentialItem item{"com.ulmohub.hub", "SystemKey", "ULMO Hub pairing key"};
  return item;
}

}  // namespace ulmo
