#pragma once

namespace ulmo {

// How a collection of the headset's logs ended, as the log export window is told.
enum class CollectLogEnd {
  // The headset's archive is in place.
  Written,
  // It will not be: the upload was refused or failed on the headset, or could not be asked for.
  NotCollected,
  // The headset's link ended before its archive was in place; a headset that logs in again can be
  // asked anew.
  LinkEnded,
};

}  // namespace ulmo
