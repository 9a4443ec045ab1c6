#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace vosh_daemon {

// The limit on one read or write of a connection. Beast's own timeout arms and cancels a
// kernel timer around every operation (a timerfd update and one more completion each); this
// one is armed once per request or body and, when it fires before the latest limit, sleeps
// until that limit, so the steps of a request and the pieces of a stream cost no system call.
class StepDeadline {
 public:
  explicit StepDeadline(boost::beast::tcp_stream& tcp) : state_(std::make_shared<State>(tcp)) {}
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;
  ~StepDeadline() {
    std::lock_guard lock(state_->mu);
    state_->tcp = nullptr;
    disarm(*state_);
  }

  void start(std::chrono::milliseconds limit) {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    s.due = std::chrono::steady_clock::now() + limit;
    if (!s.armed || s.timer.expiry() > s.due) arm(state_);
  }
  // Ends a step, between the steps of one request: the timer stays armed and finds nothing
  // due. A step that failed after its limit passed (the socket was closed then, as Beast
  // does) fails as Beast's timeout.
  void finish(boost::system::error_code& ec) {
    std::lock_guard lock(state_->mu);
    state_->due = std::chrono::steady_clock::time_point::max();
    if (ec && state_->expired) ec = boost::beast::error::timeout;
  }
  // Idle in the pool: no wait may keep the context running.
  void idle() {
    std::lock_guard lock(state_->mu);
    state_->due = std::chrono::steady_clock::time_point::max();
    disarm(*state_);
  }

 private:
  struct State {
    explicit State(boost::beast::tcp_stream& t) : tcp(&t), timer(t.get_executor()) {}
    // The timer's handler may run on another thread of a context several threads run.
    std::mutex mu;
    boost::beast::tcp_stream* tcp;
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
    std::uint64_t generation = 0;
    bool armed = false;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->armed = true;
    state->timer.expires_at(state->due);
    state->timer.async_wait(
        [state, generation = ++state->generation](const boost::system::error_code& ec) {
          std::lock_guard lock(state->mu);
          State& s = *state;
          if (ec || generation != s.generation || !s.tcp) return;
          s.armed = false;
          if (s.due == std::chrono::steady_clock::time_point::max()) return;  // between steps
          if (std::chrono::steady_clock::now() < s.due) {
            arm(state);
            return;
          }
          s.expired = true;
          s.tcp->close();
        });
  }

  static void disarm(State& s) {
    if (!s.armed) return;
    s.armed = false;
    ++s.generation;
    s.timer.cancel();
  }

  std::shared_ptr<State> state_;
};

}  // namespace vosh_daemon
