/*
 * Turns an IOReturn code into its constant's name for log lines.
 */
#include "platform/usb/UsbHost.h"

namespace ulmo {

std::string IOReturnName(IOReturn code) {
  switch (code) {
    case kIOReturnSuccess: return "kIOReturnSuccess";
    case kIOReturnUnderrun: return "kIOReturnUnderrun";
    case kIOReturnNotOpen: return "kIOReturnNotOpen";
    case kIOReturnNoDevice: return "kIOReturnNoDevice";
    case kIOReturnExclusiveAccess: return "kIOReturnExclusiveAccess";
    case kIOReturnBadArgument: return "kIOReturnBadArgument";
    case kIOReturnNotResponding: return "kIOReturnNotResponding";
    case kIOReturnAborted: return "kIOReturnAborted";
    case kIOReturnError: return "kIOReturnError";
    case kIOReturnNotReady: return "kIOReturnNotReady";
    case kIOReturnBusy: return "kIOReturnBusy";
    case kIOReturnTimeout: return "kIOReturnTimeout";
    case kIOReturnNotReadable: return "kIOReturnNotReadable";
    case kIOReturnNoResources: return "kIOReturnNoResources";
    // kUsbTransactionTimeout also lands here, so a log line shows "Unknown error" for a code that
    // IsUsbTimeout still counts as a time-out.
    default: return "Unknown error";
  }
}

}  // namespace ulmo
