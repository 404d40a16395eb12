/*
 * Masks secrets in client messages and passes them to the logger. Write drops a message of a level
 * that is off before any scrubbing is done; ScrubSecrets hides the exact secret first and values
 * after password keywords second.
 */
#include "platform/mqtt/client_log.h"

#include <cstdlib>

#include "platform/base/text.h"

namespace zavo::mqtt {
namespace {

// Case-insensitive search for the keywords after which a client message could show a secret.
size_t FindKeyword(const std::string& lower, size_t from, size_t* len) {
  static constexpr std::string_view kKeywords[] = {"password", "passwd", "pwd"};
  size_t best = std::string::npos;
  for (auto k : kKeywords) {
    size_t p = lower.find(k, from);
    // npos is the largest size_t, so a keyword that is not found never wins and the earliest match
    // does.
    if (p < best) {
      best = p;
      *len = k.size();
    }
  }
  return best;
}

}  // namespace

void ClientLog::Write(log::Level level, std::string_view message) const {
  if (!On(level)) return;
  logger_->Log(level, ScrubSecrets(message, secret_));
}

std::string ScrubSecrets(std::string_view message, std::string_view secret) {
  std::string out(message);
  if (!secret.empty()) {
    // The search resumes behind the four asterisks, so a secret made of asterisks cannot match its
    // own mask forever.
    for (size_t p = out.find(secret); p != std::string::npos; p = out.find(secret, p + 4))
      out.replace(p, secret.size(), "****");
  }
  // Whatever follows a password keyword (after separators) up to the next blank or delimiter is masked.
  std::string lower = ToLower(out);
  size_t len = 0;
  // For password='abc' p is 0, v is 10 and e is 13, which leaves password='****' and resumes at
  // 14.
  for (size_t p = FindKeyword(lower, 0, &len); p != std::string::npos; p = FindKeyword(lower, p, &len)) {
    size_t v = p + len;
    while (v < out.size() &&
           (out[v] == ' ' || out[v] == ':' || out[v] == '=' || out[v] == '"' || out[v] == '\''))
      ++v;
    size_t e = v;
    while (e < out.size() && out[e] != ' ' && out[e] != ',' && out[e] != ';' && out[e] != '"' &&
           out[e] != '\'' && out[e] != ')' && out[e] != '\n')
      ++e;
    if (e > v) {
      out.replace(v, e - v, "****");
      // Both strings change alike so that offsets found in lower still fit out.
      lower.replace(v, e - v, "****");
    }
    p = v + 4;
  }
  return out;
}

std::optional<log::Level> ClientLogLevelFromEnvironment() {
  const char* word = std::getenv("MQTT_LOG_LEVEL");
  if (word == nullptr || *word == '\0') return std::nullopt;
  return log::ParseLevel(word);
}

}  // namespace zavo::mqtt
