/*
 * Runs a private dbus-daemon and answers D-Bus calls on it from tables held in memory. The
 * constructor starts the daemon, connects to it, claims the service names, registers one handler
 * for all object paths and then hands the connection to a thread. That thread pumps messages
 * through Handle into Dispatch, while the test's own threads fill the tables through the setters;
 * one mutex guards the tables on both sides. Startup has to succeed in full before ok() turns
 * true, and the destructor stops the thread before it releases the connection.
 */
#include "metrics/internal/collector/hardware/fake_bus.h"

#include <gtest/gtest.h>

#include "platform/base/text.h"

namespace zavo::collector::testing {

using namespace std::chrono_literals;

// Each step depends on the one before it, so a failure returns at once and leaves ok_ false.
// Members not yet set up keep their empty defaults, which the destructor checks for.
FakeBus::FakeBus() {
  // The own="*" rule lets this connection claim the systemd and logind names, since a bus refuses
  // name ownership that no policy allows.
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>custom</type><listen>unix:path=" + dir_.Path("bus") + "</listen><auth>EXTERNAL</auth>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
      "<allow own=\"*\"/></policy></busconfig>\n";
  if (!dir_.WriteFile("bus.conf", config)) return;
  zavo::testing::ProcessUnderTest::Spec spec;
  spec.program = "/usr/bin/dbus-daemon";
  // --nofork keeps the daemon as the very process started here, and --print-address=1 writes its
  // address to standard output, where the wait below looks for it.
  spec.args = {"--config-file=" + dir_.Path("bus.conf"), "--nofork", "--nopidfile", "--print-address=1"};
  auto d = zavo::testing::ProcessUnderTest::Start(spec);
  if (!d) {
    ADD_FAILURE() << d.error().message();
    return;
  }
  daemon_ = std::move(*d);
  if (!daemon_->WaitForOutput("unix:path=", 10s)) {
    ADD_FAILURE() << "dbus-daemon did not start: " << daemon_->output();
    return;
  }
  address_ = std::string(TrimSpace(daemon_->out()));
  // Marking the connection as a bus client makes sd_bus_start perform the Hello handshake, without
  // which the daemon would not accept the name requests that follow.
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
      sd_bus_start(bus_) < 0) {
    ADD_FAILURE() << "cannot connect the fake service to " << address_;
    return;
  }
  if (sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0) < 0 ||
      sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
      sd_bus_add_fallback(bus_, &slot_, "/", &FakeBus::Handle, this) < 0) {
    ADD_FAILURE() << "cannot own the service names";
    return;
  }
  // The thread starts last because an sd-bus connection must not be used by two threads at once.
  // From here until the join, only Loop and the handler it calls use bus_.
  thread_ = std::thread([this] { Loop(); });
  ok_ = true;
}

// The join comes before the releases because Loop may still be using bus_. It can take about 50
// ms, the longest the loop sleeps between looks at stop_.
FakeBus::~FakeBus() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (slot_ != nullptr) sd_bus_slot_unref(slot_);
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

Result<std::shared_ptr<Bus>> FakeBus::Connect() const { return Bus::OpenAddress(address_, true, 2s); }

// A second call with the same path, interface and name replaces the value, and the next Get sees
// it.
void FakeBus::SetProp(const std::string& path, const std::string& iface, const std::string& name, FakeProp value) {
  std::lock_guard lock(mu_);
  props_[{path, iface, name}] = std::move(value);
}
void FakeBus::SetUnits(std::vector<SystemdUnit> units) {
  std::lock_guard lock(mu_);
  units_ = std::move(units);
}
void FakeBus::SetSeats(std::vector<FakeSeat> seats) {
  std::lock_guard lock(mu_);
  seats_ = std::move(seats);
}
void FakeBus::SetSessions(std::vector<logindSessionEntry> sessions) {
  std::lock_guard lock(mu_);
  sessions_ = std::move(sessions);
}

// The service loop: serve until told to stop (the wait wakes at least every 50 ms to look at the flag).
void FakeBus::Loop() {
  while (!stop_) {
    const int r = sd_bus_process(bus_, nullptr);
    // A positive result means there may be more queued work, so the loop processes again before it
    // sleeps. An error ends the thread, after which calls go unanswered.
    if (r > 0) continue;
    if (r < 0) return;
    sd_bus_wait(bus_, 50000);
  }
}

// sd-bus takes a plain function pointer, so this static method recovers the object from the user
// pointer given at registration.
int FakeBus::Handle(sd_bus_message* m, void* self, sd_bus_error* err) {
  return static_cast<FakeBus*>(self)->Dispatch(m, err);
}

// Returns 1 once a reply is sent, 0 to leave the message to sd-bus, or a negative error. The lock
// is held until the reply is built and sent, so a setter cannot change a table halfway through.
// calls_ also counts messages that end in an error or go unhandled.
int FakeBus::Dispatch(sd_bus_message* m, sd_bus_error* err) {
  ++calls_;
  std::lock_guard lock(mu_);
  sd_bus_message* reply = nullptr;
  // A null bus makes sd_bus_send use the one the reply is attached to. Sending takes its own
  // reference, so ours is dropped whatever the result.
  auto send = [&] {
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  };
  if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
    const char* iface = nullptr;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "bad");
    auto it = props_.find({sd_bus_message_get_path(m), iface, name});
    if (it == props_.end()) return sd_bus_error_setf(err, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    const FakeProp& p = it->second;
    sd_bus_message_new_method_return(m, &reply);
    // A variant must declare the signature of its content, so type 'u' becomes the string "u".
    const char sig[2] = {p.type, 0};
    sd_bus_message_open_container(reply, 'v', sig);
    switch (p.type) {
      case 's':
        sd_bus_message_append_basic(reply, 's', p.text.c_str());
        break;
      case 't': {
        const uint64_t v = p.number;
        sd_bus_message_append_basic(reply, 't', &v);
        break;
      }
      case 'u': {
        // sd-bus reads the value through an untyped pointer with the width of the type code, so
        // the 64-bit number is narrowed to 32 bits first.
        const uint32_t v = static_cast<uint32_t>(p.number);
        sd_bus_message_append_basic(reply, 'u', &v);
        break;
      }
      default: {
        // sd-bus reads a boolean through a pointer to int, not to bool.
        const int v = p.number != 0;
        sd_bus_message_append_basic(reply, 'b', &v);
      }
    }
    sd_bus_message_close_container(reply);
    return send();
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.systemd1.Manager", "ListUnits")) {
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const auto& u : units_) {
      // The arguments are variadic and read by signature, so their order and types must follow it.
      // An empty string is no valid object path, hence "/" in the two 'o' fields.
      sd_bus_message_append(reply, "(ssssssouso)", u.name.c_str(), u.description.c_str(), u.loadState.c_str(),
                            u.activeState.c_str(), u.subState.c_str(), u.followed.c_str(),
                            u.path.empty() ? "/" : u.path.c_str(), u.jobId, u.jobType.c_str(),
                            u.jobPath.empty() ? "/" : u.jobPath.c_str());
    }
    sd_bus_message_close_container(reply);
    return send();
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "ListSeats")) {
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(so)");
    // Seat paths are sent as they stand, so a test has to supply valid object paths.
    for (const auto& s : seats_) sd_bus_message_append(reply, "(so)", s.id.c_str(), s.path.c_str());
    sd_bus_message_close_container(reply);
    return send();
  }
  if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "ListSessions")) {
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(susso)");
    for (const auto& s : sessions_) {
      sd_bus_message_append(reply, "(susso)", s.SessionID.c_str(), s.UserID, s.UserName.c_str(), s.SeatID.c_str(),
                            s.SessionObjectPath.c_str());
    }
    sd_bus_message_close_container(reply);
    return send();
  }
  return 0;  // not ours: the bus answers with an unknown-method error
}

}  // namespace zavo::collector::testing
