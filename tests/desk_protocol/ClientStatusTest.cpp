/*
 * Tests ClientStatus and its observers. Every write, even of an unchanged value, calls each live
 * observer's callback at once on the writing thread. Observers hear only writes made during their
 * lifetime, and a null callback is allowed. Concurrent writers are reported to all observers in
 * one shared order, and the final value is the last one reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desk_protocol/ClientStatus.h"

namespace ulmo {
namespace {

TEST(ClientStatus, EveryWriteIsToldToEveryObserverOnTheWritingThread) {
  ClientStatus status;
  std::vector<std::int32_t> seen;
  std::thread::id where;
  ClientStatusObserver observer(status, [&](std::int32_t v) {
    seen.push_back(v);
    where = std::this_thread::get_id();
  });
  EXPECT_EQ(status.clientStatus(), CLIENT_STATUS_NORMAL);
  status.setClientStatus(CLIENT_STATUS_NORMAL);  // the same value is still told
  std::thread([&] { status.setClientStatus(CLIENT_STATUS_PAUSE); }).join();
  // The two writes arrive as 0 then 1, which are the values of NORMAL and PAUSE.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1}));
  // The second write ran on the other thread, and so did its callback.
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_TRUE(status.IsPaused());
}

TEST(ClientStatus, ObserversSeeOnlyWritesOfTheirLifetime) {
  ClientStatus status;
  status.setClientStatus(CLIENT_STATUS_PAUSE);
  int calls = 0;
  {
    ClientStatusObserver observer(status, [&](std::int32_t) { ++calls; });
    // Constructing an observer does not report the current value.
    EXPECT_EQ(calls, 0);  // no replay of the earlier write
    status.setClientStatus(CLIENT_STATUS_NORMAL);
    EXPECT_EQ(calls, 1);
  }
  status.setClientStatus(CLIENT_STATUS_PAUSE);
  EXPECT_EQ(calls, 1);
  // An observer with a null callback must not break the write that follows.
  ClientStatusObserver silent(status, nullptr);
  status.setClientStatus(CLIENT_STATUS_NORMAL);
}

TEST(ClientStatus, ConcurrentWritersAreSeenInOneOrderByEveryObserver) {
  ClientStatus status;
  std::vector<std::int32_t> first, second;
  ClientStatusObserver a(status, [&](std::int32_t v) { first.push_back(v); });
  ClientStatusObserver b(status, [&](std::int32_t v) { second.push_back(v); });
  std::vector<std::thread> writers;
  // Four writers each write 500 distinct values, 2000 in all, so any lost or duplicated call
  // changes the count.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&status, w] {
      for (int i = 0; i < 500; ++i) status.setClientStatus(w * 1000 + i);
    });
  }
  // Observers come and go while the writers run.
  std::atomic<int> transient{0};
  // Observers are constructed and destroyed while the writers run; their callbacks may or may not
  // fire.
  for (int i = 0; i < 200; ++i) {
    ClientStatusObserver c(status, [&](std::int32_t) { ++transient; });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(first.size(), 2000u);
  // The vectors have no lock of their own, so equal sequences also show that callbacks never run
  // at the same time.
  EXPECT_EQ(first, second);
  // The value left is the last one any observer was told.
  EXPECT_EQ(status.clientStatus(), first.back());
}

}  // namespace
}  // namespace ulmo
