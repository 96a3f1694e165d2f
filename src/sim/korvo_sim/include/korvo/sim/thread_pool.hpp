#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvo::sim {

// A small fixed set of worker threads that runs one call's work, split by the
// caller into a fixed number of parts, and returns when every part has run.
// There is no scheduler: the caller splits its items into contiguous index
// ranges (split_range), each part writes only its own preallocated results,
// and anything that combines results (hashes, contacts, laps) runs after
// run() returns, on the calling thread, in a fixed order. So the outcome is
// the same bit for bit whatever the number of parts or workers.
//
// The calling thread works on its own parts too, so a call completes even
// when every worker is busy with other callers' parts. Several threads may
// call run() at once; their parts are served in the order the calls came.
//
// A call made from inside a part (of any pool), or in a child process after
// fork() (whose copy of the pool has no threads), runs every part on the
// calling thread, in order.
class ThreadPool {
 public:
  // `workers` threads besides the callers'; 0 runs everything on the caller.
  explicit ThreadPool(std::size_t workers = 0);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Lets queued parts finish, then joins the workers. In a child process
  // after fork() the workers are the parent's and are left alone.
  ~ThreadPool();

  std::size_t workers() const;
  // Adds workers up to `workers` (never removes any).
  void grow(std::size_t workers);
  // Joins the workers; later calls run on the calling thread.
  void shutdown();

  // Calls task(part) once for every part in [0, parts) and returns when all
  // have returned. Parts run at once on different threads and must not touch
  // each other's data. If parts throw, every part still runs and the
  // exception of the lowest-numbered throwing part is rethrown.
  template <class Task>
  void run(std::size_t parts, Task&& task) {
    using F = std::remove_reference_t<Task>;
    void* f = const_cast<void*>(static_cast<const void*>(std::addressof(task)));
    run_parts(parts, PartFn{f, [](void* t, std::size_t part) { (*static_cast<F*>(t))(part); }});
  }

  // False in a child process after fork(): the pool's threads are the
  // parent's, and every call runs on the calling thread. Make a new pool there.
  bool usable() const;

 private:
  // A non-owning reference to the caller's task: nothing is allocated per call.
  struct PartFn {
    void* task;
    void (*call)(void*, std::size_t);
  };
  struct Batch;
  struct Claimed;
  struct Shared;

  void run_parts(std::size_t parts, PartFn fn);
  void work();

  // Threads, queue and their lock, on the heap: a child process after fork()
  // must never destroy the copy it inherits (a condition variable with the
  // parent's waiters on it would wait for them forever).
  std::unique_ptr<Shared> shared_;
  std::uint64_t fork_generation_;  // the process generation that made the threads
};

// How a call spreads its work: `threads` parts over `pool`, the calling thread
// taking part. No pool, or threads <= 1: everything on the calling thread.
struct Parallel {
  ThreadPool* pool = nullptr;
  std::size_t threads = 1;

  // The number of parts for n items: never more parts than items.
  std::size_t parts(std::size_t n) const {
    if (pool == nullptr || threads <= 1 || n <= 1) return 1;
    return threads < n ? threads : n;
  }
};

// Gives an object with a parallel setting (a Simulation, a Race) another one
// for its lifetime, restoring the object's own when the call that made it
// returns or throws.
template <class T>
class ScopedParallel {
 public:
  ScopedParallel(T& obj, Parallel parallel) : obj_(obj), own_(obj.parallel()) {
    obj_.set_parallel(parallel);
  }
  ScopedParallel(const ScopedParallel&) = delete;
  ScopedParallel& operator=(const ScopedParallel&) = delete;
  ~ScopedParallel() { obj_.set_parallel(own_); }

 private:
  T& obj_;
  Parallel own_;
};

// Items [begin, end) of part `part` when n items are split into `parts`
// contiguous ranges whose sizes differ by at most one (the first n % parts
// ranges one larger).
struct IndexRange {
  std::size_t begin;
  std::size_t end;
};
inline IndexRange split_range(std::size_t n, std::size_t parts, std::size_t part) {
  const std::size_t base = n / parts, extra = n % parts;
  const std::size_t begin = (part * base) + (part < extra ? part : extra);
  return IndexRange{begin, begin + base + (part < extra ? 1 : 0)};
}

// The cores this process may run on (its CPU affinity), at least 1.
std::size_t available_cores();

}  // namespace korvo::sim
