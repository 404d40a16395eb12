// A D-Bus connection on sd-bus for the collectors: method calls and typed property reads, each with a
// time-out. An sd-bus object is not thread-safe, so every use of the connection takes its lock: tasks of
// one gather may share one Bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"

struct sd_bus;
struct sd_bus_message;

namespace zavo::collector {

class Bus {
 public:
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The system bus, authenticated as this process's user, with the bus greeting.
  [[nodiscard]] static Result<std::shared_ptr<Bus>> OpenSystem(std::chrono::microseconds timeout);
  // A bus at an address ("unix:path=..."); `bus_client` sends the greeting (a bus daemon), without it the
  // connection is direct (a peer such as systemd's private socket).
  [[nodiscard]] static Result<std::shared_ptr<Bus>> OpenAddress(const std::string& address, bool bus_client,
                                                                std::chrono::microseconds timeout);

  [[nodiscard]] Result<std::string> GetString(const std::string& dest, const std::string& path,
                                              const std::string& iface, const std::string& prop);
  [[nodiscard]] Result<uint64_t> GetU64(const std::string& dest, const std::string& path,
                                        const std::string& iface, const std::string& prop);
  [[nodiscard]] Result<uint32_t> GetU32(const std::string& dest, const std::string& path,
                                        const std::string& iface, const std::string& prop);
  [[nodiscard]] Result<bool> GetBool(const std::string& dest, const std::string& path,
                                     const std::string& iface, const std::string& prop);

  // Calls a method without arguments and hands the reply to `read` (under the lock); a failed call, or
  // a reader returning an error, fails.
  [[nodiscard]] Status Call(const std::string& dest, const std::string& path, const std::string& iface,
                            const std::string& method, const std::function<Status(sd_bus_message*)>& read);

 private:
  Bus(sd_bus* bus) : bus_(bus) {}
  Result<sd_bus_message*> GetProperty(const std::string& dest, const std::string& path,
                                      const std::string& iface, const std::string& prop, const char* type);
  std::mutex mu_;
  sd_bus* bus_;  // guarded by mu_
};

// sd-bus's reading of a reply, for the readers handed to Bus::Call: enter and leave a container, read a
// basic value (as sd_bus_message_enter_container, _exit_container and _read_basic).
int EnterContainer(sd_bus_message* m, char type, const char* contents);
int ExitContainer(sd_bus_message* m);
int ReadBasic(sd_bus_message* m, char type, void* p);
// A text read from a reply's current position ('s' or 'o').
[[nodiscard]] Status ReadText(sd_bus_message* m, char type, std::string& out);
// The errno of a failed sd-bus step, as an error naming the step.
[[nodiscard]] Error BusError(int r, std::string_view what);

}  // namespace zavo::collector
