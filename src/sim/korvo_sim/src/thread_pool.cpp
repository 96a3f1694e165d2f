#include "korvo/sim/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace korvo::sim {
namespace {

// Counts the child processes fork() has made on the way to this one: a pool
// made in an earlier generation has no threads in this process, and its lock
// may have been copied while held.
std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t fork_generation() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, count_fork);
    return true;
  }();
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

// True on a thread while it runs a part, so that a call from inside a part
// runs inline instead of waiting for workers that may all be waiting too.
thread_local bool t_in_part = false;

constexpr std::size_t kNoPart = std::numeric_limits<std::size_t>::max();

// Before a worker sleeps for want of work, and before a caller sleeps until
// its call's last part is done, each watches for a while without sleeping,
// yielding its core to any other thread that wants it. Waking a sleeping
// thread takes tens to over a hundred microseconds on a virtual machine, as
// long as the parts of a typical call (a step of 64 L2 cars, 16 races of 10
// steps), and calls come back to back: a simulation's every step, an
// environment's every step.
constexpr std::chrono::microseconds kWatch{200};

// Waits until done() or kWatch has passed, without sleeping; true if done().
template <class Done>
bool watch_for(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + kWatch;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

// What one thread did of a batch: how many parts it ran and the lowest of
// them that threw.
struct ThreadPool::Claimed {
  std::size_t ran = 0;
  std::size_t error_part = kNoPart;
  std::exception_ptr error;

  void run(std::size_t part, const PartFn& fn) {
    const bool outer = t_in_part;
    t_in_part = true;
    try {
      fn.call(fn.task, part);
    } catch (...) {
      if (part < error_part) {
        error_part = part;
        error = std::current_exception();
      }
    }
    t_in_part = outer;
    ++ran;
  }
};

struct ThreadPool::Batch {
  PartFn fn{};
  std::size_t parts = 0;
  std::atomic<std::size_t> next{0};  // the next part to claim
  std::size_t finished = 0;          // parts that have run; under the pool's lock
  std::size_t active = 0;            // workers holding a pointer to the batch; under the lock
  std::size_t error_part = kNoPart;  // lowest part that threw; under the lock
  std::exception_ptr error;
  // Set, under the lock, once every part has run and no worker holds the
  // batch: what the caller watches for before it sleeps.
  std::atomic<bool> complete{false};

  // Claims parts one at a time until none is left.
  void claim_all(Claimed& out) {
    for (;;) {
      const std::size_t part = next.fetch_add(1, std::memory_order_relaxed);
      if (part >= parts) return;
      out.run(part, fn);
    }
  }

  void merge(Claimed& c) {
    finished += c.ran;
    if (c.error_part < error_part) {
      error_part = c.error_part;
      error = std::move(c.error);
    }
  }
};

struct ThreadPool::Shared {
  std::mutex mutex;
  std::condition_variable work_ready;  // a batch was queued, or shutdown
  std::condition_variable batch_done;  // some batch's last part finished
  std::deque<Batch*> queue;            // batches that may have parts left to claim
  std::vector<std::thread> threads;
  bool stopping = false;
  // queue.size() and stopping, for watching without the lock; written under it.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> stop{false};

  void enqueue(Batch* batch) {
    queue.push_back(batch);
    queued.store(queue.size(), std::memory_order_release);
  }

  // Takes a batch out of the queue once its parts are all claimed.
  void unqueue(Batch* batch) {
    const auto at = std::find(queue.begin(), queue.end(), batch);
    if (at != queue.end()) queue.erase(at);
    queued.store(queue.size(), std::memory_order_release);
  }

  // With the lock held: the batch's last part has run and no worker holds it.
  static bool done(const Batch& batch) {
    return batch.finished == batch.parts && batch.active == 0;
  }
};

ThreadPool::ThreadPool(std::size_t workers)
    : shared_(std::make_unique<Shared>()), fork_generation_(fork_generation()) {
  grow(workers);
}

ThreadPool::~ThreadPool() {
  if (!usable()) {
    // The threads and the lock are the parent's copies: joining would wait
    // forever, destroying them could too. They are left as they are.
    (void)shared_.release();
    return;
  }
  shutdown();
}

bool ThreadPool::usable() const {
  return fork_generation_ == fork_generation();
}

std::size_t ThreadPool::workers() const {
  if (!usable()) return 0;
  const std::lock_guard lock(shared_->mutex);
  return shared_->threads.size();
}

void ThreadPool::grow(std::size_t workers) {
  if (!usable()) return;
  const std::lock_guard lock(shared_->mutex);
  if (shared_->stopping) return;
  while (shared_->threads.size() < workers) shared_->threads.emplace_back([this] { work(); });
}

void ThreadPool::shutdown() {
  if (!usable()) return;
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
    shared_->stop.store(true, std::memory_order_release);
  }
  shared_->work_ready.notify_all();
  for (std::thread& t : shared_->threads) t.join();
  shared_->threads.clear();
}

void ThreadPool::run_parts(std::size_t parts, PartFn fn) {
  if (parts == 0) return;
  Shared& sh = *shared_;
  std::size_t workers = 0;
  if (parts > 1 && !t_in_part && usable()) {
    const std::lock_guard lock(sh.mutex);
    if (!sh.stopping) workers = sh.threads.size();
  }
  if (workers == 0) {
    Claimed all;
    for (std::size_t part = 0; part < parts; ++part) all.run(part, fn);
    if (all.error) std::rethrow_exception(all.error);
    return;
  }

  Batch batch;
  batch.fn = fn;
  batch.parts = parts;
  {
    const std::lock_guard lock(sh.mutex);
    sh.enqueue(&batch);
  }
  // As many workers as there are parts beyond the caller's first.
  if (parts - 1 >= workers) {
    sh.work_ready.notify_all();
  } else {
    for (std::size_t k = 1; k < parts; ++k) sh.work_ready.notify_one();
  }
  Claimed mine;
  batch.claim_all(mine);

  std::unique_lock lock(sh.mutex);
  sh.unqueue(&batch);
  batch.merge(mine);
  // The batch lives on this stack: wait until no worker can reach it.
  if (!Shared::done(batch)) {
    lock.unlock();
    watch_for([&] { return batch.complete.load(std::memory_order_acquire); });
    lock.lock();
    sh.batch_done.wait(lock, [&] { return Shared::done(batch); });
  }
  if (batch.error) std::rethrow_exception(batch.error);
}

void ThreadPool::work() {
  Shared& sh = *shared_;
  std::unique_lock lock(sh.mutex);
  for (;;) {
    if (sh.queue.empty() && !sh.stopping) {
      lock.unlock();
      watch_for([&] {
        return sh.queued.load(std::memory_order_acquire) != 0 ||
               sh.stop.load(std::memory_order_acquire);
      });
      lock.lock();
    }
    sh.work_ready.wait(lock, [&] { return sh.stopping || !sh.queue.empty(); });
    if (sh.queue.empty()) return;  // stopping, and nothing left to serve
    Batch* batch = sh.queue.front();
    ++batch->active;
    lock.unlock();
    Claimed mine;
    batch->claim_all(mine);
    lock.lock();
    sh.unqueue(batch);
    batch->merge(mine);
    --batch->active;
    if (Shared::done(*batch)) {
      batch->complete.store(true, std::memory_order_release);
      sh.batch_done.notify_all();
    }
  }
}

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace korvo::sim
