// The libusb backend on a machine without the headset (and, here, without USB at all).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/usb/linux/LibUsbHost.h"

namespace ulmo {
namespace {

// Counts devices added and ids removed over all callbacks; the lambdas keep references, so the
// counters must outlive the host.
UsbHost::Watch CountingWatch(std::atomic<int>& added, std::atomic<int>& removed) {
  UsbHost::Watch watch;
  watch.vendor = 0x0BB4;
  watch.product = 0x034B;
  watch.added = [&added](std::vector<std::shared_ptr<UsbDevice>> devices) { added += static_cast<int>(devices.size()); };
  watch.removed = [&removed](std::vector<std::uint64_t> ids) { removed += static_cast<int>(ids.size()); };
  return watch;
}

TEST(LibUsbHostTest, StartsAndStopsCleanlyWithoutADevice) {
  // Both event modes, three rounds each, so repeated start-up and teardown in one process are
  // covered.
  for (bool polling : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      std::atomic<int> added{0};
      std::atomic<int> removed{0};
      LibUsbHost host(LibUsbHost::Options{polling, std::chrono::milliseconds(20)});
      UsbHost::WatchId id = host.AddWatch(CountingWatch(added, removed));
      if (round == 0) {
        std::printf("libusb %s, %s\n", host.Available() ? "initialised" : "not available",
                    host.Polling() ? "polling" : "hotplug");
      }
      // Without libusb, thread and mode are not checked.
      if (host.Available()) {
        EXPECT_TRUE(host.EventThreadRunning());
        if (polling) {
          EXPECT_TRUE(host.Polling());
        }
      }
      // Gives the thread time for a few polls or event rounds.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few polls or event rounds
      host.RemoveWatch(id);
      host.Stop();
      // A second Stop must be harmless.
      host.Stop();
      // No device is attached, so neither callback may run.
      EXPECT_EQ(added.load(), 0);
      EXPECT_EQ(removed.load(), 0);
    }
  }
}

TEST(LibUsbHostTest, WatchesAddedAfterStopDeliverNothing) {
  std::atomic<int> added{0};
  std::atomic<int> removed{0};
  LibUsbHost host;
  host.Stop();
  // Adding and removing a watch on a stopped host is allowed and reports nothing.
  host.RemoveWatch(host.AddWatch(CountingWatch(added, removed)));
  EXPECT_EQ(added.load(), 0);
}

TEST(LibUsbHostTest, LibUsbResultsMapToNamedCodes) {
  struct Case {
    int code;
    const char* name;
  };
  for (const Case& c : {Case{0, "kIOReturnSuccess"}, Case{-7, "kIOReturnTimeout"}, Case{-4, "kIOReturnNoDevice"},
                        Case{-5, "kIOReturnNoDevice"}, Case{-6, "kIOReturnBusy"}, Case{-3, "kIOReturnNotReadable"},
                        Case{-2, "kIOReturnBadArgument"}, Case{-9, "kIOReturnNotResponding"},
                        Case{-10, "kIOReturnAborted"}, Case{-11, "kIOReturnNoResources"},
                        Case{-8, "kIOReturnUnderrun"}, Case{-1, "kIOReturnError"}, Case{-99, "kIOReturnError"}}) {
    // -99 is no libusb result and falls back to kIOReturnError; -4 and -5 both map to
    // kIOReturnNoDevice.
    EXPECT_EQ(IOReturnName(LibUsbHost::IOReturnFromLibUsb(c.code)), c.name) << c.code;
  }
  // kUsbTransactionTimeout has no name of its own, yet IsUsbTimeout still accepts it.
  EXPECT_EQ(IOReturnName(kUsbTransactionTimeout), "Unknown error");
  EXPECT_EQ(IOReturnName(12345), "Unknown error");
  EXPECT_TRUE(IsUsbTimeout(kUsbTransactionTimeout));
}

}  // namespace
}  // namespace ulmo
