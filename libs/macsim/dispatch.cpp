#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/thread.hpp"
#include "macsim/control.hpp"
#include "macsim/detail/classes.hpp"
#include "macsim/detail/clock.hpp"
#include "macsim/detail/dispatch.hpp"

namespace macsim::detail {
namespace {

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "macsim: %s\n", message);
  std::abort();
}

struct Queue : objc_object {
  Queue(objc_class* c, std::string l) : objc_object(c), label(std::move(l)) {}
  std::string label;
  std::unique_ptr<SerialWorker> worker;  // none for the main queue
};

struct Semaphore : objc_object {
  Semaphore(objc_class* c, long v) : objc_object(c), value(v) {}
  std::mutex lock;
  std::condition_variable ready;
  long value;        // guarded by lock
  long waiting = 0;  // guarded by lock
};

objc_class* g_queue_class = nullptr;
objc_class* g_semaphore_class = nullptr;

// The main queue and its pump.
struct MainQueue {
  MainQueue() : object(nullptr, "com.apple.main-thread"), fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    object.immortal = true;
    if (fd < 0) fail("cannot make the main queue's eventfd");
  }
  Queue object;
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::function<void()>> items;  // guarded by lock
  int fd;
};

MainQueue& main_queue() {
  static MainQueue* q = new MainQueue;
  return *q;
}

// A thread is the main thread while its mark is the latest one given out;
// a new thread has none, whatever id it is given.
std::atomic<std::uint64_t> g_main_mark{0};
thread_local std::uint64_t t_main_mark = 0;

// The descriptor is written and drained under the queue's lock, so it is
// readable exactly while work waits.
void post_main(std::function<void()> work) {
  MainQueue& q = main_queue();
  {
    std::lock_guard lock(q.lock);
    q.items.push_back(std::move(work));
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(q.fd, &one, sizeof one);
  }
  q.ready.notify_all();
}

Queue* queue_of(const void* ref_) {
  if (!ref_) fail("a dispatch call on a NULL queue");
  ensure_classes();
  objc_object* o = object(ref_);
  if (o != &main_queue().object && !is_kind_of(o, g_queue_class)) fail("not a dispatch queue");
  return static_cast<Queue*>(o);
}

// Runs work synchronously elsewhere: posts it and waits for it to finish.
void run_and_wait(const std::function<void(std::function<void()>)>& post, void* context,
                  dispatch_function_t work) {
  std::mutex lock;
  std::condition_variable done_cv;
  bool done = false;
  post([&] {
    work(context);
    std::lock_guard guard(lock);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock guard(lock);
  while (!done) done_cv.wait_for(guard, std::chrono::seconds(1));
}

}  // namespace

SerialWorker::SerialWorker(std::string name) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, name = std::move(name)] { run(state, name); });
}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(state_->lock);
    state_->stopping = true;
  }
  state_->ready.notify_all();
  if (on_worker()) {
    // The last release happened in the queue's own work: the thread finishes
    // what is queued and ends by itself.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialWorker::post(std::function<void()> work) {
  {
    std::lock_guard lock(state_->lock);
    state_->queue.push_back(std::move(work));
  }
  state_->ready.notify_one();
}

void SerialWorker::run(const std::shared_ptr<State>& state, const std::string& name) {
  base::set_thread_name(name);
  std::unique_lock lock(state->lock);
  for (;;) {
    state->ready.wait_for(lock, std::chrono::milliseconds(50),
                          [&] { return state->stopping || !state->queue.empty(); });
    if (state->queue.empty()) {
      if (state->stopping) return;
      continue;
    }
    auto work = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
  }
}

void post_to_queue(const void* queue, std::function<void()> work) {
  Queue* q = queue_of(queue);
  if (q == &main_queue().object) {
    post_main(std::move(work));
  } else {
    q->worker->post(std::move(work));
  }
}

bool on_main_thread() { return t_main_mark != 0 && t_main_mark == g_main_mark.load(); }


void define_dispatch_classes() {
  g_queue_class = define_class("OS_dispatch_queue", "NSObject");
  g_semaphore_class = define_class("OS_dispatch_semaphore", "NSObject");
  main_queue().object.isa = g_queue_class;
}

}  // namespace macsim::detail

namespace macsim {

void become_main_thread() { detail::t_main_mark = ++detail::g_main_mark; }

std::size_t pump_main_queue(std::chrono::milliseconds max_wait) {
  if (!detail::on_main_thread()) detail::fail("pump_main_queue called off the main thread");
  detail::MainQueue& q = detail::main_queue();
  std::size_t ran = 0;
  std::unique_lock lock(q.lock);
  q.ready.wait_for(lock, max_wait, [&] { return !q.items.empty(); });
  for (;;) {
    if (q.items.empty()) {
      std::uint64_t drained;
      [[maybe_unused]] const ssize_t n = ::read(q.fd, &drained, sizeof drained);
      return ran;
    }
    auto work = std::move(q.items.front());
    q.items.pop_front();
    lock.unlock();
    work();
    ++ran;
    lock.lock();
  }
}

int main_queue_fd() { return detail::main_queue().fd; }

}  // namespace macsim

using namespace macsim::detail;

extern "C" {

int pthread_main_np(void) { return on_main_thread() ? 1 : 0; }

dispatch_queue_t dispatch_get_main_queue(void) {
  ensure_classes();
  return ref<dispatch_queue_t>(&main_queue().object);
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  ensure_classes();
  auto* q = new Queue(g_queue_class, label ? label : "");
  q->worker = std::make_unique<SerialWorker>(q->label.empty() ? "dispatch" : q->label);
  return ref<dispatch_queue_t>(q);
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) { return queue_of(queue)->label.c_str(); }

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  Queue* q = queue_of(queue);
  if (q == &main_queue().object) {
    if (on_main_thread()) fail("dispatch_sync_f to the main queue from the main thread deadlocks");
    run_and_wait([](std::function<void()> w) { post_main(std::move(w)); }, context, work);
    return;
  }
  if (q->worker->on_worker()) fail("dispatch_sync_f to a queue from its own work deadlocks");
  run_and_wait([q](std::function<void()> w) { q->worker->post(std::move(w)); }, context, work);
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  post_to_queue(queue, [context, work] { work(context); });
}

void dispatch_retain(dispatch_object_t o) { retain(object(o)); }
void dispatch_release(dispatch_object_t o) { release(object(o)); }

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta_ns) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const std::uint64_t base = when == DISPATCH_TIME_NOW ? sim_now_ns() : when;
  if (delta_ns < 0) {
    const std::uint64_t back = static_cast<std::uint64_t>(-(delta_ns + 1)) + 1;
    return back >= base ? 1 : base - back;
  }
  const std::uint64_t ahead = static_cast<std::uint64_t>(delta_ns);
  return ahead >= DISPATCH_TIME_FOREVER - base ? DISPATCH_TIME_FOREVER - 1 : base + ahead;
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  if (value < 0) return nullptr;
  ensure_classes();
  return ref<dispatch_semaphore_t>(new Semaphore(g_semaphore_class, value));
}

long dispatch_semaphore_signal(dispatch_semaphore_t semaphore) {
  auto* s = as<Semaphore>(semaphore);
  std::lock_guard lock(s->lock);
  ++s->value;
  s->ready.notify_one();
  return s->waiting > 0 ? 1 : 0;
}

long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout) {
  auto* s = as<Semaphore>(semaphore);
  const std::uint64_t deadline =
      timeout == DISPATCH_TIME_FOREVER ? std::numeric_limits<std::uint64_t>::max()
      : timeout == DISPATCH_TIME_NOW   ? sim_now_ns()
                                       : timeout;
  std::unique_lock lock(s->lock);
  ++s->waiting;
  const bool got = wait_until_sim(s->ready, lock, deadline, [&] { return s->value > 0; });
  --s->waiting;
  if (!got) return 1;
  --s->value;
  return 0;
}

}  // extern "C"
