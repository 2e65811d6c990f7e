#pragma once
// A pool of connections of any kind, shared by the database and Redis drivers.
//
// Connections are opened on demand by `dial`, reused newest first, closed when idle longer
// than `idleTimeout`, checked with `alive` before an idle one is lent again, and closed instead of kept when `reusable` says no as
// they come back (a connection that met a transport error never serves another borrower).
// At most `maxOpen` are open; a borrower past that waits, but never longer than
// `waitTimeout`: then it fails with an "unavailable" error, which its caller answers like
// any other failure of the service behind the pool.
//
//   base::Pool<Conn> pool(options, {.dial = [] { return Conn::Open(...); }});
//   auto lease = pool.Get();           // Expected<Lease>
//   if (lease) (*lease)->Run(...);     // back to the pool when the lease leaves scope
//
// A borrower on an event loop (a coroutine) uses GetAsync instead: it waits on an Asio timer
// of its loop, never holding the thread, and opens a new connection with its own dial, so
// that connecting holds no thread either. Both kinds of borrower share one line and one set
// of connections.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace base {

template <class C>
class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string name = "pool";  // starts every error text: "<name>: ..."
    int64_t maxIdle = 0;        // idle connections kept; none when <= 0
    int64_t maxOpen = 0;        // open connections at once; no limit when <= 0
    // Longest wait of a borrower while maxOpen are lent; 0: no deadline.
    std::chrono::milliseconds waitTimeout{0};
    // An idle connection unused this long is closed instead of lent; 0: never.
    std::chrono::milliseconds idleTimeout{0};
    // An idle connection given back less than this long ago is lent without the `alive`
    // check to a borrower that can afford to find it dead (GetAsync's `trustRecent`): under
    // load every connection comes back within milliseconds, and the check is a system call
    // per borrow. 0: always checked.
    std::chrono::milliseconds trustIdle{0};
  };

  struct Hooks {
    std::function<Expected<std::unique_ptr<C>>()> dial;  // opens and sets up a connection
    std::function<bool(C&)> alive;                       // an idle one may be lent again
    std::function<bool(C&)> reusable;                    // a returned one may be kept
  };

  struct Stats {
    int64_t active = 0;  // open connections, lent or idle
    int64_t idle = 0;
    int64_t waiting = 0;  // borrowers blocked on maxOpen
  };

  // A borrowed connection; given back to the pool when it goes out of scope.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)), unchecked_(other.unchecked_) {
      other.pool_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ && conn_) pool_->put(std::move(conn_));
    }
    C& operator*() const { return *conn_; }
    C* operator->() const { return conn_.get(); }
    // True when the connection came from the idle ones without the `alive` check.
    bool Unchecked() const { return unchecked_; }
    // Closes the connection instead of giving it back (its state is unknown after a failure).
    void Discard() {
      if (pool_ && conn_) pool_->drop(std::move(conn_));
    }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<C> conn, bool unchecked = false)
        : pool_(pool), conn_(std::move(conn)), unchecked_(unchecked) {}
    Pool* pool_;
    std::unique_ptr<C> conn_;
    bool unchecked_ = false;
  };

  Pool(Options options, Hooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {
    if (options_.maxOpen > 0 && options_.maxIdle > options_.maxOpen) options_.maxIdle = options_.maxOpen;
  }
  ~Pool() { Close(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection that is still alive, or a new one. Fails when the pool is closed,
  // when no connection came free within waitTimeout, or when a new one cannot be opened.
  Expected<Lease> Get() {
    std::vector<Idle> old;  // closed after the lock is let go
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + options_.waitTimeout;
    Waiter me;
    InLine inLine(*this, me, lock);
    std::unique_ptr<C> conn;
    Step step = next(me, false, lock, old, conn);
    while (step == Step::wait) {
      ++waiting_;
      bool timedOut = false;
      if (options_.waitTimeout.count() > 0)
        timedOut = me.signal.wait_until(lock, deadline) == std::cv_status::timeout;
      else
        me.signal.wait(lock);
      --waiting_;
      step = next(me, timedOut, lock, old, conn);
    }
    lock.unlock();
    old.clear();
    if (step != Step::open) return outcome(step, std::move(conn));
    return opened(hooks_.dial());
  }

  // Get for a coroutine on an event loop: the same order and deadline, but the wait is a timer
  // of the borrower's loop and a new connection is opened with `dial`, an awaitable of
  // Expected<std::unique_ptr<C>>, so that no step holds the thread. With `trustRecent`, an
  // idle connection given back within trustIdle is lent unchecked (Lease::Unchecked): the
  // borrower must be able to try again when it turns out dead.
  template <class Dial>
  boost::asio::awaitable<Expected<Lease>> GetAsync(Dial dial, bool trustRecent = false) {
    std::vector<Idle> old;  // closed after the lock is let go
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + options_.waitTimeout;
    Waiter me;
    InLine inLine(*this, me, lock);  // a coroutine destroyed while it waits leaves the line too
    std::unique_ptr<C> conn;
    bool unchecked = false;
    Step step = next(me, false, lock, old, conn, trustRecent ? &unchecked : nullptr);
    // A borrower served at once needs no timer: its waker is made only when it has to wait.
    // Every wake is sent under mu_, and it is held from the step that said wait to here, so
    // none is lost in between.
    std::shared_ptr<boost::asio::steady_timer> timer;
    if (step == Step::wait) {
      auto executor = co_await boost::asio::this_coro::executor;
      // The timer is shared with the waker, which may run after this borrower left the line.
      timer = std::make_shared<boost::asio::steady_timer>(executor);
      me.wake = [executor, weak = std::weak_ptr(timer)] {
        boost::asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      };
    }
    while (step == Step::wait) {
      ++waiting_;
      lock.unlock();
      old.clear();
      if (options_.waitTimeout.count() > 0)
        timer->expires_at(deadline);
      else
        timer->expires_at(Clock::time_point::max());
      boost::system::error_code ec;
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      lock.lock();
      --waiting_;
      bool timedOut = options_.waitTimeout.count() > 0 && Clock::now() >= deadline;
      step = next(me, timedOut, lock, old, conn, trustRecent ? &unchecked : nullptr);
    }
    lock.unlock();
    old.clear();
    if (step != Step::open) co_return outcome(step, std::move(conn), unchecked);
    co_return opened(co_await dial());
  }

  // Closes the idle connections and refuses every later Get; waiting borrowers fail.
  // Lent connections are closed as they come back.
  void Close() {
    std::deque<Idle> discard;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      discard.swap(idle_);
      active_ -= static_cast<int64_t>(discard.size());
      for (Waiter* w : line_) w->Wake();
    }
  }

  Stats Statistics() const {
    std::lock_guard lock(mu_);
    return Stats{active_, static_cast<int64_t>(idle_.size()), waiting_};
  }

 private:
  struct Idle {
    std::unique_ptr<C> conn;
    Clock::time_point since;
  };

  // A borrower in line; it lives on the borrower's stack (or coroutine frame) while it is in
  // line_. A borrower on an event loop is woken on its loop, by `wake`.
  struct Waiter {
    std::condition_variable signal;
    std::function<void()> wake;
    bool inLine = false;
    void Wake() {
      if (wake)
        wake();
      else
        signal.notify_one();
    }
  };

  // A borrower's place in line_ from its arrival until it leaves; one that is gone before it
  // left (a coroutine destroyed while it waits, a hook that threw) leaves as it goes.
  class InLine {
   public:
    InLine(Pool& pool, Waiter& me, std::unique_lock<std::mutex>& lock) : pool_(pool), me_(me), lock_(lock) {
      me.inLine = true;
      pool.line_.push_back(&me);
    }
    ~InLine() {
      if (!me_.inLine) return;
      if (!lock_.owns_lock()) lock_.lock();
      pool_.leave(me_);
    }
    InLine(const InLine&) = delete;
    InLine& operator=(const InLine&) = delete;

   private:
    Pool& pool_;
    Waiter& me_;
    std::unique_lock<std::mutex>& lock_;
  };

  // What a borrower in line does next; every step but `wait` has left the line.
  enum class Step { wait, lend, open, closed, timedOut };

  // Under mu_ (held by `lock`; let go while an idle connection is checked): the next step of
  // a borrower that just came or was woken (`timedOut`: its deadline passed). Borrowers are
  // served in the order they came: a borrower takes a connection only when there is one for
  // each borrower ahead of it as well, so none waits past its deadline while later ones go
  // first. Each waits on a signal of its own, and only those that can go are woken. (A
  // newcomer does not wait behind a woken borrower that has not run yet: on a busy machine
  // that queued every borrower behind the scheduler.) `lend` leaves the connection in `conn`;
  // `open` has counted the one to open; stale idle connections go to `old`, to be closed once
  // the lock is let go. With `unchecked` given, a connection given back within trustIdle is
  // lent without the `alive` check, and *unchecked says so.
  Step next(Waiter& me, bool timedOut, std::unique_lock<std::mutex>& lock, std::vector<Idle>& old,
            std::unique_ptr<C>& conn, bool* unchecked = nullptr) {
    if (timedOut && !closed_ && !canGo(me)) {
      leave(me);
      return Step::timedOut;
    }
    for (;;) {
      if (closed_) {
        leave(me);
        return Step::closed;
      }
      while (!idle_.empty() && stale(idle_.back())) {
        old.push_back(std::move(idle_.back()));
        idle_.pop_back();
        --active_;
      }
      if (!canGo(me)) return Step::wait;
      if (idle_.empty()) {  // room for a new connection
        ++active_;
        leave(me);
        return Step::open;
      }
      Idle entry = std::move(idle_.front());
      idle_.pop_front();
      if (unchecked && hooks_.alive && trusted(entry)) {
        leave(me);
        conn = std::move(entry.conn);
        *unchecked = true;
        return Step::lend;
      }
      lock.unlock();
      bool usable = !hooks_.alive || hooks_.alive(*entry.conn);
      if (!usable) entry.conn.reset();  // closed away from the lock
      lock.lock();
      if (usable) {
        leave(me);
        conn = std::move(entry.conn);
        return Step::lend;
      }
      --active_;
    }
  }

  // What Get answers for a step that opens nothing.
  Expected<Lease> outcome(Step step, std::unique_ptr<C> conn, bool unchecked = false) {
    if (step == Step::closed) return Fail(options_.name + ": get on closed pool");
    if (step == Step::timedOut)
      return Fail(options_.name + ": unavailable, no connection free within " +
                  std::to_string(options_.waitTimeout.count()) + " ms");
    return Lease(this, std::move(conn), unchecked);
  }

  // A connection just opened for a borrower, or the room it was counted in given back.
  Expected<Lease> opened(Expected<std::unique_ptr<C>> conn) {
    if (!conn) {
      std::lock_guard lock(mu_);
      --active_;
      wakeReady();
      return std::unexpected(conn.error());
    }
    return Lease(this, std::move(*conn));
  }

  // Under mu_.
  bool canGo(Waiter& me) const {
    auto ahead = static_cast<size_t>(std::find(line_.begin(), line_.end(), &me) - line_.begin());
    return ahead < ready();
  }

  // Under mu_.
  void leave(Waiter& me) {
    line_.erase(std::find(line_.begin(), line_.end(), &me));
    me.inLine = false;
    wakeReady();
  }

  // Under mu_: how many borrowers can be served now, from idle connections and from room
  // to open new ones.
  size_t ready() const {
    if (options_.maxOpen <= 0) return SIZE_MAX;
    return idle_.size() + static_cast<size_t>(std::max<int64_t>(0, options_.maxOpen - active_));
  }

  // Under mu_: the borrowers in line that can be served look again (a connection came free
  // or the line moved).
  void wakeReady() {
    size_t n = std::min(line_.size(), ready());
    for (size_t i = 0; i < n; ++i) line_[i]->Wake();
  }

  bool trusted(const Idle& entry) const {
    return options_.trustIdle.count() > 0 && Clock::now() - entry.since < options_.trustIdle;
  }

  bool stale(const Idle& entry) const {
    return options_.idleTimeout.count() > 0 && Clock::now() - entry.since >= options_.idleTimeout;
  }

  void drop(std::unique_ptr<C> conn) {
    conn.reset();  // closed away from the lock
    std::lock_guard lock(mu_);
    --active_;
    wakeReady();
  }

  void put(std::unique_ptr<C> conn) {
    bool keep = !hooks_.reusable || hooks_.reusable(*conn);
    std::unique_ptr<C> discard;
    {
      std::lock_guard lock(mu_);
      // A waiting borrower gets the connection even when no idle one may be kept.
      if (!closed_ && keep && (!line_.empty() || static_cast<int64_t>(idle_.size()) < options_.maxIdle)) {
        idle_.push_front(Idle{std::move(conn), Clock::now()});
      } else {
        discard = std::move(conn);
        --active_;
      }
      wakeReady();
    }
  }

  Options options_;
  const Hooks hooks_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;     // front: most recently given back
  std::deque<Waiter*> line_;  // the borrowers in Get, first come first
  int64_t active_ = 0;
  int64_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace base
