#include "platform/mqtt/client_log.h"

#include <MQTTAsync.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/base/text.h"

namespace zavo::mqtt {
namespace {

struct Bridge {
  std::mutex mu;
  std::shared_ptr<log::Logger> logger;  // guarded by mu
  log::Level level = log::Level::kError;  // guarded by mu: the word's filter
  std::set<std::string> secrets;         // guarded by mu
};

Bridge& TheBridge() {
  static Bridge* bridge = new Bridge;  // never destroyed: the library may trace during exit
  return *bridge;
}

void OnTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) {
  if (message == nullptr) return;
  std::shared_ptr<log::Logger> logger;
  log::Level filter;
  {
    std::lock_guard lock(TheBridge().mu);
    logger = TheBridge().logger;
    filter = TheBridge().level;
  }
  if (!logger) return;
  log::Level ours = level >= MQTTASYNC_TRACE_ERROR ? log::Level::kError : log::Level::kDebug;
  if (ours > filter || !logger->Enabled(ours)) return;
  logger->Log(ours, ScrubSecrets(message));
}

// Case-insensitive search for the keywords after which a library message could show a secret.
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
  {
    std::lock_guard lock(TheBridge().mu);
    TheBridge().logger = logger;
    TheBridge().level = level;
  }
  if (!logger) {
    MQTTAsync_setTraceCallback(nullptr);
    return;
  }
  // Protocol packets and library debug lines come from DEBUG up; below that only errors.
  MQTTAsync_setTraceLevel(level >= log::Level::kDebug ? MQTTASYNC_TRACE_PROTOCOL : MQTTASYNC_TRACE_ERROR);
  MQTTAsync_setTraceCallback(&OnTrace);
}

bool InstallClientLogFromEnvironment(std::shared_ptr<log::Logger> logger) {
  const char* word = std::getenv("MQTT_LOG_LEVEL");
  if (word == nullptr || *word == '\0') return false;
  InstallClientLog(std::move(logger), word);
  return true;
}

}  // namespace zavo::mqtt
