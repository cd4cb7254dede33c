// Bounded queues, one-shot signals and Select: the only way tasks talk to each other.
//
//   chan::Queue<T> q(1024);       capacity fixed at creation (at least 1)
//   q.Send(v);                    blocks while full; Panic when the queue is closed
//   q.TrySend(std::move(v));      false when full (v is then left untouched)
//   std::optional<T> x = q.Receive();   nullopt once closed and drained
//   q.Close();                    receivers drain what is left, then see closed
//
//   chan::Signal done;  done.Fire();  done.Wait();  done.Fired();
//
//   std::optional<Batch> batch;
//   switch (chan::Select().Receive(batches, &batch).On(stop).Until(deadline).Wait()) {
//     case 0: ...   // batch holds the item, or nullopt when `batches` is closed
//     case 1: ...   // `stop` fired
//     case chan::kTimedOut: ...
//   }
//
//   chan::Select().Receive(in, &x).Send(out, &unit).Wait();   // 1: `unit` was moved into `out`
//
// All operations are safe from any thread. A value handed over a queue belongs to the
// receiver.
#ifndef RZ_CORE_CHAN_H_
#define RZ_CORE_CHAN_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/panic.h"

namespace rz::chan {

using Clock = std::chrono::steady_clock;

// Receives the length of every wait that blocked on a queue, a signal or a Select, on the
// waiting thread, while it is installed. Installed by the block profile only (see
// SetBlockRecorder); it may be called with a queue's mutex held and must not touch queues.
using BlockRecorder = void (*)(std::chrono::nanoseconds waited);

// Installs `r` (null: off). With no recorder a blocking wait costs one relaxed load.
void SetBlockRecorder(BlockRecorder r);

namespace internal {

inline std::atomic<BlockRecorder> g_block_recorder{nullptr};

// Times one blocking wait for the installed recorder, if any.
class BlockTimer {
 public:
  BlockTimer() : recorder_(g_block_recorder.load(std::memory_order_relaxed)) {
    if (recorder_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  ~BlockTimer() {
    if (recorder_ != nullptr) recorder_(std::chrono::steady_clock::now() - start_);
  }
  BlockTimer(const BlockTimer&) = delete;
  BlockTimer& operator=(const BlockTimer&) = delete;

 private:
  BlockRecorder recorder_;
  std::chrono::steady_clock::time_point start_;
};

// One Select call waiting on several queues and signals.
class Waiter {
 public:
  void Wake() {
    {
      std::lock_guard<std::mutex> l(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Waits until woken or the deadline passes; returns false on time-out.
  bool WaitUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (deadline) {
      if (!cv_.wait_until(l, *deadline, [&] { return woken_; })) return false;
    } else {
      cv_.wait(l, [&] { return woken_; });
    }
    woken_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Waiters registered with one queue or signal; guarded by that object's mutex.
class WaiterList {
 public:
  void Add(Waiter* w) { list_.push_back(w); }
  void Remove(Waiter* w) { list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end()); }
  void WakeAll() {
    for (Waiter* w : list_) w->Wake();
  }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

 private:
  std::vector<Waiter*> list_;
};

}  // namespace internal

enum class RecvStatus { kOk, kEmpty, kClosed };

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks while the queue is full. Sending on a closed queue is a programming error.
  void Send(T value) {
    std::unique_lock<std::mutex> l(mu_);
    ++blocked_senders_;
    if (!closed_ && items_.size() >= capacity_) {
      internal::BlockTimer blocked;
      not_full_.wait(l, [&] { return closed_ || items_.size() < capacity_; });
    }
    --blocked_senders_;
    if (closed_) Panic("send on closed queue");
    PushLocked(std::move(value));
  }

  // Sends without waiting. Returns false when the queue is full; `value` is then not moved
  // from. Sending on a closed queue is a programming error.
  bool TrySend(T&& value) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) Panic("send on closed queue");
    if (items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Blocks until an item is available and returns it, or returns nullopt once the queue is
  // closed and every item has been taken.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> l(mu_);
    ++blocked_receivers_;
    if (!closed_ && items_.empty()) {
      internal::BlockTimer blocked;
      not_empty_.wait(l, [&] { return closed_ || !items_.empty(); });
    }
    --blocked_receivers_;
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Receives without waiting: kOk with *out set, kEmpty, or kClosed (closed and drained).
  RecvStatus TryReceive(T* out) {
    std::lock_guard<std::mutex> l(mu_);
    if (!items_.empty()) {
      *out = PopLocked();
      return RecvStatus::kOk;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  // Closes the queue; closing twice is harmless. Blocked senders fail (programming error),
  // receivers drain what is left and then see the queue closed.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    waiters_.WakeAll();
    send_waiters_.WakeAll();
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

  // Threads inside Send or waiting to send in a Select, and threads inside Receive or
  // waiting to receive in a Select (a Send or Receive that finds no need to wait counts for
  // a moment too). For tests that must know that a party waits before they act, instead of
  // sleeping.
  size_t waiting_senders() const {
    std::lock_guard<std::mutex> l(mu_);
    return blocked_senders_ + send_waiters_.size();
  }
  size_t waiting_receivers() const {
    std::lock_guard<std::mutex> l(mu_);
    return blocked_receivers_ + waiters_.size();
  }

 private:
  friend class Select;

  void PushLocked(T&& value) {
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    if (!waiters_.empty()) waiters_.WakeAll();
  }
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    if (!send_waiters_.empty()) send_waiters_.WakeAll();
    return v;
  }
  // Selects waiting to receive (woken when an item arrives or the queue closes) and to send
  // (woken when an item is taken or the queue closes): each kind is woken only by what can
  // make it ready.
  void AddWaiter(internal::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Add(w);
  }
  void RemoveWaiter(internal::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Remove(w);
  }
  void AddSendWaiter(internal::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    send_waiters_.Add(w);
  }
  void RemoveSendWaiter(internal::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    send_waiters_.Remove(w);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;                // guarded by mu_
  bool closed_ = false;                // guarded by mu_
  size_t blocked_senders_ = 0;         // guarded by mu_
  size_t blocked_receivers_ = 0;       // guarded by mu_
  internal::WaiterList waiters_;       // guarded by mu_
  internal::WaiterList send_waiters_;  // guarded by mu_
};

// A one-shot signal: fired (closed) once, observed by any number of waiters.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal; firing again is harmless.
  void Fire() {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_) return;
    fired_ = true;
    cv_.notify_all();
    waiters_.WakeAll();
  }
  bool Fired() const {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }
  void Wait() const {
    std::unique_lock<std::mutex> l(mu_);
    if (fired_) return;
    internal::BlockTimer blocked;
    ++blocked_;
    cv_.wait(l, [&] { return fired_; });
    --blocked_;
  }
  // Waits at most `d`; returns whether the signal fired.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> l(mu_);
    if (fired_) return true;
    internal::BlockTimer blocked;
    ++blocked_;
    const bool fired = cv_.wait_for(l, d, [&] { return fired_; });
    --blocked_;
    return fired;
  }
  // Threads inside Wait or WaitFor, or waiting on this signal in a Select; for tests, as
  // Queue::waiting_receivers.
  size_t waiting() const {
    std::lock_guard<std::mutex> l(mu_);
    return blocked_ + waiters_.size();
  }

 private:
  friend class Select;
  void AddWaiter(internal::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Add(w);
  }
  void RemoveWaiter(internal::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Remove(w);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;            // guarded by mu_
  mutable size_t blocked_ = 0;    // guarded by mu_
  internal::WaiterList waiters_;  // guarded by mu_
};

inline constexpr int kTimedOut = -1;

// Waits on several receive and send operations and signals at once, with an optional
// deadline.
// Wait() returns the index (in the order the cases were added) of the case that fired, or
// kTimedOut. When several cases are ready, any of them may win. A Select is built for one
// Wait() call.
class Select {
 public:
  // A receive case: when it wins, *out holds the item, or nullopt when the queue is closed
  // and drained (a closed queue is always ready).
  template <typename T>
  Select& Receive(Queue<T>& q, std::optional<T>* out) {
    cases_.push_back(Case{[&q, out] {
                            T v;
                            switch (q.TryReceive(&v)) {
                              case RecvStatus::kOk:
                                *out = std::move(v);
                                return true;
                              case RecvStatus::kClosed:
                                *out = std::nullopt;
                                return true;
                              case RecvStatus::kEmpty:
                                return false;
                            }
                            return false;
                          },
                          [&q](internal::Waiter* w) { q.AddWaiter(w); },
                          [&q](internal::Waiter* w) { q.RemoveWaiter(w); }});
    return *this;
  }

  // A send case: ready when the queue has room; when it wins, *value has been moved into
  // the queue, and when another case wins (or the time runs out) *value is untouched. Only
  // a receiver taking an item (or the queue closing) wakes it. Sending on a closed queue is
  // a programming error, as with Queue::Send.
  template <typename T>
  Select& Send(Queue<T>& q, T* value) {
    cases_.push_back(Case{[&q, value] { return q.TrySend(std::move(*value)); },
                          [&q](internal::Waiter* w) { q.AddSendWaiter(w); },
                          [&q](internal::Waiter* w) { q.RemoveSendWaiter(w); }});
    return *this;
  }

  // A signal case: ready once the signal has fired.
  Select& On(Signal& s) {
    cases_.push_back(Case{[&s] { return s.Fired(); }, [&s](internal::Waiter* w) { s.AddWaiter(w); },
                          [&s](internal::Waiter* w) { s.RemoveWaiter(w); }});
    return *this;
  }

  // The timer case: Wait() returns kTimedOut once `deadline` has passed.
  Select& Until(Clock::time_point deadline) {
    deadline_ = deadline;
    return *this;
  }
  template <typename Rep, typename Period>
  Select& For(std::chrono::duration<Rep, Period> d) {
    return Until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // Returns the index of the case that fired, or kTimedOut. Without any case and without a
  // deadline this would wait forever, which is a programming error.
  int Wait();

 private:
  struct Case {
    std::function<bool()> try_fire;
    std::function<void(internal::Waiter*)> add;
    std::function<void(internal::Waiter*)> remove;
  };
  int TryAll();

  std::vector<Case> cases_;
  std::optional<Clock::time_point> deadline_;
  unsigned start_ = 0;
};

}  // namespace rz::chan

#endif  // RZ_CORE_CHAN_H_
