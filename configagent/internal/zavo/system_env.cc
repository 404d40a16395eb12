// Environment configurations: variables in this process and in the environment file, and the special
// keys DEB_SOURCE, IMAGE_REGISTRY and SSH_ENABLE.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "configagent/internal/zavo/appliers.h"
#include "configagent/internal/zavo/formats/formats.h"
#include "platform/base/fs.h"
#include "platform/base/json_text.h"
#include "platform/base/text.h"
#include "platform/ditto/json.h"

namespace zavo::configagent {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

void Put(Vars& vars, const std::string& name, const std::string& value) {
  for (auto& [k, v] : vars)
    if (k == name) {
      v = value;
      return;
    }
  vars.emplace_back(name, value);
}

std::string* Lookup(Vars& vars, const std::string& name) {
  for (auto& [k, v] : vars)
    if (k == name) return &v;
  return nullptr;
}

// The entry under key as an object, replacing anything else there.
Json& Walk(Json& parent, const std::string& key) {
  if (!parent.contains(key) || !parent[key].is_object()) parent[key] = Json::object();
  return parent[key];
}

// The host and port of an address's authority, without its user part.
std::string HostAlone(std::string authority) {
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return authority;
}

// "%XX" escapes decoded; nullopt for a malformed one.
std::optional<std::string> PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A source line with the credentials of its address taken out, and apt's entry for them.
struct SourceLine {
  std::string line;  // the line without "user:password@" or "user@"
  std::string auth;  // "machine ... login ...[ password ...]\n", or empty without credentials
};

// Splits the credentials off an http(s) address of a line the source pattern accepted; nullopt when
// they cannot stand in apt's file (blanks, control characters, a malformed escape).
std::optional<SourceLine> SplitCredentials(const std::string& line) {
  SourceLine out{line, ""};
  const size_t scheme_end = line.find("://");
  const size_t start = scheme_end + 3;
  const size_t end = std::min(line.find_first_of(" \t", start), line.size());
  const size_t path = std::min(line.find('/', start), end);
  const size_t at = line.rfind('@', path);
  if (at == std::string::npos || at < start) return out;
  const std::string_view userinfo = std::string_view(line).substr(start, at - start);
  const size_t colon = userinfo.find(':');
  std::string_view scheme = std::string_view(line).substr(0, scheme_end);
  scheme = scheme.substr(scheme.find_last_of(" \t") + 1);
  if (userinfo.empty() || scheme == "file") return out;  // nothing secret
  // A user name alone is a credential too (a token, as some repositories hand out): apt sends it
  // with an empty password, from its file as from the address.
  const bool lone_user = colon == std::string_view::npos;
  const auto login = PercentDecoded(userinfo.substr(0, colon));
  const auto password = lone_user ? std::optional<std::string>() : PercentDecoded(userinfo.substr(colon + 1));
  auto fits = [](const std::optional<std::string>& t) {
    return t && !t->empty() && !HasControl(*t, false) && t->find_first_of(" \t") == std::string::npos;
  };
  if (!fits(login) || (!lone_user && !fits(password))) return std::nullopt;
  std::string machine = line.substr(at + 1, end - at - 1);
  while (machine.ends_with('/')) machine.pop_back();
  // apt matches an entry without a scheme for https only.
  if (scheme == "http") machine = "http://" + machine;
  out.line.erase(start, at + 1 - start);
  out.auth = "machine " + machine + " login " + *login + (lone_user ? "" : " password " + *password) + "\n";
  return out;
}

std::string LogJson(Json v) {
  RedactSecrets(v);
  return ditto::EncodeJson(v).value_or("");
}

}  // namespace

Result<Vars> Appliers::readEnvironment() {
  const std::string file = options_.paths.On(options_.paths.environment);
  auto text = ReadFile(file);
  if (!text) return std::unexpected(text.error().Wrap("open environment file error"));
  Vars vars;
  std::unordered_map<std::string_view, size_t> index;  // name -> its entry; views into text
  std::string_view rest = *text, raw;
  while (NextLine(rest, raw)) {
    if (raw.size() >= 65536) return Fail("read environment file error: bufio.Scanner: token too long");
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // A later line for the same name wins.
    const auto [at, fresh] = index.try_emplace(line.substr(0, eq), vars.size());
    if (fresh)
      vars.emplace_back(std::string(line.substr(0, eq)), std::string(value));
    else
      vars[at->second].second = std::string(value);
  }
  return vars;
}

Status Appliers::writeEnvironment(const Vars& vars) {
  std::string text;
  for (const auto& [k, v] : vars) text += k + "=\"" + v + "\"\n";
  if (auto s = ReplaceFile(options_.paths.Resolved(options_.paths.environment), text, 0644); !s) {
    return std::unexpected(s.error().Wrap("replace environment file error"));
  }
  return kOk;
}

std::string Appliers::VariableBackupPath(const ZavoConfig& c) const {
  return options_.paths.On(options_.paths.backup_root) + c.Type + "/environment/" + c.Key;
}

Status Appliers::backupVariable(const ZavoConfig& c) {
  if (!CheckEnvironmentEntry(c.Key, "")) return kOk;  // a name the apply refuses changes nothing
  const std::string backup = VariableBackupPath(c);
  if (auto own = OwnStat(backup); !own || *own) {
    if (!own && own.error().Is(kErrLinkRefused)) return WrapErr(own, "backup file error");
    if (own && S_ISLNK((*own)->st_mode))
      return Fail(Error(kErrLinkRefused).Wrap("open " + backup).Wrap("backup file error"));
    return kOk;
  }
  // The entry as the environment file holds it; an empty backup records its absence.
  std::string entry;
  {
    std::lock_guard lock(env_mu_);
    auto vars = readEnvironment();
    if (!vars && vars.error().kind() != ErrorKind::kNotExist) return WrapErr(vars, "backup file error");
    if (vars) {
      if (const std::string* v = Lookup(*vars, c.Key)) entry = c.Key + "=\"" + *v + "\"\n";
    }
  }
  auto dir = OwnDir(backup, true);
  if (!dir) return WrapErr(dir, "create backup dir error");
  logger_->Infof("backup variable: {} of {} to {}", c.Key, options_.paths.environment, backup);
  // The former value may be a secret: readable by the owner only.
  ZAVO_RETURN_IF_ERROR(ReplaceFileAt(dir->get(), c.Key, backup, entry, 0600), "backup file error");
  return kOk;
}

Result<Appliers::FormerEntry> Appliers::readVariableBackup(const ZavoConfig& c) {
  auto own = ReadOwn(VariableBackupPath(c));
  if (!own) {
    if (own.error().kind() == ErrorKind::kNotExist) return FormerEntry{};
    return std::unexpected(own.error());
  }
  const std::string* text = &own->data;
  FormerEntry former{.recorded = true, .value = std::nullopt};
  const size_t eq = text->find('=');
  if (eq == std::string::npos) return former;
  std::string_view v = std::string_view(*text).substr(eq + 1);
  if (v.ends_with('\n')) v.remove_suffix(1);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  former.value = std::string(v);
  return former;
}

namespace {
// PATH holds the component (first, inner or last).
bool HoldsComponent(const std::string& p, const std::string& value) {
  return p.starts_with(value + ":") || p.find(":" + value + ":") != std::string::npos ||
         p.ends_with(":" + value);
}
}  // namespace

Status Appliers::setEnvironmentVar(const std::string& name, const std::string& value) {
  logger_->Infof("setEnvironmentVar {}={}", name, RedactedText(value));
  auto vars = readEnvironment();
  if (!vars) return std::unexpected(vars.error());
  std::string* path = name == "PATH" ? Lookup(*vars, "PATH") : nullptr;
  if (path != nullptr) {
    logger_->Infof("Setting PATH variable: {}", RedactedText(value));
    if (HoldsComponent(*path, value)) return kOk;
    *path += ":" + value;
  } else {
    Put(*vars, name, value);
  }
  return writeEnvironment(*vars);
}

Status Appliers::removeEnvironmentVar(const std::string& name, const std::string& value,
                                      const FormerEntry& former) {
  auto vars = readEnvironment();
  if (!vars) return std::unexpected(vars.error());
  std::string* current = Lookup(*vars, name);
  if (former.recorded && former.value && name != "PATH") {
    if (current != nullptr && *current == *former.value) return kOk;
    Put(*vars, name, *former.value);
    return writeEnvironment(*vars);
  }
  if (current == nullptr) return kOk;
  if (name == "PATH" && !(former.recorded && !former.value && *current == value)) {
    logger_->Infof("Removing PATH variable: {}", RedactedText(value));
    // A component that PATH held before the agent's change is the device's own.
    if (former.recorded && former.value && HoldsComponent(*former.value, value)) return kOk;
    std::string p = *current;
    if (p.starts_with(value + ":")) p.erase(0, value.size() + 1);
    const std::string inner = ":" + value + ":";
    for (size_t at = p.find(inner); at != std::string::npos; at = p.find(inner, at + 1))
      p.replace(at, inner.size(), ":");
    if (p.ends_with(":" + value)) p.erase(p.size() - value.size() - 1);
    *current = p;
  } else {
    // A variable the agent added (PATH too, when the agent made it of the value alone).
    std::erase_if(*vars, [&](const auto& kv) { return kv.first == name; });
  }
  return writeEnvironment(*vars);
}

Status Appliers::setEnv(const ZavoConfig& c) {
  if (c.Key == "DEB_SOURCE") return SetDebSource(c);
  if (c.Key == "SSH_ENABLE") return SetSSH(c);
  if (c.Key == "IMAGE_REGISTRY") return SetImageRegistry(c);
  if (auto s = CheckEnvironmentEntry(c.Key, c.Value); !s) {
    return std::unexpected(s.error().Wrap("set env error"));
  }
  std::lock_guard lock(env_mu_);
  if (options_.set_process_env && setenv(c.Key.c_str(), c.Value.c_str(), 1) != 0) {
    return Fail(Error::FromErrno(errno, "setenv", c.Key).Wrap("set env error"));
  }
  SetProgramEnv(c.Key, c.Value);
  if (auto s = setEnvironmentVar(c.Key, c.Value); !s) {
    return std::unexpected(s.error().Wrap("set env error"));
  }
  logger_->Infof("set env {}={} successfully", c.Key, RedactedText(c.Value));
  return kOk;
}

Status Appliers::deleteEnv(const ZavoConfig& c) {
  logger_->Debugf("set env {} to empty, remove it", c.Key);
  if (c.Key == "DEB_SOURCE") return DeleteDebSource(c);
  if (c.Key == "SSH_ENABLE") return DeleteSSH();
  if (c.Key == "IMAGE_REGISTRY") return DeleteImageRegistry(c);
  std::lock_guard lock(env_mu_);
  auto former = readVariableBackup(c);
  if (!former) return WrapErr(former, "removeEnvironmentVar error");
  if (options_.set_process_env && CheckEnvironmentEntry(c.Key, "").has_value()) {
    // The agent's own variable follows the file; its PATH goes with the undo.
    const bool back = former->value && c.Key != "PATH";
    if ((back ? setenv(c.Key.c_str(), former->value->c_str(), 1) : unsetenv(c.Key.c_str())) != 0) {
      return Fail(Error::FromErrno(errno, back ? "setenv" : "unsetenv", c.Key).Wrap("unset env error"));
    }
  }
  SetProgramEnv(c.Key, former->value && c.Key != "PATH" ? former->value : std::nullopt);
  if (auto s = removeEnvironmentVar(c.Key, c.Value, *former); !s) {
    return std::unexpected(s.error().Wrap("removeEnvironmentVar error"));
  }
  if (former->recorded) {
    ZAVO_RETURN_IF_ERROR(RemoveOwn(VariableBackupPath(c)), "delete backup file error");
    clearDir(options_.paths.On(options_.paths.backup_root));
  }
  return kOk;
}

Status Appliers::SetDebSource(const ZavoConfig& c) {
  // A value nested deeper than the suite reads is no list of sources (nor could it be walked).
  const Json list = ParseJsonTextOrDiscarded<Json>(c.Value, kMaxJsonTextDepth);
  if (list.is_discarded() || !(list.is_array() || list.is_null())) {
    return Fail(fmt::format("unmarshal deb source error: {}", "the value is not a JSON list of sources"));
  }
  static const RE2 kSource(
      R"(^deb\s+(https?|file)://[^ ]+\s+[a-zA-Z0-9_.-]+(?:\s+[a-zA-Z0-9_.-]+)*\s+[a-zA-Z0-9_.-]+(?:\s+[a-zA-Z0-9_.-]+)*$)");
  static const RE2 kHost(R"(^deb\s+(https?|file)://([^/]+)/)");
  static const RE2 kSuite(R"(\s([a-zA-Z0-9_.-]+)\s)");
  std::string sources, pins, auth;
  for (const Json& e : list.is_null() ? Json::array() : list) {
    if (!e.is_object() || (e.contains("url") && !e["url"].is_string()) ||
        (e.contains("pref") && !e["pref"].is_string())) {
      return Fail(
          fmt::format("unmarshal deb source error: {}", "an entry is not an object of texts url and pref"));
    }
    const std::string given = e.value("url", "");
    const std::string pref = e.value("pref", "");
    // One source line, without options in brackets or further lines.
    if (HasControl(given, true) || !RE2::FullMatch(given, kSource)) {
      return Fail(fmt::format("invalid deb source: {}", RedactedText(given)));
    }
    // The sources list is readable by all: credentials go to apt's file for them.
    const auto split = SplitCredentials(given);
    if (!split) {
      return Fail(fmt::format("invalid deb source: {}", RedactedText(given)));
    }
    const std::string& url = split->line;
    sources += url + "\n";
    auth += split->auth;
    const auto priority = ParseInt(pref);
    if (!priority) {
      return Fail(fmt::format("invalid preference value: {}", pref));
    }
    if (*priority > 0) {
      std::string scheme, host, suite;
      if (!RE2::PartialMatch(url, kHost, &scheme, &host) || !RE2::PartialMatch(url, kSuite, &suite)) {
        return Fail(fmt::format("invalid deb source: {}", RedactedText(url)));
      }
      // The origin apt matches is the host alone.
      pins += "Package: *\nPin: origin " + HostAlone(host) + "\nPin: release a=" + suite +
              "\nPin-Priority: " + pref + "\n\n";
    }
  }
  logger_->Debugf("sources: {}", RedactedText(sources));
  logger_->Debugf("prefs: {}", pins);
  const std::string pins_file = options_.paths.Resolved(options_.paths.pins);
  Status s = ReplaceFile(options_.paths.Resolved(options_.paths.sources), sources, 0644);
  if (s) s = MakeDirs(pins_file.substr(0, pins_file.rfind('/')), 0755);
  if (s) s = ReplaceFile(pins_file, pins, 0644);
  if (!s) {
    return std::unexpected(s.error().Wrap("rename temp file to /etc/apt/sources.list error"));
  }
  // The agent's own file of the credentials: readable by its owner only, gone without credentials.
  const std::string auth_file = options_.paths.On(options_.paths.apt_auth);
  if (auth.empty()) {
    s = unlink(auth_file.c_str()) == 0 || errno == ENOENT ? kOk
                                                          : Status(FailErrno(errno, "remove", auth_file));
  } else {
    s = MakeDirs(auth_file.substr(0, auth_file.rfind('/')), 0755);
    if (s) s = ReplaceFile(auth_file, auth, 0600);
  }
  if (!s) {
    return std::unexpected(s.error().Wrap(fmt::format("write {} error", options_.paths.apt_auth)));
  }
  if (auto r = RunProgram({"apt-get", "update"}); !r)
    logger_->Errorf("Error running apt-get update: {}", r.error().message());
  return kOk;
}

Status Appliers::DeleteDebSource(const ZavoConfig& c) {
  const ZavoConfig target = SystemFile(c);
  ZAVO_RETURN_IF_ERROR(restoreFile(target));
  logger_->Debugf("restore file {} success", target.Path);
  (void)unlink(options_.paths.On(options_.paths.pins).c_str());
  (void)unlink(options_.paths.On(options_.paths.apt_auth).c_str());
  if (auto r = RunProgram({"apt-get", "update"}); !r)
    logger_->Errorf("Error running apt-get update: {}", r.error().message());
  return kOk;
}

Status Appliers::SetImageRegistry(const ZavoConfig& c) {
  logger_->Debugf("set image registry mirror to {}", c.Key);
  const std::string dir = options_.paths.On(options_.paths.containerd_dir);
  const std::string file = options_.paths.Resolved(options_.paths.containerd_config);
  if (auto s = MakeDirs(dir, 0755); !s) {
    return std::unexpected(s.error().Wrap(fmt::format("create {} dir error", options_.paths.containerd_dir)));
  }
  struct stat st{};
  if (stat(file.c_str(), &st) != 0) {
    logger_->Debugf("{} not exist, create it", options_.paths.containerd_config);
    std::string out;
    const Status r = RunProgram({"containerd", "config", "default"}, &out);
    if (auto s = ReplaceFile(file, out, 0600); !s) {
      return std::unexpected(
          s.error().Wrap(fmt::format("create {} error", options_.paths.containerd_config)));
    }
    if (!r) {
      return std::unexpected(r.error().Wrap("Error running containerd config default"));
    }
  }
  auto text = ReadFile(file);
  if (!text) {
    return std::unexpected(text.error().Wrap(fmt::format("read {} error", options_.paths.containerd_config)));
  }
  auto formats = LoadFormats();
  if (!formats) return std::unexpected(formats.error());
  Json doc;
  std::string error;
  if (!(*formats)->read_toml(*text, doc, error)) {
    return Fail(fmt::format("unmarshal {} error: {}", options_.paths.containerd_config, error));
  }
  Json& plugins = Walk(doc, "plugins");
  logger_->Debugf("plugins: {}", LogJson(plugins));
  Json& cri = Walk(plugins, "io.containerd.grpc.v1.cri");
  logger_->Debugf("criPlugins: {}", LogJson(cri));
  Json& registry = Walk(cri, "registry");
  logger_->Debugf("registryConfig: {}", LogJson(registry));
  Walk(registry, "mirrors");
  Walk(registry, "configs");
  // Nested deeper than the suite reads, the list could not be logged (a walk over every level).
  const Json list = ParseJsonTextOrDiscarded<Json>(c.Value, kMaxJsonTextDepth);
  if (list.is_discarded() || !(list.is_array() || list.is_null())) {
    return Fail(
        fmt::format("unmarshal config.Value error: {}", "the value is not a JSON list of registries"));
  }
  logger_->Debugf("registries: {}", LogJson(list));
  static const RE2 kAddress(
      R"(^(https?):\/\/([a-zA-Z0-9-]+\.)+[a-zA-Z]{2,}|(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?(\/[^\s]*)?$)");
  for (const Json& e : list.is_null() ? Json::array() : list) {
    if (!e.is_object()) {
      return Fail(fmt::format("unmarshal config.Value error: {}", "an entry is not an object"));
    }
    const std::string url = e.value("url", "");
    const std::string user = e.value("username", "");
    const std::string pass = e.value("password", "");
    if (HasControl(url, false) || !RE2::PartialMatch(url, kAddress)) {
      return Fail(fmt::format("invalid url address {}", RedactedText(url)));
    }
    std::string host;
    if (const size_t at = url.find("://"); at != std::string::npos) {
      host = url.substr(at + 3);
      host = HostAlone(host.substr(0, host.find_first_of("/?#")));
    }
    // An existing mirror keeps its other keys (a rewrite table, for one).
    Walk(registry["mirrors"], host)["endpoint"] = Json::array({url});
    if (!user.empty() && !pass.empty()) {
      Json& cfg = Walk(registry["configs"], host);
      cfg["username"] = user;
      cfg["password"] = pass;
    }
  }
  logger_->Debugf("mirrors: {}", LogJson(registry["mirrors"]));
  logger_->Debugf("configs: {}", LogJson(registry["configs"]));
  logger_->Debugf("containerd_config: {}", LogJson(doc));
  std::string text_out;
  (*formats)->write_toml(doc, text_out);
  // The file holds registry credentials: readable by its owner only.
  if (auto s = ReplaceFile(file, text_out + "\n", 0600); !s) {
    // This failure has always been a line at DEBUG.
    logger_->Debugf("write file {} error: {}", options_.paths.containerd_config, s.error().message());
    return Fail(kErrLogged);
  }
  if (auto r = RunProgram({"systemctl", "restart", "containerd"}); !r) {
    logger_->Errorf("Error running systemctl restart containerd: {}", r.error().message());
  }
  return kOk;
}

Status Appliers::DeleteImageRegistry(const ZavoConfig& c) {
  const ZavoConfig target = SystemFile(c);
  ZAVO_RETURN_IF_ERROR(restoreFile(target));
  logger_->Debugf("restore file {} success", target.Path);
  if (auto r = RunProgram({"systemctl", "restart", "containerd"}); !r) {
    logger_->Errorf("Error running systemctl restart containerd: {}", r.error().message());
  }
  return kOk;
}

Status Appliers::controlSSH(const std::string& action) {
  logger_->Debugf("Running systemctl {} ssh", action);
  if (auto r = RunProgram({"systemctl", action, "ssh"}); !r) {
    return std::unexpected(r.error().Wrap(fmt::format("Error running systemctl {} ssh", action)));
  }
  return kOk;
}

Status Appliers::SetSSH(const ZavoConfig& c) {
  logger_->Debugf("config:  {}", ToLogJson(c));
  const bool on = c.Value == "TRUE";
  ZAVO_RETURN_IF_ERROR(controlSSH(on ? "enable" : "disable"));
  if (auto s = controlSSH(on ? "start" : "stop"); !s) {
    // The switch goes back; the failure reported is the one that made it go back.
    if (auto back = controlSSH(on ? "disable" : "enable"); !back) LogFailure(*logger_, back.error());
    return s;
  }
  return kOk;
}

Status Appliers::DeleteSSH() {
  // Both are tried whatever becomes of the first; neither fails the undo.
  for (const char* action : {"enable", "start"}) {
    if (auto s = controlSSH(action); !s) LogFailure(*logger_, s.error());
  }
  return kOk;
}

}  // namespace zavo::configagent
