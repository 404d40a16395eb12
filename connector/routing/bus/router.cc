#include "connector/routing/bus/router.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zavo::connector {
namespace {

struct Route {
  std::string name;
  std::vector<std::string> filters;
  std::shared_ptr<Subscriber> subscriber;
  std::string publish_topic;
  std::shared_ptr<Publisher> publisher;
  HandlerFunc handler;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<RouterMessage, std::shared_ptr<Delivery>>> queue;  // guarded by mu
  bool stop = false;                                                      // guarded by mu
  bool scheduled = false;           // a call drains the route; guarded by mu
  bool busy = false;                // a handler runs; guarded by mu
  std::thread::id handling_thread;  // the thread running the handler while busy; guarded by mu
};

}  // namespace

struct Router::Core {
  std::shared_ptr<log::Logger> logger;
  std::chrono::milliseconds close_timeout;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<Route>> routes;  // guarded by mu
  bool run_called = false;                     // guarded by mu
  bool running = false;                        // guarded by mu
  bool closed = false;                         // guarded by mu
  bool close_done = false;                     // guarded by mu
  // Every route is subscribed. Until then no handler runs: what one route publishes for another (the
  // command route's edge request for the connector's own request route) would reach the broker before
  // the other's subscription and be lost there.
  bool subscribed = false;  // guarded by mu

  // The handler takes the message over, and the publisher the messages it returns.
  static void Process(log::Logger& logger_ref, Route& route, RouterMessage& message, Delivery& delivery) {
    log::Logger* logger = &logger_ref;
    const std::string id = message.ID;  // for the log, after the handler has had the message
    Result<std::vector<RouterMessage>> out = std::vector<RouterMessage>{};
    try {
      out = route.handler(std::move(message));
    } catch (const std::exception& e) {
      logger->Log(log::Level::kError, "Panic recovered in handler",
                  {{"err", e.what()}, {"handler_name", route.name}, {"message_id", id}});
      delivery.Drop();
      return;
    } catch (...) {
      logger->Log(log::Level::kError, "Panic recovered in handler",
                  {{"err", "unknown exception"}, {"handler_name", route.name}, {"message_id", id}});
      delivery.Drop();
      return;
    }
    if (!out) {
      logger->Log(log::Level::kError, "Handler returned error",
                  {{"err", out.error().message()}, {"handler_name", route.name}, {"message_id", id}});
      delivery.Drop();
      return;
    }
    if (!out->empty()) {
      auto st = route.publisher->Publish(route.publish_topic, std::move(*out));
      if (!st) {
        logger->Log(log::Level::kError, "Cannot publish messages produced by handler",
                    {{"err", st.error().message()}, {"handler_name", route.name}, {"message_id", id}});
        delivery.Drop();
        return;
      }
    }
    delivery.Ack();
  }

  // Handles `first` and then the route's queued messages in order until the queue is empty, on the
  // calling thread (the subscription's delivery thread). At most one runs per route, so a route's
  // messages never overtake each other.
  // Holds the route and the logger, never the core: a handler may destroy its own router.
  static void Drain(const std::shared_ptr<log::Logger>& logger, const std::shared_ptr<Route>& route,
                    std::pair<RouterMessage, std::shared_ptr<Delivery>> item) {
    while (true) {
      {
        std::lock_guard lock(route->mu);
        route->busy = true;
        route->handling_thread = std::this_thread::get_id();
      }
      try {
        Process(*logger, *route, item.first, *item.second);
      } catch (const std::exception& e) {
        item.second->Drop();
        logger->Log(log::Level::kError, "Router worker failed",
                    {{"err", e.what()}, {"handler_name", route->name}});
      }
      item = {};
      {
        std::lock_guard lock(route->mu);
        route->busy = false;
        route->handling_thread = {};
        if (route->stop) {
          for (auto& [m, d] : route->queue) d->Drop();
          route->queue.clear();
        }
        if (route->queue.empty()) {
          route->scheduled = false;
          route->cv.notify_all();
          return;
        }
        item = std::move(route->queue.front());
        route->queue.pop_front();
      }
      route->cv.notify_all();
    }
  }

  // Called on the subscription's delivery thread: handle the message there, or, while the route is still
  // busy with an earlier one (a handler that outlasted the subscriber's wait), queue it for that call.
  // Before every route is subscribed the message waits here, and those after it in the route's queue.
  static void Enqueue(Core& core, const std::shared_ptr<Route>& route, RouterMessage m,
                      std::shared_ptr<Delivery> d) {
    {
      std::lock_guard lock(route->mu);
      if (route->stop) return d->Drop();
      if (route->scheduled) {
        route->queue.emplace_back(std::move(m), std::move(d));
        return;
      }
      route->scheduled = true;
    }
    if (!core.WaitSubscribed()) {
      // Closed before the last subscription was made: nothing of this route is handled any more.
      d->Drop();
      {
        std::lock_guard lock(route->mu);
        for (auto& [qm, qd] : route->queue) qd->Drop();
        route->queue.clear();
        route->scheduled = false;
      }
      route->cv.notify_all();
      return;
    }
    Drain(core.logger, route, {std::move(m), std::move(d)});
  }

  // Waits until Start has subscribed every route; false once the router was closed instead.
  bool WaitSubscribed() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return subscribed || closed; });
    return !closed;
  }

  // Waits until the route has no handler running (or queued work), except a handler on this very thread.
  bool WaitIdle(Route& r, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(r.mu);
    return r.cv.wait_until(lock, deadline, [&] {
      if (r.busy && r.handling_thread == std::this_thread::get_id()) return true;
      return !r.busy && !r.scheduled;
    });
  }
};

Router::Router(std::shared_ptr<log::Logger> logger, std::chrono::milliseconds close_timeout)
    : core_(std::make_shared<Core>()) {
  core_->logger = logger ? std::move(logger) : std::make_shared<log::NullLogger>();
  core_->close_timeout = close_timeout;
}

Router::~Router() {
  Close();
  std::vector<std::shared_ptr<Route>> routes;
  {
    std::lock_guard lock(core_->mu);
    routes = core_->routes;
  }
  // A handler still running after the close time-out uses what the router's owner gave it: wait for it,
  // unless the router is destroyed from that handler itself (its call holds what it uses).
  for (auto& r : routes) (void)core_->WaitIdle(*r, std::chrono::steady_clock::time_point::max());
}

const std::shared_ptr<log::Logger>& Router::logger() const { return core_->logger; }

Status Router::AddRoute(const std::string& name, const std::string& subscribe_topic,
                        std::shared_ptr<Subscriber> subscriber, const std::string& publish_topic,
                        std::shared_ptr<Publisher> publisher, HandlerFunc handler) {
  auto filters = SplitTopics(subscribe_topic);
  if (filters.empty()) return Fail(fmt::format("route {}: no topic to subscribe", name));
  if (!subscriber || !publisher || !handler)
    return Fail(fmt::format("route {}: missing subscriber, publisher or handler", name));
  std::lock_guard lock(core_->mu);
  if (core_->run_called || core_->closed) return Fail(fmt::format("route {}: router already started", name));
  for (const auto& r : core_->routes) {
    if (r->name == name) return Fail(fmt::format("route {} already exists", name));
  }
  auto route = std::make_shared<Route>();
  route->name = name;
  route->filters = std::move(filters);
  route->subscriber = std::move(subscriber);
  route->publish_topic = publish_topic;
  route->publisher = std::move(publisher);
  route->handler = std::move(handler);
  core_->routes.push_back(std::move(route));
  return kOk;
}

Status Router::Start() {
  std::vector<std::shared_ptr<Route>> routes;
  {
    std::lock_guard lock(core_->mu);
    if (core_->run_called) return Fail("router is already running");
    core_->run_called = true;
    if (core_->closed) return kOk;
    routes = core_->routes;
  }
  std::vector<std::shared_ptr<Route>> subscribed;
  std::weak_ptr<Core> weak_core = core_;
  for (auto& r : routes) {
    std::weak_ptr<Route> weak = r;
    auto st =
        r->subscriber->Subscribe(r->filters, [weak, weak_core](RouterMessage m, std::shared_ptr<Delivery> d) {
          auto route = weak.lock();
          auto core = weak_core.lock();
          if (!route || !core) return d->Drop();
          Core::Enqueue(*core, route, std::move(m), std::move(d));
        });
    if (!st) {
      for (auto& s : subscribed) (void)s->subscriber->Unsubscribe(s->filters);
      Close();
      return Fail(st.error().Wrap(fmt::format("cannot subscribe route {}", r->name)));
    }
    subscribed.push_back(r);
  }
  std::unique_lock lock(core_->mu);
  if (core_->closed) {
    // Closed while subscribing: Close may have unsubscribed before these subscriptions existed.
    lock.unlock();
    for (auto& s : subscribed) (void)s->subscriber->Unsubscribe(s->filters);
    lock.lock();
  } else {
    core_->running = true;
    core_->subscribed = true;
  }
  core_->cv.notify_all();
  return kOk;
}

Status Router::Run() {
  if (auto st = Start(); !st) return st;
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->close_done; });
  core_->running = false;
  return kOk;
}

bool Router::IsRunning() const {
  std::lock_guard lock(core_->mu);
  return core_->running;
}

bool Router::IsClosed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

bool Router::WaitRunning(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, timeout, [&] { return core_->running || core_->closed; }) && core_->running;
}

void Router::Close() {
  std::vector<std::shared_ptr<Route>> routes;
  bool started;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    routes = core_->routes;
    started = core_->run_called;
  }
  core_->cv.notify_all();
  if (started) {
    for (auto& r : routes) {
      auto st = r->subscriber->Unsubscribe(r->filters);
      if (!st)
        core_->logger->Log(log::Level::kDebug, "Cannot unsubscribe route",
                           {{"err", st.error().message()}, {"handler_name", r->name}});
    }
    auto deadline = std::chrono::steady_clock::now() + core_->close_timeout;
    for (auto& r : routes) {
      {
        std::lock_guard lock(r->mu);
        r->stop = true;
        for (auto& [m, d] : r->queue) d->Drop();
        r->queue.clear();
      }
      r->cv.notify_all();
      if (!core_->WaitIdle(*r, deadline)) {
        core_->logger->Log(log::Level::kError, "Handler still running after the close time-out",
                           {{"handler_name", r->name}});
      }
    }
  }
  {
    std::lock_guard lock(core_->mu);
    core_->close_done = true;
    core_->running = false;
  }
  core_->cv.notify_all();
}

}  // namespace zavo::connector
