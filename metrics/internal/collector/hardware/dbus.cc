/*
 * Reads properties and calls methods on D-Bus peers through libsystemd's sd-bus, whose functions
 * come from a table loaded once per process. An open checks that the table loaded and wraps the
 * new connection in a Bus; the other calls rely on that check. The typed getters lock the
 * connection, let GetProperty fetch the value and step into its variant, copy the value out and
 * release the reply. Call instead hands the whole reply to a reader, which walks it with the free
 * functions at the end while the lock is held.
 */
#include "metrics/internal/collector/hardware/dbus.h"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include "platform/base/shared_library.h"

namespace zavo::collector {

// sd-bus reports failures as negative errno values, so r must be negative here: -2 becomes errno 2
// (ENOENT).
Error BusError(int r, std::string_view what) { return Error::FromErrno(-r, what); }

namespace {

// libsystemd is loaded when a collector first opens a bus, not with the program: only the systemd and
// login-session collectors use it, both off by default, and a loaded library's relocated data and its
// own libraries cost every process that maps them.
#define ZAVO_SD_BUS_FUNCTIONS(F)                             \
  F(open_system, sd_bus_open_system)                         \
  F(bus_new, sd_bus_new)                                     \
  F(set_address, sd_bus_set_address)                         \
  F(set_bus_client, sd_bus_set_bus_client)                   \
  F(set_method_call_timeout, sd_bus_set_method_call_timeout) \
  F(start, sd_bus_start)                                     \
  F(flush_close_unref, sd_bus_flush_close_unref)             \
  F(call_method, sd_bus_call_method)                         \
  F(error_free, sd_bus_error_free)                           \
  F(enter_container, sd_bus_message_enter_container)         \
  F(exit_container, sd_bus_message_exit_container)           \
  F(read_basic, sd_bus_message_read_basic)                   \
  F(message_unref, sd_bus_message_unref)
struct SdBusLibrary {
  ZAVO_LIBRARY_TABLE(ZAVO_SD_BUS_FUNCTIONS)
};
#undef ZAVO_SD_BUS_FUNCTIONS

Result<SdBusLibrary> LoadSdBus() {
  auto lib = SharedLibrary::Open("libsystemd.so.0", "libsystemd");
  if (!lib) return Fail(lib.error());
  SdBusLibrary l;
  l.FindIn(*lib);
  if (Status found = lib->Found(); !found) return Fail(found.error());
  return l;  // the library stays loaded for the rest of the process
}

// The library, loaded once; every call below but the two opens runs on a bus that an open made.
const Result<SdBusLibrary>& SdBus() {
  // The first attempt's result is kept, a failure too, so a library that could not be loaded is
  // not tried again. The language makes this initialization thread-safe.
  static const Result<SdBusLibrary> lib = LoadSdBus();
  return lib;
}
// Dereferences without a check: valid only once SdBus() was seen to hold a value, as both opens
// make sure.
const SdBusLibrary& Sd() { return *SdBus(); }

// Prefers the D-Bus error if one was filled in, else uses the errno in r. An unknown property can
// thus read "get property Version: org.freedesktop.DBus.Error.UnknownProperty: no property
// Version".
Error CallError(int r, const sd_bus_error& e, std::string_view what) {
  if (e.name != nullptr) {
    return Error(fmt::format("{}: {}: {}", what, e.name, e.message != nullptr ? e.message : ""));
  }
  return BusError(r, what);
}

struct ErrorGuard {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorGuard() { Sd().error_free(&e); }
};

}  // namespace

Bus::~Bus() {
  // Sends what is still queued, closes the connection and drops the reference. No lock is taken,
  // so no other thread may still be using the Bus.
  if (bus_ != nullptr) Sd().flush_close_unref(bus_);
}

Result<std::shared_ptr<Bus>> Bus::OpenSystem(std::chrono::microseconds timeout) {
  if (!SdBus()) return Fail(SdBus().error());
  sd_bus* b = nullptr;
  const int r = Sd().open_system(&b);
  if (r < 0) return Fail(BusError(r, "connect to the system bus"));
  Sd().set_method_call_timeout(b, static_cast<uint64_t>(timeout.count()));
  return std::shared_ptr<Bus>(new Bus(b));
}

Result<std::shared_ptr<Bus>> Bus::OpenAddress(const std::string& address, bool bus_client,
                                              std::chrono::microseconds timeout) {
  if (!SdBus()) return Fail(SdBus().error());
  sd_bus* b = nullptr;
  int r = Sd().bus_new(&b);
  if (r < 0) return Fail(BusError(r, "sd_bus_new"));
  // From here the Bus owns b, so each failing return below also releases it.
  std::shared_ptr<Bus> bus(new Bus(b));
  // Address and client mode must be set before start: sd-bus refuses to change them on a started
  // connection.
  if ((r = Sd().set_address(b, address.c_str())) < 0) return Fail(BusError(r, "set bus address " + address));
  if ((r = Sd().set_bus_client(b, bus_client ? 1 : 0)) < 0) return Fail(BusError(r, "set bus client"));
  Sd().set_method_call_timeout(b, static_cast<uint64_t>(timeout.count()));
  if ((r = Sd().start(b)) < 0) return Fail(BusError(r, "connect to " + address));
  return bus;
}

// Returns the reply positioned inside the variant, at the value itself; the caller owns it and
// must unref it. Callers already hold mu_, which one thread cannot lock twice, so this does not
// lock.
Result<sd_bus_message*> Bus::GetProperty(const std::string& dest, const std::string& path,
                                         const std::string& iface, const std::string& prop,
                                         const char* type) {
  ErrorGuard err;
  sd_bus_message* reply = nullptr;
  int r = Sd().call_method(bus_, dest.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get", &err.e,
                           &reply, "ss", iface.c_str(), prop.c_str());
  if (r < 0) return Fail(CallError(r, err.e, "get property " + prop));
  r = Sd().enter_container(reply, SD_BUS_TYPE_VARIANT, type);
  // 0 means nothing is left to read, a negative value a mismatch, such as a variant of "u" when
  // "s" was asked for. The caller gets no message then, so it is released here.
  if (r <= 0) {
    Sd().message_unref(reply);
    return Fail(fmt::format("property {} is not of type {}", prop, type));
  }
  return reply;
}

Result<std::string> Bus::GetString(const std::string& dest, const std::string& path, const std::string& iface,
                                   const std::string& prop) {
  std::lock_guard lock(mu_);
  auto m = GetProperty(dest, path, iface, prop, "s");
  if (!m) return Fail(m.error());
  std::string out;
  // The text is copied into out before the unref, because sd-bus's pointer leads into the message
  // and dies with it.
  auto st = ReadText(*m, 's', out);
  Sd().message_unref(*m);
  if (!st) return Fail(st.error());
  return out;
}

namespace {
template <typename T>
Result<T> ReadTrivial(sd_bus_message* m, char type, const std::string& prop) {
  T v{};
  const int r = Sd().read_basic(m, type, &v);
  Sd().message_unref(m);
  if (r <= 0) return Fail(fmt::format("cannot read property {}", prop));
  return v;
}
}  // namespace

Result<uint64_t> Bus::GetU64(const std::string& dest, const std::string& path, const std::string& iface,
                             const std::string& prop) {
  std::lock_guard lock(mu_);
  auto m = GetProperty(dest, path, iface, prop, "t");
  if (!m) return Fail(m.error());
  return ReadTrivial<uint64_t>(*m, 't', prop);
}

Result<uint32_t> Bus::GetU32(const std::string& dest, const std::string& path, const std::string& iface,
                             const std::string& prop) {
  std::lock_guard lock(mu_);
  auto m = GetProperty(dest, path, iface, prop, "u");
  if (!m) return Fail(m.error());
  return ReadTrivial<uint32_t>(*m, 'u', prop);
}

Result<bool> Bus::GetBool(const std::string& dest, const std::string& path, const std::string& iface,
                          const std::string& prop) {
  std::lock_guard lock(mu_);
  auto m = GetProperty(dest, path, iface, prop, "b");
  if (!m) return Fail(m.error());
  // sd-bus writes a 'b' as an int, so a bool as the target would be overrun.
  auto v = ReadTrivial<int>(*m, 'b', prop);
  if (!v) return Fail(v.error());
  return *v != 0;
}

Status Bus::Call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, const std::function<Status(sd_bus_message*)>& read) {
  std::lock_guard lock(mu_);
  ErrorGuard err;
  sd_bus_message* reply = nullptr;
  const int r =
      Sd().call_method(bus_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), &err.e, &reply, "");
  if (r < 0) return Fail(CallError(r, err.e, "call " + iface + "." + method));
  // The reader only borrows the reply, which is released right after. It runs with mu_ held, so
  // calling this Bus from inside it would deadlock.
  auto st = read(reply);
  Sd().message_unref(reply);
  return st;
}

// Like ReadBasic, passes sd-bus's result on unchanged: positive for success, 0 at the end of the
// container or message, negative for an errno. A reader can loop over an array until it sees 0.
int EnterContainer(sd_bus_message* m, char type, const char* contents) {
  return Sd().enter_container(m, type, contents);
}
int ExitContainer(sd_bus_message* m) { return Sd().exit_container(m); }
int ReadBasic(sd_bus_message* m, char type, void* p) { return Sd().read_basic(m, type, p); }

Status ReadText(sd_bus_message* m, char type, std::string& out) {
  const char* s = nullptr;
  const int r = Sd().read_basic(m, type, &s);
  // 0 is the end of the container or message and carries no errno, hence its own text. On either
  // failure out keeps its old value.
  if (r <= 0) return Fail(r < 0 ? BusError(r, "read reply") : Error("reply ends early"));
  out = s != nullptr ? s : "";
  return kOk;
}

}  // namespace zavo::collector
