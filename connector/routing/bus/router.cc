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
  bool stop = false;                                                   // guarded by mu
  bool busy = false;                                                   // guarded by mu
  std::thread::id worker_id;                                           // guarded by mu
  std::thread worker;  // started by Run, joined (or detached from itself) by ~Router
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

  void Process(Route& route, const RouterMessage& message, Delivery& delivery) {
    Result<std::vector<RouterMessage>> out = std::vector<RouterMessage>{};
    try {
      out = route.handler(message);
    } catch (const std::exception& e) {
      logger->Log(log::Level::kError, "Panic recovered in handler",
                  {{"err", e.what()}, {"handler_name", route.name}, {"message_id", message.ID}});
      delivery.Drop();
      return;
    } catch (...) {
      logger->Log(log::Level::kError, "Panic recovered in handler",
                  {{"err", "unknown exception"}, {"handler_name", route.name}, {"message_id", message.ID}});
      delivery.Drop();
      return;
    }
    if (!out) {
      logger->Log(log::Level::kError, "Handler returned error",
                  {{"err", out.error().message()}, {"handler_name", route.name}, {"message_id", message.ID}});
      delivery.Drop();
      return;
    }
    if (!out->empty()) {
      auto st = route.publisher->Publish(route.publish_topic, *out);
      if (!st) {
        logger->Log(log::Level::kError, "Cannot publish messages produced by handler",
                    {{"err", st.error().message()}, {"handler_name", route.name}, {"message_id", message.ID}});
        delivery.Drop();
        return;
      }
    }
    delivery.Ack();
  }

  static void Work(std::shared_ptr<Core> core, std::shared_ptr<Route> route) {
    try {
      while (true) {
        std::pair<RouterMessage, std::shared_ptr<Delivery>> item;
        {
          std::unique_lock lock(route->mu);
          route->cv.wait(lock, [&] { return route->stop || !route->queue.empty(); });
          if (route->stop) {
            for (auto& [m, d] : route->queue) d->Drop();
            route->queue.clear();
            return;
          }
          item = std::move(route->queue.front());
          route->queue.pop_front();
          route->busy = true;
        }
        core->Process(*route, item.first, *item.second);
        {
          std::lock_guard lock(route->mu);
          route->busy = false;
        }
        route->cv.notify_all();
      }
    } catch (const std::exception& e) {
      core->logger->Log(log::Level::kError, "Router worker failed", {{"err", e.what()}, {"handler_name", route->name}});
    }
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
  for (auto& r : routes) {
    if (!r->worker.joinable()) continue;
    if (r->worker.get_id() == std::this_thread::get_id()) {
      // Destroyed from its own handler: the worker holds what it uses and ends right after returning.
      r->worker.detach();
    } else {
      r->worker.join();
    }
  }
}

const std::shared_ptr<log::Logger>& Router::logger() const { return core_->logger; }

Status Router::AddRoute(const std::string& name, const std::string& subscribe_topic,
                        std::shared_ptr<Subscriber> subscriber, const std::string& publish_topic,
                        std::shared_ptr<Publisher> publisher, HandlerFunc handler) {
  auto filters = SplitTopics(subscribe_topic);
  if (filters.empty()) return Fail(fmt::format("route {}: no topic to subscribe", name));
  if (!subscriber || !publisher || !handler) return Fail(fmt::format("route {}: missing subscriber, publisher or handler", name));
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

Status Router::Run() {
  std::vector<std::shared_ptr<Route>> routes;
  {
    std::lock_guard lock(core_->mu);
    if (core_->run_called) return Fail("router is already running");
    core_->run_called = true;
    if (core_->closed) return kOk;
    routes = core_->routes;
  }
  for (auto& r : routes) {
    r->worker = std::thread(&Core::Work, core_, r);
    std::lock_guard lock(r->mu);
    r->worker_id = r->worker.get_id();
  }
  std::vector<std::shared_ptr<Route>> subscribed;
  for (auto& r : routes) {
    std::weak_ptr<Route> weak = r;
    auto st = r->subscriber->Subscribe(r->filters, [weak](RouterMessage m, std::shared_ptr<Delivery> d) {
      auto route = weak.lock();
      if (!route) return d->Drop();
      {
        std::lock_guard lock(route->mu);
        if (route->stop) return d->Drop();
        route->queue.emplace_back(std::move(m), d);
      }
      route->cv.notify_all();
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
  }
  core_->cv.notify_all();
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
      std::unique_lock lock(r->mu);
      r->stop = true;
      r->cv.notify_all();
      // A handler that closes its own router must not wait for itself.
      if (r->worker_id == std::this_thread::get_id()) continue;
      if (!r->cv.wait_until(lock, deadline, [&] { return !r->busy; })) {
        core_->logger->Log(log::Level::kError, "Handler still running after the close time-out",
                           {{"handler_name", r->name}});
      }
    }
  }
  {
    std::lock_guard lock(core_->mu);
    core_->close_done = true;
  }
  core_->cv.notify_all();
}

}  // namespace zavo::connector
