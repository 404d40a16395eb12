// One MQTT 3.1.1 client connection, shared by the connector's two links and by every agent.
//
// A Connection wraps one client session to one broker. It connects on request (one attempt per
// Connect call, with a result that tells a refusal by the broker apart from a network failure),
// reconnects by itself after a loss once it has been connected, remembers its subscriptions and renews
// them on every reconnect (unless told not to), tells its listeners of every connect and loss, and hands
// incoming messages to the handlers of the matching subscriptions.
//
// Threads: each session to the broker has a reader thread that reads and decodes what the broker sends
// and answers it. Writes (publishes, subscriptions) go out on the calling thread. Incoming messages are
// handed on one at a time, in arrival order: while a handler runs, no other message of this connection
// is handed on, whatever its subscription. A message that arrives while nothing is being handed on goes
// to its handlers on the reader thread that read it, without a hand-over; the ones that arrive meanwhile
// are queued and handed on by that same thread once the call returns. The session lends its reader role
// to the call and a standby thread of the session goes on reading if the call runs long or waits for
// the broker, so a handler never stops the reading. A standby that no call needed for a few seconds
// ends, and so does the supervisor (below) once a loss is handled: an idle connection keeps one thread,
// its session's reader.
// Back-pressure: the queue of messages waiting for their handlers is bounded (Options::max_queued_bytes).
// A message is always taken, also one larger than the bound, but once the queue holds the bound or more
// the session reads nothing more until the handlers have taken half of it: TCP then holds the broker
// back and the backlog stays at the broker. Keep-alive pings still go out meanwhile, and a thread
// waiting for the broker's answer (PublishWait, Subscribe, Disconnect) lets the reading go on until the
// answer is in, but only up to one and a half times the bound: the queue never holds more than that
// (plus the one message that crossed it). A wait whose answer lies behind more messages than that is
// answered once the handlers have made room, or ends at its time-out (a handler that waits for its own
// acknowledgement behind such a backlog, say). A QoS 1 or 2 message is acknowledged to the broker (PUBACK,
// PUBREC) only when it is taken from the queue to be handed to its handlers, never while it waits;
// acknowledgements go out in the order the messages arrived. Listeners are called from the connection's own
// supervisor thread (for reconnects and losses) or from the thread that calls Connect/Disconnect, never under
// an internal lock, one at a time and in the order the changes happened. A change that a listener causes from
// its own callback (a Disconnect, say) reaches the listeners right after that callback returns. Every
// operation is thread-safe. Handlers and listeners may call any operation of the connection, including the
// waiting ones (Subscribe, PublishWait) and Disconnect or Connect of their own connection. A handler that
// waits blocks the delivery of every later message of this connection for that long, unless its subscription
// sets a hold limit (HandlerLimit): once a call has run that long, the connection's watchdog hands the
// delivery of the later messages to a new delivery thread, and the thread of the overrunning call goes back
// to its own work when the call returns. Releasing a connection ends it: Disconnect, then every thread of it
// joined. Its last reference may go anywhere, also in one of its own handlers, listeners or overrun calls:
// there the release returns at once and the connection's own supervisor thread ends it once that call has
// returned (the one thread of a connection that nobody joins: it returns right after). A process that exits
// meanwhile cuts such a teardown short, so a program releases its connections before it exits, off their
// threads.
//
// Secrets: the password is sent to the broker and never written to a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace zavo::mqtt {

// The last will the broker publishes when the connection breaks without a DISCONNECT.
struct Will {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

// TLS settings of a connection. A TLS scheme in the address always gives a TLS connection; without
// these settings the system's CA certificates are used. The broker's chain and its host name are always
// verified.
struct TlsOptions {
  std::string ca_file;  // PEM file of the trusted CA certificates; empty: the system's store
  // The client certificate and its unencrypted private key (PEM files); both empty: none is offered.
  std::string cert_file = {};
  std::string key_file = {};
};

// The default of Options::max_incoming_packet.
inline constexpr size_t kDefaultMaxIncomingPacket = size_t{64} << 20;

struct Options {
  // The broker URL. Schemes: "tcp", "mqtt" (plain TCP); "ssl", "tls", "tcps", "mqtts", "mqtt+ssl" (TCP
  // with TLS); "ws", "wss" (WebSocket without and with TLS); "unix" (a Unix socket, unix:///path).
  // Absolute paths and other schemes are accepted here but a connect attempt fails with "unknown
  // protocol".
  std::string address;
  std::string client_id;
  // Must stay true: NewConnection refuses false (see there).
  bool clean_session = true;
  std::chrono::seconds keep_alive{60};
  // How long after a PINGREQ the broker has to show life (its answer, or any bytes at all) before the
  // connection counts as lost ("no answer to the keep-alive ping").
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(10)};
  // The network dial and the wait for CONNACK together.
  std::chrono::seconds connect_timeout{30};
  std::optional<Will> will;
  // User name and password are sent only when username is set; the password then always, also when
  // it is empty.
  std::optional<std::string> username;
  std::string password;
  std::optional<TlsOptions> tls;
  // Reconnect by itself after a loss, but only once the first Connect has succeeded (a failed first
  // connect is the caller's to retry). Waits between attempts start at 1 second and double up to
  // max_reconnect_interval.
  bool auto_reconnect = true;
  std::chrono::milliseconds max_reconnect_interval{std::chrono::seconds(5)};
  // Renew every remembered subscription after a reconnect, before the listeners are told. Off: a
  // reconnect (with a clean session) leaves the connection without subscriptions.
  bool resubscribe_on_reconnect = true;
  // How long a reconnect waits for the acknowledgements of the renewed subscriptions.
  std::chrono::milliseconds resubscribe_timeout{4000};
  // The bytes (topics and payloads) of received messages waiting for their handlers at which the
  // connection stops reading (see above).
  size_t max_queued_bytes = size_t{4} << 20;
  // The largest packet the broker may send, counted after its fixed header (for a PUBLISH: topic,
  // packet identifier and payload). A larger PUBLISH is read through and thrown away as it arrives,
  // never held whole; it is acknowledged as its QoS asks, logged once at WARN ("MQTT message over the
  // size limit dropped", with its topic and size), and the connection stays up. Any other packet over
  // it ends the session as malformed. The default, 64 MiB, carries the suite's largest messages (16 MB
  // of payload) also once wrapped in an envelope whose JSON escaping made them up to four times larger.
  size_t max_incoming_packet = kDefaultMaxIncomingPacket;
  // Where the client's own messages go (its errors, and at DEBUG the packets it sends and receives),
  // scrubbed of the password; the logger's level decides what is written. nullptr: nowhere. Distinct
  // from the logger given to NewConnection, which gets the connection's events.
  std::shared_ptr<log::Logger> client_log = {};
  // QoS 1 publishes whose PUBACK had not come when the link broke are sent again after the reconnect
  // (as new publishes of the new session, in their order, before anything else), as many as these
  // bounds keep: a copy of each is held until its PUBACK, while the copies stay within both bounds. A
  // publish in flight without a copy is lost with the link: counted and logged at WARN ("MQTT messages in
  // flight dropped with the connection", field dropped), and a PublishWait on it fails. A PublishWait on
  // a publish sent again keeps its time-out. Disconnect fails what still waits to be sent again.
  size_t max_resend_messages = 1000;
  size_t max_resend_bytes = size_t{16} << 20;
  // Publishes (Publish, PublishTaking) made while a link that was up is down, between the loss and the
  // automatic reconnect, are held, in their order and with their QoS, as many as these bounds keep, and
  // sent once the link is back: after the publishes in flight at the loss, before anything newer. A
  // publish past the bounds fails as it would without a hold (kNotConnected); how many did is logged once,
  // at WARN, when the link is back ("MQTT messages published while disconnected dropped", field dropped).
  // Not held: PublishWait, and publishes before the first connect or after Disconnect, which drops what is
  // held (counted in the same line). Zero: nothing is held, a publish without a link fails.
  size_t max_offline_messages = 0;
  size_t max_offline_bytes = 0;
  // How long after an automatic reconnect what was held (and what was in flight at the loss, sent again
  // first) goes on being held before it is sent, the publishes made meanwhile held behind it in their
  // order (zero: sent at once, before the listeners are told). The other clients of the broker lost their
  // links at the same moment and need a moment to be back and subscribed again; what is sent before they are
  // is lost to them. Only when something is held.
  std::chrono::milliseconds held_release_delay{0};
};

// One received message.
struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
  bool duplicate = false;
  int packet_id = 0;  // the MQTT packet identifier (0 for QoS 0)
};

// Called with each message whose topic matches one of the subscription's filters, one call at a time per
// connection (see above on the threads). Exceptions are caught and logged.
using MessageHandler = std::function<void(const Message&)>;
// The same for a handler that keeps the payload: it is moved in when this is the last of the message's
// matching subscriptions to be called, and copied otherwise.
using TakingMessageHandler = std::function<void(Message&&)>;

// How long one call of a subscription's handler may hold back the later messages of its connection.
struct HandlerLimit {
  // After this long the later messages are handed on by another thread while the call goes on (the
  // rest of the subscriptions of its message included). Zero: a call holds the connection back as long
  // as it runs.
  std::chrono::milliseconds hold{0};
  // Called once per overrunning call, from the connection's watchdog thread, with the message's topic,
  // when the connection goes on without it. Must not wait.
  std::function<void(std::string_view topic)> overrun = {};
};

// One topic filter with its QoS.
struct Filter {
  std::string filter;
  int qos = 0;
};

// A connection listener learns of every connect (true, no error) and every loss (false, the cause) or
// close (false, no error) that happens after it was added. Adding does not report the current state.
class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;
  virtual void Connected(bool connected, const std::optional<Error>& error) = 0;
};

// Connect failures that the broker gave as a CONNACK return code carry one of these sentinels, so
// callers can tell a refusal from a network failure: ConnackReturnCode(error).
inline const ErrorSentinel kRefusedProtocolVersion{"connection refused: unacceptable protocol version"};
inline const ErrorSentinel kRefusedIdentifier{"connection refused: identifier rejected"};
inline const ErrorSentinel kRefusedServerUnavailable{"connection refused: server unavailable"};
inline const ErrorSentinel kRefusedBadCredentials{"connection refused: bad user name or password"};
inline const ErrorSentinel kRefusedNotAuthorized{"connection refused: not authorized"};
// An operation that needs a live connection was called without one.
inline const ErrorSentinel kNotConnected{"not connected"};

// The CONNACK return code (1 to 5) of a refused connect, 0 for any other error (network failure,
// time-out, unsupported scheme).
[[nodiscard]] int ConnackReturnCode(const Error& error);

class Connection {
 public:
  virtual ~Connection() = default;

  [[nodiscard]] virtual const Options& options() const = 0;

  // One connect attempt; waits for the outcome (at most the connect time-out, plus the renewal of
  // remembered subscriptions). On success the listeners are told (true) and, with auto_reconnect, the
  // connection from now on reconnects by itself after a loss. Succeeds at once when already connected.
  [[nodiscard]] virtual Status Connect() = 0;
  // The same, but stops waiting when a stop is requested and then fails with kErrCanceled
  // (kind kCanceled); the attempt itself may still complete in the background, and a later Disconnect
  // or the destructor ends it.
  [[nodiscard]] virtual Status Connect(std::stop_token stop) {
    if (stop.stop_requested()) return Fail(kErrCanceled);
    return Connect();
  }
  [[nodiscard]] virtual bool IsConnected() const = 0;
  // The bytes (topics and payloads) of the received messages waiting for their handlers right now, and
  // the most they came to since the connection was made.
  [[nodiscard]] virtual size_t queued_bytes() const { return 0; }
  [[nodiscard]] virtual size_t queued_bytes_peak() const { return 0; }

  // Adding a listener that is already present does nothing. Listeners are called in the order added.
  virtual void AddListener(std::shared_ptr<ConnectionListener> listener) = 0;
  virtual void RemoveListener(const std::shared_ptr<ConnectionListener>& listener) = 0;

  // Subscribes the filters (one SUBSCRIBE) and waits up to timeout for the acknowledgement; the
  // subscription is remembered (for renewal and dispatch) once it was sent, also when the wait fails.
  // Fails with kNotConnected when not connected. Fails when the broker refuses filters, naming them
  // ("subscribe a/#,b: refused by the broker"); the filters it granted stay subscribed with the handler
  // (and are renewed and given up like any other).
  [[nodiscard]] Status Subscribe(const std::vector<Filter>& filters, MessageHandler handler,
                                 std::chrono::milliseconds timeout) {
    return Subscribe(filters, std::move(handler), timeout, HandlerLimit{});
  }
  // The same, with a limit on how long one call of the handler may hold back the connection.
  [[nodiscard]] virtual Status Subscribe(const std::vector<Filter>& filters, MessageHandler handler,
                                         std::chrono::milliseconds timeout, HandlerLimit limit) = 0;
  // The same, with a handler that takes the payload over instead of copying it (see
  // TakingMessageHandler). This default hands it a copy of every message.
  [[nodiscard]] virtual Status SubscribeTaking(const std::vector<Filter>& filters,
                                               TakingMessageHandler handler,
                                               std::chrono::milliseconds timeout, HandlerLimit limit) {
    return Subscribe(
        filters, [handler = std::move(handler)](const Message& m) { handler(Message(m)); }, timeout,
        std::move(limit));
  }
  // Forgets the filters (from every subscription that holds them) and sends UNSUBSCRIBE; waits up to
  // timeout for the acknowledgement (zero: does not wait).
  [[nodiscard]] virtual Status Unsubscribe(const std::vector<std::string>& filters,
                                           std::chrono::milliseconds timeout) = 0;

  // Sends a PUBLISH without waiting for the broker's acknowledgement. When the connection to the broker
  // has no room it waits for room instead of failing: back-pressure. After 30 seconds without room the
  // connection counts as lost. While the link is down it holds the publish as Options::max_offline_messages
  // says.
  [[nodiscard]] virtual Status Publish(const std::string& topic, std::string_view payload, int qos,
                                       bool retain) = 0;
  // The same, taking the payload over: a QoS 1 payload kept to be sent again after a reconnect is then
  // kept without a copy. This default publishes it as Publish does.
  [[nodiscard]] virtual Status PublishTaking(const std::string& topic, std::string&& payload, int qos,
                                             bool retain) {
    return Publish(topic, std::string_view(payload), qos, retain);
  }
  // Sends a PUBLISH and waits up to timeout for its acknowledgement (QoS 1 and 2) or for the send
  // (QoS 0). A QoS 1 publish in flight when the link breaks is sent again after the reconnect (see
  // Options::max_resend_messages); the wait goes on meanwhile.
  [[nodiscard]] virtual Status PublishWait(const std::string& topic, std::string_view payload, int qos,
                                           bool retain, std::chrono::milliseconds timeout) = 0;

  // Stops reconnecting, ends a connect attempt in progress (its dial, TLS or WebSocket set-up, wait for
  // CONNACK or renewal of subscriptions; the listeners never hear of its session) and waits for its end,
  // sends DISCONNECT (so the broker discards the will) giving work in flight at most quiesce to finish,
  // and, when it was connected, tells the listeners (false, no error). A write still waiting for room
  // after a second (a broker that reads nothing) fails, and the stream ends without the DISCONNECT. The
  // connection may be connected again afterwards.
  virtual void Disconnect(std::chrono::milliseconds quiesce) = 0;
};

// Makes a connection (not yet connected). Fails when the address does not parse as an absolute URL or
// an absolute path (`parse "<address>": <reason>`), for clean_session false (the client keeps no
// session state between connections) and for a will whose topic CheckTopicName refuses. The log receives
// "Connected", "Connection to mqtt lost" and "Connection was closed" with the fields client_id, mqtt_url (and
// clean_session), and at WARN "MQTT message over the size limit dropped" (topic, bytes, limit) and "MQTT
// messages in flight dropped with the connection" (dropped); nullptr logs nothing.
[[nodiscard]] Result<std::shared_ptr<Connection>> NewConnection(Options options,
                                                                std::shared_ptr<log::Logger> logger);

// The longest topic or topic filter MQTT can encode (a two-byte length in front of the UTF-8 text).
inline constexpr size_t kMaxTopicLength = 65535;
// Fails for a topic or filter longer than kMaxTopicLength. Publish, Subscribe and Unsubscribe refuse such
// topics themselves; code that builds a topic from outside text checks it here before using it.
[[nodiscard]] Status CheckTopicLength(std::string_view topic);
// Fails for a topic that a broker would drop the connection for when it is published to or named in a
// will: longer than kMaxTopicLength, empty, not valid UTF-8, holding a NUL, a control character
// (U+0001 to U+001F, U+007F to U+009F) or a non-character (U+FDD0 to U+FDEF, U+FFFE, U+FFFF and their
// like in every plane), or holding a wildcard (+ or #). Publish refuses such topics itself, before
// anything is sent, and the connection stays up.
[[nodiscard]] Status CheckTopicName(std::string_view topic);
// The same for a subscription filter, which may hold wildcards, each alone in its level, and # only as
// the last level ("a/+/b", "a/#", "#"; not "a+", "a/#/b"). Subscribe and Unsubscribe refuse such
// filters themselves.
[[nodiscard]] Status CheckTopicFilter(std::string_view filter);

// MQTT topic filter matching ("+" one level, "#" the rest, "$" topics not matched by a leading
// wildcard).
[[nodiscard]] bool TopicMatches(std::string_view filter, std::string_view topic);

// The stream a broker address's scheme selects: TCP, TLS over TCP, WebSocket without and with TLS, a
// Unix socket, or none (an absolute path, an unknown scheme).
enum class Transport { kNone, kTcp, kTls, kWebSocket, kSecureWebSocket, kUnix };

// A broker address taken apart.
struct Address {
  std::string scheme;                      // in lower case, as written
  std::string host;                        // without brackets
  std::string port;                        // empty when absent
  std::string path;                        // "" or starting with "/"
  Transport transport = Transport::kNone;  // what the scheme selects
  [[nodiscard]] bool tls() const {
    return transport == Transport::kTls || transport == Transport::kSecureWebSocket;
  }
  // The port, or the transport's default one (1883, 8883, 80, 443) when the address names none.
  [[nodiscard]] std::string PortOrDefault() const;
};
// Parses a broker address: an absolute URL (scheme followed by ":") or an absolute path.
[[nodiscard]] Result<Address> ParseAddress(std::string_view address);
// True for the schemes that mean TLS: "ssl", "tls", "wss", "tcps", "mqtts", "mqtt+ssl".
[[nodiscard]] bool IsTlsScheme(std::string_view scheme);

}  // namespace zavo::mqtt
