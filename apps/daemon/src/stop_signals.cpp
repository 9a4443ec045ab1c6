#include "stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vosh_core/process.hpp"

namespace vosh_daemon {

namespace asio = boost::asio;

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// What the signal thread shares with the one wait for it. Never destroyed:
// the thread runs on through the static destructors at exit.
struct Taken {
  std::mutex mutex;
  int first = 0;  // the first signal, once one came
  std::function<void(int)> wake;
};

Taken& taken() {
  static Taken* t = new Taken;
  return *t;
}

[[noreturn]] void take_stop_signals() {
  (void)::pthread_setname_np(::pthread_self(), "vosh-signals");
  const sigset_t set = stop_signals();
  while (true) {
    int signo = 0;
    if (::sigwait(&set, &signo) != 0) continue;
    std::lock_guard lock(taken().mutex);
    if (taken().first != 0) continue;
    taken().first = signo;
    // Under the lock, so the wait cannot end while it is being woken.
    if (auto wake = std::move(taken().wake)) wake(signo);
  }
}

// Never runs (the signals are blocked in every thread); it only keeps a
// disposition of "ignore" inherited from the starter from discarding them.
void caught(int) {}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  sigset_t started;
  sigemptyset(&started);
  (void)::pthread_sigmask(SIG_BLOCK, &set, &started);
  vosh_core::record_startup_signal_mask(started);
}

vosh_core::Result<void> start_stop_signal_thread() {
  struct sigaction action {};
  action.sa_handler = caught;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT}) {
    if (::sigaction(signo, &action, nullptr) != 0)
      return vosh_core::fail(vosh_core::VoshError::last_os_error());
  }
  try {
    std::thread(take_stop_signals).detach();
  } catch (const std::system_error& e) {
    return vosh_core::fail(vosh_core::VoshError::io(e.code()));
  }
  return {};
}

asio::awaitable<int> first_stop_signal(asio::io_context& ioc) {
  struct Wait {
    explicit Wait(asio::io_context& ioc) : timer(ioc, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    int signo = 0;
  };
  auto wait = std::make_shared<Wait>(ioc);
  // Runs on the signal thread; the timer is touched only on its own thread,
  // where the wait below is the only thing that can be pending on it.
  auto wake = [wait](int signo) {
    asio::post(wait->timer.get_executor(), [wait, signo] {
      wait->signo = signo;
      wait->timer.cancel();
    });
  };
  {
    std::lock_guard lock(taken().mutex);
    if (taken().first != 0) {
      wake(taken().first);
    } else {
      taken().wake = std::move(wake);
    }
  }
  struct Disarm {
    ~Disarm() {
      std::lock_guard lock(taken().mutex);
      taken().wake = nullptr;
    }
  } disarm;
  while (wait->signo == 0) {
    boost::system::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return wait->signo;
}

}  // namespace vosh_daemon
