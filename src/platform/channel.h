#pragma once
// An unbounded multi-producer channel: the only link between a job thread and the code that started it.
//
// A Sender may be copied to any number of threads; the Receiver stays with the starter. The receiver sees the end
// of the channel (recv gives nothing) once every sender is gone and the queue is empty. A send after the receiver
// is gone is dropped without a word, so a worker never has to ask whether anyone still listens; a worker that would
// otherwise go on for long (polling a server) asks receiver_alive and stops once nobody does. Every send wakes the
// window's frame loop through the wake-up the window installs (platform/window_wake.h), so a message a tab is
// waiting for shows without waiting for input.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/window_wake.h"

namespace platform {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Returns false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    // A window shows the message on its next frame: wake it rather than wait for input.
    wake_window_loop();
    return true;
  }

  // False once the receiver is gone (dropped, or replaced by another one): whatever the worker still sends is lost.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Value, Empty, Closed };

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value comes or every sender is gone (then nothing).
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // Waits at most `timeout`; nothing on time-out or when the channel has ended.
  template <class Rep, class Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  // Never blocks: a value, Empty while senders remain, Closed once they are all gone and the queue is drained.
  RecvStatus try_recv(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    out = pop_locked();
    if (out) return RecvStatus::Value;
    return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    try_recv(out);
    return out;
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform
