#include "korvo/sim/thread_pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

namespace {

using korvo::sim::IndexRange;
using korvo::sim::Parallel;
using korvo::sim::split_range;
using korvo::sim::ThreadPool;
using korvo::test::message_of;

// The ranges tile [0, n) in order, sizes differing by at most one.
TEST(ThreadPool, SplitRangesTileTheItems) {
  struct Case {
    std::size_t n, parts;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{7, 1}, Case{7, 2}, Case{7, 3}, Case{3, 3},
                       Case{2, 5}, Case{1000, 7}}) {
    std::size_t next = 0, smallest = c.n, largest = 0;
    for (std::size_t part = 0; part < c.parts; ++part) {
      const IndexRange r = split_range(c.n, c.parts, part);
      EXPECT_EQ(r.begin, next) << c.n << " in " << c.parts;
      next = r.end;
      smallest = std::min(smallest, r.end - r.begin);
      largest = std::max(largest, r.end - r.begin);
    }
    EXPECT_EQ(next, c.n);
    EXPECT_LE(largest - smallest, 1u);
  }
}

TEST(ThreadPool, PartsNeverExceedItemsOrThreads) {
  ThreadPool pool(3);
  EXPECT_EQ((Parallel{}).parts(100), 1u);
  EXPECT_EQ((Parallel{&pool, 1}).parts(100), 1u);
  EXPECT_EQ((Parallel{&pool, 4}).parts(100), 4u);
  EXPECT_EQ((Parallel{&pool, 4}).parts(2), 2u);
  EXPECT_EQ((Parallel{&pool, 4}).parts(0), 1u);
  EXPECT_EQ((Parallel{nullptr, 4}).parts(100), 1u);
}

// Every part runs exactly once, whatever the number of workers, parts and callers.
TEST(ThreadPool, EveryPartRunsOnce) {
  for (const std::size_t workers : {0u, 1u, 3u}) {
    ThreadPool pool(workers);
    EXPECT_EQ(pool.workers(), workers);
    for (const std::size_t parts : {1u, 2u, 5u, 64u}) {
      std::vector<int> runs(parts, 0);
      pool.run(parts, [&](std::size_t part) { ++runs[part]; });
      EXPECT_EQ(runs, std::vector<int>(parts, 1)) << workers << " workers, " << parts << " parts";
    }
  }
}

// Four threads share a pool of two workers, each running many batches of its
// own: no part is lost or run twice, and no caller waits forever.
TEST(ThreadPool, ConcurrentCallersEachGetTheirParts) {
  ThreadPool pool(2);
  std::vector<std::thread> callers;
  std::vector<long> sums(4, 0);
  for (std::size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int batch = 0; batch < 200; ++batch) {
        std::vector<long> slot(8, 0);
        pool.run(slot.size(), [&](std::size_t part) { slot[part] = static_cast<long>(part) + 1; });
        for (long v : slot) sums[c] += v;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(sums, std::vector<long>(4, 200L * 36));
}

// A throwing part does not stop the others, and the lowest throwing part's
// exception is the one the caller sees, whichever thread ran it first.
TEST(ThreadPool, LowestThrowingPartIsRethrownAfterAllRan) {
  for (const std::size_t workers : {0u, 2u}) {
    ThreadPool pool(workers);
    std::vector<std::atomic<int>> ran(6);
    const std::string what = message_of<std::runtime_error>([&] {
      pool.run(ran.size(), [&](std::size_t part) {
        ran[part] = 1;
        if (part == 1 || part == 4) throw std::runtime_error("part " + std::to_string(part));
      });
    });
    EXPECT_EQ(what, "part 1") << workers << " workers";
    for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
  }
}

// A part that itself calls run (directly, or through a simulation lent the
// same pool) gets its parts run inline instead of waiting on busy workers.
TEST(ThreadPool, NestedCallsRunInline) {
  ThreadPool pool(1);
  std::vector<int> inner(4 * 3, 0);
  pool.run(4, [&](std::size_t outer) {
    pool.run(3, [&](std::size_t part) { ++inner[outer * 3 + part]; });
  });
  EXPECT_EQ(inner, std::vector<int>(12, 1));
}

TEST(ThreadPool, AfterShutdownEverythingRunsOnTheCaller) {
  ThreadPool pool(2);
  pool.shutdown();
  EXPECT_EQ(pool.workers(), 0u);
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ids(3);
  pool.run(ids.size(), [&](std::size_t part) { ids[part] = std::this_thread::get_id(); });
  for (const auto& id : ids) EXPECT_EQ(id, caller);
  pool.grow(4);
  EXPECT_EQ(pool.workers(), 0u);
}

// The child of a fork has none of the pool's threads: it runs every part
// itself and can destroy its copy of the pool without waiting for them.
TEST(ThreadPool, ChildAfterForkRunsInlineAndExits) {
  ThreadPool pool(2);
  std::vector<int> warm(4, 0);
  pool.run(warm.size(), [&](std::size_t part) { warm[part] = 1; });
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int ok = pool.usable() ? 1 : 0;  // must be 0
    std::vector<int> runs(5, 0);
    pool.run(runs.size(), [&](std::size_t part) { ++runs[part]; });
    for (int r : runs) ok |= (r == 1 ? 0 : 2);
    ThreadPool fresh(1);
    fresh.run(2, [&](std::size_t part) { runs[part] += 1; });
    ok |= (runs[0] == 2 && runs[1] == 2) ? 0 : 4;
    pool.~ThreadPool();  // the parent's threads are not waited for
    _exit(ok);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pool.usable());
}

TEST(ThreadPool, AvailableCoresIsAtLeastOne) {
  EXPECT_GE(korvo::sim::available_cores(), 1u);
}

}  // namespace
