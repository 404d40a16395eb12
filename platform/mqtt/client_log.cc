#include "platform/mqtt/client_log.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/base/text.h"

namespace zavo::mqtt {
namespace {

struct Bridge {
  std::mutex mu;
  std::shared_ptr<log::Logger> logger;  // guarded by mu
  std::set<std::string> secrets;         // guarded by mu
};

Bridge& TheBridge() {
  static Bridge* bridge = new Bridge;  // never destroyed: connections may log during exit
  return *bridge;
}

// The most verbose level written now; -1 while no logger is installed. Read without the lock on every
// message a connection could write.
std::atomic<int> g_level{-1};

// Case-insensitive search for the keywords after which a client message could show a secret.
size_t FindKeyword(const std::string& lower, size_t from, size_t* len) {
  static constexpr std::string_view kKeywords[] = {"password", "passwd", "pwd"};
  size_t best = std::string::npos;
  for (auto k : kKeywords) {
    size_t p = lower.find(k, from);
    if (p < best) {
      best = p;
      *len = k.size();
    }
  }
  return best;
}

}  // namespace

bool ClientLogOn(log::Level level) {
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void ClientLog(log::Level level, std::string_view message) {
  if (!ClientLogOn(level)) return;
  std::shared_ptr<log::Logger> logger;
  {
    std::lock_guard lock(TheBridge().mu);
    logger = TheBridge().logger;
  }
  if (!logger || !logger->Enabled(level)) return;
  logger->Log(level, ScrubSecrets(message));
}

void RegisterSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(TheBridge().mu);
  TheBridge().secrets.emplace(secret);
}

std::string ScrubSecrets(std::string_view message) {
  std::string out(message);
  {
    std::lock_guard lock(TheBridge().mu);
    for (const auto& s : TheBridge().secrets) {
      for (size_t p = out.find(s); p != std::string::npos; p = out.find(s, p + 4)) out.replace(p, s.size(), "****");
    }
  }
  // Whatever follows a password keyword (after separators) up to the next blank or delimiter is masked.
  std::string lower = ToLower(out);
  size_t len = 0;
  for (size_t p = FindKeyword(lower, 0, &len); p != std::string::npos; p = FindKeyword(lower, p, &len)) {
    size_t v = p + len;
    while (v < out.size() && (out[v] == ' ' || out[v] == ':' || out[v] == '=' || out[v] == '"' || out[v] == '\''))
      ++v;
    size_t e = v;
    while (e < out.size() && out[e] != ' ' && out[e] != ',' && out[e] != ';' && out[e] != '"' && out[e] != '\'' &&
           out[e] != ')' && out[e] != '\n')
      ++e;
    if (e > v) {
      out.replace(v, e - v, "****");
      lower.replace(v, e - v, "****");
    }
    p = v + 4;
  }
  return out;
}

void InstallClientLog(std::shared_ptr<log::Logger> logger, std::string_view level_word) {
  log::Level level = log::ParseLevel(level_word);
  std::lock_guard lock(TheBridge().mu);
  TheBridge().logger = logger;
  // The client has no informational messages of its own: INFO lets through what WARN does, TRACE what
  // DEBUG does.
  g_level.store(logger ? static_cast<int>(level) : -1, std::memory_order_relaxed);
}

bool InstallClientLogFromEnvironment(std::shared_ptr<log::Logger> logger) {
  const char* word = std::getenv("MQTT_LOG_LEVEL");
  if (word == nullptr || *word == '\0') return false;
  InstallClientLog(std::move(logger), word);
  return true;
}

}  // namespace zavo::mqtt
