#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "foundation/runtime/BandWorkers.h"
#include "foundation/runtime/ConcurrentPool.h"
#include "foundation/runtime/MainQueue.h"
#include "foundation/runtime/Prefault.h"
#include "foundation/runtime/RepeatingTimer.h"
#include "foundation/runtime/SerialQueue.h"
#include "foundation/runtime/Thread.h"
#include "tests/support/ThreadWakes.h"

namespace ulmo {
namespace {

using namespace std::chrono_literals;

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Keeps what ran, in order, from any thread.
class Trace {
 public:
  std::function<void()> Add(std::string what) {
    return [this, what] {
      std::lock_guard lock(m_mutex);
      m_items.push_back(what);
    };
  }
  std::vector<std::string> Items() {
    std::lock_guard lock(m_mutex);
    return m_items;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_items;
};

TEST(SerialQueueTest, RunsWorkInOrderOnOneThreadNamedAfterItsLabel) {
  SerialQueue queue("com.ulmohub.servicedispatchqueue");
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 1000; ++i) {
    queue.async([&, i] {
      seen.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  }
  std::string name;
  queue.sync([&] { name = ThreadName(); });
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(name, "com.ulmohub.ser");
}

TEST(SerialQueueTest, SyncFromInsideTheQueueRunsInPlace) {
  SerialQueue queue("q");
  bool inner = false;
  queue.sync([&] {
    EXPECT_TRUE(queue.IsCurrent());
    queue.sync([&] { inner = true; });
  });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(queue.IsCurrent());
}

TEST(SerialQueueTest, DelayedWorkRunsWhenTheClockReachesItsTimeInOrder) {
  ManualClock clock;
  SerialQueue queue("q", clock);
  Trace trace;
  queue.after(5s, trace.Add("a5"));
  queue.after(1s, trace.Add("b1"));
  queue.after(5s, trace.Add("c5"));
  queue.async(trace.Add("now"));
  queue.sync([] {});
  EXPECT_EQ(trace.Items(), std::vector<std::string>{"now"});
  clock.Advance(999ms);
  queue.sync([] {});
  EXPECT_EQ(trace.Items(), std::vector<std::string>{"now"});
  clock.Advance(1ms);
  queue.async(trace.Add("queued after b1 was due"));
  queue.sync([] {});
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"now", "b1", "queued after b1 was due"}));
  clock.Advance(4s);
  queue.sync([] {});
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"now", "b1", "queued after b1 was due", "a5", "c5"}));
}

// A queue whose only work is far off (a log file's day-long roll) sleeps until then: an idle
// program has no thread waking on a beat.
TEST(SerialQueueTest, AQueueWaitingForFarOffWorkStaysAsleep) {
  SerialQueue queue("q");
  std::atomic<bool> ran{false};
  queue.after(std::chrono::hours(24), [&] { ran = true; });
  long tid = 0;
  queue.sync([&] { tid = CurrentThreadId(); });
  std::this_thread::sleep_for(100ms);  // back in its wait
  const long before = testing::ContextSwitches(tid);
  std::this_thread::sleep_for(3500ms);
  EXPECT_LE(testing::ContextSwitches(tid) - before, 1) << "the queue's thread woke while nothing was due";
  EXPECT_FALSE(ran);
}

TEST(SerialQueueTest, CancelStopsDelayedWorkUntilItStarts) {
  ManualClock clock;
  SerialQueue queue("q", clock);
  Trace trace;
  auto waiting = queue.after(1s, trace.Add("waiting"));
  EXPECT_TRUE(queue.Cancel(waiting));

  // Due but stuck behind a running item: still cancellable.
  std::latch release(1);
  queue.async([&] { release.wait(); });
  auto due = queue.after(1s, trace.Add("due"));
  clock.Advance(2s);
  EXPECT_TRUE(queue.Cancel(due));
  release.count_down();

  auto ran = queue.after(1s, trace.Add("ran"));
  clock.Advance(1s);
  queue.sync([] {});
  EXPECT_FALSE(queue.Cancel(ran));
  EXPECT_FALSE(queue.Cancel(0));
  EXPECT_EQ(trace.Items(), std::vector<std::string>{"ran"});
}

TEST(SerialQueueTest, StopWaitsForTheRunningItemDropsTheRestAndJoins) {
  SerialQueue queue("q");
  std::atomic<bool> finished{false};
  std::latch started(1), release(1);
  queue.async([&] {
    started.count_down();
    release.wait();
    finished = true;
  });
  Trace trace;
  queue.async(trace.Add("dropped"));
  queue.after(1ms, trace.Add("dropped too"));
  // A waiter behind the running item must be released, not left hanging.
  std::thread waiter([&] { queue.sync(trace.Add("sync dropped")); });
  started.wait();
  // The running item ends only once Stop has begun, so Stop has to wait for it.
  std::thread releaser([&] {
    while (!queue.IsStopped()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    release.count_down();
  });
  queue.Stop();
  EXPECT_TRUE(finished);
  releaser.join();
  waiter.join();
  queue.async(trace.Add("after stop"));
  queue.sync(trace.Add("sync after stop"));
  EXPECT_EQ(queue.after(1ms, trace.Add("after after stop")), 0u);
  EXPECT_EQ(queue.Pending(), 0u);
  EXPECT_TRUE(trace.Items().empty());
}

TEST(SerialQueueTest, AQueueMayBeDestroyedFromItsOwnWork) {
  for (int i = 0; i < 20; ++i) {
    auto queue = std::make_unique<SerialQueue>("q");
    std::promise<void> done;
    queue->async([&] {
      queue.reset();
      done.set_value();
    });
    done.get_future().wait();
  }
}

TEST(RepeatingTimerTest, FiresEveryIntervalUntilStopped) {
  ManualClock clock;
  SerialQueue queue("timer", clock);
  std::atomic<int> fires{0};
  RepeatingTimer timer(queue, 1s, [&] { ++fires; });
  auto step = [&](Duration d) {
    clock.Advance(d);
    queue.sync([] {});
    return fires.load();
  };
  timer.Start();
  timer.Start();  // a second start changes nothing
  EXPECT_EQ(step(999ms), 0);
  EXPECT_EQ(step(1ms), 1);
  EXPECT_EQ(step(1s), 2);
  EXPECT_EQ(step(1s), 3);
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(step(5s), 3);
  timer.Start();
  EXPECT_EQ(step(1s), 4);
}

TEST(RepeatingTimerTest, KeepsItsRateWhateverTheHandlerTakesAndCollapsesMissedFires) {
  ManualClock clock;
  SerialQueue queue("timer", clock);
  const SteadyTime start = clock.Steady();
  std::vector<Duration> fires;  // handler's own record, read only after sync()
  RepeatingTimer timer(queue, 1s, [&] {
    fires.push_back(clock.Steady() - start);
    clock.Advance(300ms);  // the work takes a while
  });
  auto step = [&](Duration d) {
    clock.Advance(d);
    queue.sync([] {});
  };
  timer.Start();
  step(1s);      // fires at 1 s, the handler ends at 1.3 s
  step(700ms);   // 2 s: one interval after the last fire began, not after it ended
  step(5s);      // 7.3 s: the ticks of 3 to 7 s were missed and fire once, late
  step(400ms);   // 8 s: back on the timer's own beat
  EXPECT_EQ(fires, (std::vector<Duration>{1s, 2s, 7300ms, 8s}));
}

TEST(RepeatingTimerTest, AHandlerMayStopItsOwnTimer) {
  ManualClock clock;
  SerialQueue queue("timer", clock);
  int fires = 0;
  std::unique_ptr<RepeatingTimer> timer;
  timer = std::make_unique<RepeatingTimer>(queue, 1s, [&] {
    if (++fires == 2) timer->Stop();
  });
  timer->Start();
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    queue.sync([] {});
  }
  EXPECT_EQ(fires, 2);
}

TEST(MainQueueTest, WorkWaitsForThePumpAndSyncWaitsForItsTurn) {
  MainQueue& main = MainQueue::Shared();
  main.Reset();
  Trace trace;
  std::thread other([&] { main.async(trace.Add("from other thread")); });
  other.join();
  main.async(trace.Add("second"));
  EXPECT_TRUE(trace.Items().empty());
  EXPECT_EQ(main.Pump(), 2u);
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"from other thread", "second"}));
  EXPECT_TRUE(main.IsCurrent());

  // A worker's sync returns only once the main thread has run it.
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    main.sync(trace.Add("sync"));
    returned = true;
  });
  main.PumpFor(5s, [&] { return trace.Items().size() == 3; });
  worker.join();
  EXPECT_TRUE(returned);
  // On the main thread itself sync runs in place.
  main.sync(trace.Add("in place"));
  EXPECT_EQ(trace.Items().back(), "in place");
  main.Reset();
}

TEST(MainQueueTest, ABoundQueueHandsWorkToItsEventLoop) {
  MainQueue& main = MainQueue::Shared();
  main.Reset();
  Trace trace;
  main.async(trace.Add("before bind"));
  std::vector<std::function<void()>> posted;
  main.Bind([&](std::function<void()> work) { posted.push_back(std::move(work)); });
  main.async(trace.Add("after bind"));
  ASSERT_EQ(posted.size(), 2u);
  for (auto& w : posted) w();
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"before bind", "after bind"}));
  main.Reset();
}

TEST(MainQueueTest, WorkQueuedWhileBindingKeepsItsPlaceBehindEarlierWork) {
  MainQueue& main = MainQueue::Shared();
  main.Reset();
  Trace trace;
  main.async(trace.Add("queued 1"));
  main.async(trace.Add("queued 2"));
  std::vector<std::function<void()>> posted;
  bool raced = false;
  main.Bind([&](std::function<void()> work) {
    posted.push_back(std::move(work));
    if (!raced) {
      // Another thread queues while the earlier work is still being handed over.
      raced = true;
      std::thread([&] { main.async(trace.Add("queued while binding")); }).join();
    }
  });
  for (auto& w : posted) w();
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"queued 1", "queued 2", "queued while binding"}));
  main.Reset();
}

TEST(MainQueueTest, PumpForReturnsOnceAStopSetElsewhereHolds) {
  MainQueue& main = MainQueue::Shared();
  main.Reset();
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  main.PumpFor(60s, [&] { return stop.load(); });
  // A guard, not a speed figure: the pump must not sit out its whole time with nothing queued.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  setter.join();
  main.Reset();
}

TEST(ConcurrentPoolTest, APoolMayBeStoppedAndDestroyedFromItsOwnWork) {
  for (int i = 0; i < 20; ++i) {
    auto pool = std::make_unique<ConcurrentPool>("pool", 2);
    std::promise<void> done;
    pool->async([&] {
      pool.reset();
      done.set_value();
    });
    done.get_future().wait();
  }
}

TEST(ConcurrentPoolTest, RunsWorkSideBySideAndStops) {
  ManualClock clock;
  ConcurrentPool pool("pool", 4, clock);
  // Four items that each wait for all four to have started can only finish side by side.
  std::latch together(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.async([&] {
      together.arrive_and_wait();
      ++done;
    });
  }
  std::promise<void> later;
  pool.after(10s, [&] { later.set_value(); });
  clock.Advance(10s);
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  pool.sync([] {});
  pool.Stop();
  EXPECT_EQ(done.load(), 4);
  bool ran = false;
  pool.async([&] { ran = true; });
  pool.sync([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(BandWorkersTest, EveryBandRunsOnceSideBySideAndRunsFromTwoThreadsTakeTurns) {
  BandWorkers workers("bands", 3);
  ASSERT_EQ(workers.Workers(), 3u);
  // Four bands that each wait for all four to have started can only finish side by side.
  std::latch together(4);
  workers.Run(4, [&](int) { together.arrive_and_wait(); });
  // More bands than threads, fewer, one and none; from two threads at once.
  auto rounds = [&](int salt, std::atomic<int>& wrong) {
    for (int round = 0; round < 200; ++round) {
      const int bands = (round + salt) % 9;
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(bands));
      workers.Run(bands, [&](int band) { ++seen[static_cast<std::size_t>(band)]; });
      for (auto& count : seen)
        if (count != 1) ++wrong;
    }
  };
  std::atomic<int> wrong{0};
  std::thread other([&] { rounds(3, wrong); });
  rounds(0, wrong);
  other.join();
  EXPECT_EQ(wrong.load(), 0);

  // Stopped, the caller does every band itself.
  workers.Stop();
  EXPECT_EQ(workers.Workers(), 0u);
  std::set<std::thread::id> threads;
  workers.Run(5, [&](int) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
}

TEST(BandWorkersTest, WorkersFollowTheCoresTheThreadMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const unsigned available = static_cast<unsigned>(CPU_COUNT(&allowed));
  for (unsigned cpus : {1u, 2u, available}) {
    if (cpus > available) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    unsigned most4 = 99, most1 = 99;
    std::thread pinned([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      unsigned taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &set);
          ++taken;
        }
      if (sched_setaffinity(0, sizeof set, &set) != 0) return;
      most4 = BandWorkers::WorkersFor(4);
      most1 = BandWorkers::WorkersFor(1);
    });
    pinned.join();
    EXPECT_EQ(most4, std::min(cpus, 4u) - 1);
    EXPECT_EQ(most1, 0u);
  }
}

// Fresh memory is mapped page by page as it is first touched; prefaulted, all of it is resident at
// once (an unaligned start included) and what was written before is still there.
TEST(PrefaultTest, MapsEveryPageAndKeepsTheContent) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = 64;
  void* mem = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(mem);
  auto resident = [&] {
    std::vector<unsigned char> in(pages);
    EXPECT_EQ(mincore(mem, pages * page, in.data()), 0);
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
  };
  bytes[page * 3 + 5] = 42;
  EXPECT_EQ(resident(), 1u);
  Prefault(bytes + 100, pages * page - 100);
  EXPECT_EQ(resident(), pages);
  EXPECT_EQ(bytes[page * 3 + 5], 42);
  EXPECT_EQ(bytes[page * 10], 0);
  munmap(mem, pages * page);
}

TEST(ThreadTest, NamesAreCutTo15CharactersAndIdsAreKernelThreadIds) {
  std::string name;
  long id = 0, kernel = 0;
  std::thread t([&] {
    SetCurrentThreadName("com.ulmohub.usbprocessdatadispatchqueue");
    name = ThreadName();
    id = CurrentThreadId();
    kernel = static_cast<long>(::syscall(SYS_gettid));
  });
  t.join();
  EXPECT_EQ(name, "com.ulmohub.usb");
  EXPECT_EQ(id, kernel);
  EXPECT_NE(id, CurrentThreadId());
}

}  // namespace
}  // namespace ulmo
