#include "agent/client/exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connector/config/cipher.h"
#include "platform/base/uuid.h"

namespace zavo::agent {

mqtt::Options AgentConnectionOptions(const BrokerConfig& broker) {
  mqtt::Options o;
  o.address = broker.Broker;
  o.client_id = NewUUID();
  o.keep_alive = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(30);
  o.clean_session = true;
  o.auto_reconnect = true;
  // Back within a second of the broker's return, whatever the outage: the connector sends what it held
  // for the agents while its own link was down 3 s after it is back (connector/config/connections.cc),
  // and a command sent before an agent has renewed its subscription is lost to it. A local broker takes
  // the attempts at no cost.
  o.max_reconnect_interval = std::chrono::seconds(1);
  // A clean session loses the subscriptions with every reconnection; without renewal the agent would
  // no longer hear the connector's answers or the Ditto commands after a broker restart.
  o.resubscribe_on_reconnect = true;
  // The agents' largest messages are the connector's envelopes of 16 MB cloud commands (a file upload's
  // start request, say), which their JSON escaping can make several times larger; anything beyond is
  // dropped rather than held.
  o.max_incoming_packet = kAgentMaxIncomingPacket;
  if (!broker.Username.empty()) {
    o.username = broker.Username;
    o.password = broker.Password;
  }
  return o;
}

namespace {
// The ties whose handlers this thread runs, innermost last.
thread_local std::vector<const HandlerTie*> t_held;

// The connector encrypts the token with a new salt for every answer it gives, also for the one that
// another agent's request brought: two answers are the same configuration when all else is equal and
// their tokens decrypt to the same text. An agent that may not read the pass phrase can use neither token
// and tell them apart by their salt only: two tokens in the cipher's salted form are the same to it. A
// token that does not decrypt with the pass phrase at hand is compared as it is.
bool SameConfiguration(const edge::Configuration& a, const edge::Configuration& b) {
  if (a == b) return true;
  if (a.Token == b.Token) return false;
  edge::Configuration a_rest = a;
  edge::Configuration b_rest = b;
  a_rest.Token.clear();
  b_rest.Token.clear();
  if (a_rest != b_rest) return false;
  const auto passphrase = connector::LoadCipherPassphrase();
  if (!passphrase) {
    // Base64 of "Salted__", the form's first eight bytes.
    constexpr std::string_view kSalted = "U2FsdGVkX1";
    return a.Token.starts_with(kSalted) && b.Token.starts_with(kSalted);
  }
  const auto a_token = connector::DecryptAES256CBC(a.Token, *passphrase);
  const auto b_token = connector::DecryptAES256CBC(b.Token, *passphrase);
  return a_token && b_token && *a_token == *b_token;
}
}  // namespace

HandlerTie::Holding::Holding(const HandlerTie& tie) { t_held.push_back(&tie); }
HandlerTie::Holding::~Holding() { t_held.pop_back(); }
bool HandlerTie::HeldHere() const { return std::find(t_held.begin(), t_held.end(), this) != t_held.end(); }

// Calls its function on every connect (true) and loss or close (false) of the connection.
class OnLink final : public mqtt::ConnectionListener {
 public:
  explicit OnLink(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
  void Connected(bool connected, const std::optional<Error>&) override { fn_(connected); }

 private:
  const std::function<void(bool)> fn_;
};

struct EdgeExchange::State {
  State(edge::Keys k, const ExchangeLog& t, std::shared_ptr<mqtt::Connection> c,
        std::shared_ptr<ExchangeReceiver> r, std::shared_ptr<log::Logger> l)
      : keys(k), texts(t), connection(std::move(c)), receiver(std::move(r)), logger(std::move(l)) {}

  void OnConfiguration(const mqtt::Message& message);
  // The link is back (true; a configuration whose start failed starts again) or lost (false).
  void OnLink(bool up);
  // Tells the service manager how the exchange stands. Under mu.
  void Report();
  // On asker: sends the request again every `every` until an answer comes or the exchange closes.
  void AskAgain(std::chrono::milliseconds every);

  HandlerTie tie;
  const edge::Keys keys;
  const ExchangeLog texts;
  const std::shared_ptr<mqtt::Connection> connection;
  const std::shared_ptr<ExchangeReceiver> receiver;
  const std::shared_ptr<log::Logger> logger;
  std::shared_ptr<process::ServiceNotifier> notifier;  // set by Start; may be null

  std::mutex mu;                                       // serialises the handler with Close
  std::condition_variable cv;                          // closed or answered
  edge::Snapshot last;                                 // handed over last; guarded by mu
  bool started = false;                                // whether last started (Begin); guarded by mu
  bool answered = false;                               // an answer came; guarded by mu
  bool linked = true;                                  // the link is up; guarded by mu
  bool closed = false;                                 // guarded by mu
  std::shared_ptr<mqtt::ConnectionListener> listener;  // set by Start
  std::thread asker;                                   // joined by Close
};

Result<std::unique_ptr<EdgeExchange>> EdgeExchange::Start(ExchangeOptions options,
                                                          std::shared_ptr<ExchangeReceiver> receiver,
                                                          std::shared_ptr<log::Logger> logger) {
  auto connection = options.new_connection
                        ? options.new_connection(std::move(options.mqtt))
                        : mqtt::NewConnection(std::move(options.mqtt), options.connection_logger);
  if (!connection) return Fail(connection.error());
  auto state = std::make_shared<State>(options.keys, options.log, std::move(*connection), std::move(receiver),
                                       std::move(logger));
  const ExchangeLog& texts = state->texts;
  if (auto s = state->connection->Connect(); !s) {
    Abandon(std::move(state));
    return Fail(s.error());
  }
  const std::string response(edge::kResponseTopic);
  auto subscribed = state->connection->Subscribe(
      {{response, 1}}, HandlerTie::Handler(std::weak_ptr<State>(state), &State::OnConfiguration),
      options.ack_timeout);
  if (!subscribed) {
    if (!texts.subscribe_failed.empty())
      state->logger->Errorf(fmt::runtime(texts.subscribe_failed), response, subscribed.error().message());
    Abandon(std::move(state));
    return Fail(subscribed.error());
  }
  if (!texts.subscribed.empty()) state->logger->Infof(fmt::runtime(texts.subscribed));
  const std::string request(edge::kRequestTopic);
  state->notifier = std::move(options.notifier);
  state->listener = std::make_shared<OnLink>([weak = std::weak_ptr<State>(state)](bool up) {
    if (const std::shared_ptr<State> s = weak.lock()) s->OnLink(up);
  });
  state->connection->AddListener(state->listener);
  if (auto s = state->connection->PublishWait(request, "", 1, false, options.ack_timeout); !s) {
    if (!texts.request_failed.empty())
      state->logger->Errorf(fmt::runtime(texts.request_failed), request, s.error().message());
    Abandon(std::move(state));
    return Fail(s.error());
  }
  state->asker = std::thread([s = state.get(), every = options.request_again] { s->AskAgain(every); });
  if (state->notifier) {
    std::lock_guard lock(state->mu);
    state->notifier->Ready();
    state->Report();
  }
  return std::unique_ptr<EdgeExchange>(new EdgeExchange(std::move(state)));
}

void EdgeExchange::State::AskAgain(std::chrono::milliseconds every) {
  const std::string request(edge::kRequestTopic);
  std::unique_lock lock(mu);
  while (!cv.wait_for(lock, every, [&] { return closed || answered; })) {
    lock.unlock();
    // Without a link it fails; the next round tries again.
    (void)connection->Publish(request, "", 1, false);
    lock.lock();
  }
}

void EdgeExchange::State::OnLink(bool up) {
  std::lock_guard lock(mu);
  if (closed) return;
  linked = up;
  if (up && last && !started) {
    receiver->Stop(false);
    started = receiver->Begin(connection, last);
  }
  Report();
}

void EdgeExchange::State::Report() {
  if (!notifier) return;
  std::string text = linked ? "local broker: linked" : "local broker: link lost, reconnecting";
  if (!last) {
    text += "; edge configuration: none yet, asked the connector";
  } else if (started) {
    text += "; edge configuration: in use (" + last->DeviceID + ")";
  } else {
    text += "; edge configuration: not in use (" + last->DeviceID + "), its start failed";
  }
  notifier->Status(text);
}

void EdgeExchange::Abandon(std::shared_ptr<State> state) {
  {
    std::lock_guard lock(state->mu);
    state->closed = true;
  }
  // Nothing was handed over; leave no reconnecting connection behind.
  state->connection->Disconnect(std::chrono::milliseconds(0));
  HandlerTie::Release(std::move(state));
}

void EdgeExchange::State::OnConfiguration(const mqtt::Message& message) {
  // The connector never retains an answer: a retained one was left by someone else.
  if (message.retained) return;
  {
    std::lock_guard lock(mu);
    if (!answered) {
      answered = true;
      cv.notify_all();
    }
  }
  auto decoded = edge::Decode(message.payload, keys);
  if (!decoded) {
    receiver->Undecodable(decoded.error());
    return;
  }
  std::lock_guard lock(mu);
  if (closed) return;
  if (last && SameConfiguration(*last, *decoded)) return;
  if (!receiver->Admit(*decoded)) return;
  if (last) receiver->Stop(false);
  last = std::make_shared<const edge::Configuration>(std::move(*decoded));
  started = receiver->Begin(connection, last);
  Report();
}

EdgeExchange::~EdgeExchange() {
  Close();
  HandlerTie::Release(std::move(state_));
}

const std::shared_ptr<mqtt::Connection>& EdgeExchange::connection() const { return state_->connection; }

void EdgeExchange::Close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.cv.notify_all();
    if (s.last) s.receiver->Stop(true);
  }
  if (s.asker.joinable()) s.asker.join();
  if (s.listener) s.connection->RemoveListener(s.listener);
  (void)s.connection->Unsubscribe({std::string(edge::kResponseTopic)}, std::chrono::milliseconds(0));
  s.connection->Disconnect(std::chrono::milliseconds(200));
  if (!s.texts.disconnected.empty()) s.logger->Infof(fmt::runtime(s.texts.disconnected));
}

}  // namespace zavo::agent
