/*
 * Publishes the operating system's identity, numeric version and end-of-support time from the
 * first of three candidate files that exists. Update walks the candidates through UpdateStruct,
 * which reads the text and, unless it equals the text last parsed, hands it to ParseInto; that
 * picks the plist or the KEY=value parser and derives the two numbers. The parsed record is shared
 * under osMutex_: UpdateStruct replaces it under the exclusive lock and releases that before
 * Update publishes under a shared one.
 */
#include "metrics/internal/collector/hardware/os_release.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <pugixml.hpp>

#include "metrics/internal/collector/framework/paths.h"
#include "platform/base/text.h"

namespace zavo::collector {

namespace {

constexpr size_t kMaxOsReleaseBytes = 64 * 1024;

bool IsKeyStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Digits, '/' and '.' are accepted after the first character but not as it: A.b/c_1 is a key, 1A
// is not.
bool IsKeyChar(char c) { return IsKeyStart(c) || (c >= '0' && c <= '9') || c == '/' || c == '.'; }

// The value part of one assignment, with shell-like quoting.
Result<std::string> Unquote(std::string_view v) {
  // Quoted and bare pieces are joined without a gap, as in a shell: 'It''s' closes and reopens the
  // quote and gives Its.
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (c == '\'') {
      const size_t end = v.find('\'', i + 1);
      if (end == std::string_view::npos) return Fail("unterminated single-quoted string");
      out.append(v.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        const char d = v[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= v.size()) return Fail("unterminated escape");
          const char e = v[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\' || e == '\n') {
            if (e != '\n') out += e;
          } else {
            out += '\\';
            out += e;
          }
          i += 2;
          continue;
        }
        out += d;
        ++i;
      }
      if (!closed) return Fail("unterminated double-quoted string");
    } else if (c == '\\') {
      if (i + 1 >= v.size()) return Fail("unterminated escape");
      out += v[i + 1];
      i += 2;
    } else {
      // Outside quotes, spaces and # are plain data: A=b # c gives the value b # c.
      out += c;
      ++i;
    }
  }
  return out;
}

// "2006-01-02" at midnight UTC.
Result<int64_t> ParseDate(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time {} as \"2006-01-02\": invalid date", Quote(s))); };
  // The length is tested first, so the fixed positions read here and below exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return bad();
  auto y = ParseInt(s.substr(0, 4)), m = ParseInt(s.substr(5, 2)), d = ParseInt(s.substr(8, 2));
  // Checking digit by digit refuses a sign inside a field: -123-01-01 has the right length and
  // dashes but fails at position 0.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return bad();
  }
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return bad();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // timegm would carry an excess day into the next month (2023-02-30 becomes 2 March), so the
  // range is settled first. 2024-02-29 passes; 1900-02-29 fails, as 1900 divides by 100 but not by
  // 400.
  if (*d > kDays[*m - 1] + (*m == 2 && leap ? 1 : 0)) return bad();
  std::tm tm{};
  tm.tm_year = static_cast<int>(*y) - 1900;
  tm.tm_mon = static_cast<int>(*m) - 1;
  tm.tm_mday = static_cast<int>(*d);
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

// One bad line rejects the whole text, so the caller gets a complete map or an error. A key set
// twice keeps its later value.
Result<std::map<std::string, std::string>> ParseEnvText(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string_view rest = text, line;
  int n = 0;
  while (NextLine(rest, line)) {
    // Counted before blank lines and comments are skipped, so an error names the line's true place
    // in the text.
    ++n;
    std::string_view l = TrimSpace(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.starts_with("export ")) l = TrimSpace(l.substr(7));
    // The first = splits the line, so A=b=c gives b=c. A blank before it stays in the key and
    // makes it invalid.
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) return Fail(fmt::format("line {}: missing =", n));
    std::string_view key = l.substr(0, eq);
    if (key.empty() || !IsKeyStart(key.front()))
      return Fail(fmt::format("line {}: invalid key {}", n, Quote(key)));
    for (char c : key) {
      if (!IsKeyChar(c)) return Fail(fmt::format("line {}: invalid key {}", n, Quote(key)));
    }
    auto value = Unquote(l.substr(eq + 1));
    if (!value) return Fail(value.error().Wrap(fmt::format("line {}", n)));
    out[std::string(key)] = std::move(*value);
  }
  return out;
}

// A failed parse gives an empty record beside the error. An unset key reads as an empty string,
// just like KEY= with nothing after it.
std::pair<osRelease, std::optional<Error>> parseOSRelease(std::string_view text) {
  auto env = ParseEnvText(text);
  osRelease r;
  if (!env) return {r, env.error()};
  auto get = [&](const char* k) {
    auto it = env->find(k);
    return it == env->end() ? std::string() : it->second;
  };
  r.Name = get("NAME");
  r.ID = get("ID");
  r.IDLike = get("ID_LIKE");
  r.PrettyName = get("PRETTY_NAME");
  r.Variant = get("VARIANT");
  r.VariantID = get("VARIANT_ID");
  r.Version = get("VERSION");
  r.VersionID = get("VERSION_ID");
  r.VersionCodename = get("VERSION_CODENAME");
  r.BuildID = get("BUILD_ID");
  r.ImageID = get("IMAGE_ID");
  r.ImageVersion = get("IMAGE_VERSION");
  r.SupportEnd = get("SUPPORT_END");
  return {r, std::nullopt};
}

// Keys and strings are gathered into two lists and paired by position, which requires the value of
// each key to be a string element. A key beyond the last string gets an empty value, and a
// document without a dict gives an empty record, since pugixml's null nodes have no children.
Result<osRelease> parseMacosProductVersion(std::string_view xml) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(xml.data(), xml.size());
  if (!res) return Fail(std::string("cannot decode property list: ") + res.description());
  const pugi::xml_node dict = doc.document_element().child("dict");
  std::vector<std::string> keys, strings;
  for (auto k : dict.children("key")) keys.emplace_back(k.text().get());
  for (auto s : dict.children("string")) strings.emplace_back(s.text().get());
  osRelease r;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string v = i < strings.size() ? strings[i] : std::string();
    if (keys[i] == "ProductName") {
      r.Name = v;
    } else if (keys[i] == "ProductVersion") {
      // VersionID is filled too because ParseInto derives the numeric version from it.
      r.Version = v;
      r.VersionID = v;
    } else if (keys[i] == "ProductBuildVersion") {
      r.BuildID = v;
    }
  }
  return r;
}

// The order of the file names is their priority in Update. Labels are matched by position with the
// values Update sends, so a label added or moved here needs the same change there.
osReleaseCollector::osReleaseCollector(std::shared_ptr<FileSystem> fs, std::string rootfs, LoggerPtr logger)
    : fs_(std::move(fs)),
      rootfs_(std::move(rootfs)),
      logger_(std::move(logger)),
      osReleaseFilenames_{"/etc/os-release", "/usr/lib/os-release",
                          "/System/Library/CoreServices/SystemVersion.plist"},
      infoDesc_(
          NewNodeDesc("os", "info",
                      "A metric with a constant '1' value labeled by build_id, id, id_like, image_id, "
                      "image_version, name, pretty_name, variant, variant_id, version, version_codename, "
                      "version_id.",
                      {"build_id", "id", "id_like", "image_id", "image_version", "name", "pretty_name",
                       "variant", "variant_id", "version", "version_codename", "version_id"})),
      versionDesc_(NewNodeDesc("os", "version", "Metric containing the major.minor part of the OS version.",
                               {"id", "id_like", "name"})),
      supportEndDesc_(NewNodeDesc("os", "support_end_timestamp_seconds",
                                  "Metric containing the end-of-life date timestamp of the OS.")) {}

// The file is read before the lock is taken, so slow I/O does not hold up a gather that is
// publishing.
Status osReleaseCollector::UpdateStruct(const std::string& path) {
  auto text = fs_->ReadFile(path, kMaxOsReleaseBytes);
  if (!text) return Fail(text.error());
  std::unique_lock lock(osMutex_);
  // The file rarely changes: the same text at the same path was read into the state already.
  if (parsedOk_ && parsedPath_ == path && parsedText_ == *text) return kOk;
  // Cleared before parsing because ParseInto overwrites os_ even when it fails. Were the flag left
  // set, a good text coming back after a broken one would match parsedText_ and leave the broken
  // text's record in place.
  parsedOk_ = false;
  Status st = ParseInto(path, *text);
  if (st) {
    parsedOk_ = true;
    parsedPath_ = path;
    parsedText_ = std::move(*text);
  }
  return st;
}

Status osReleaseCollector::ParseInto(const std::string& path, std::string_view text) {
  std::optional<Error> err;
  if (path.find("SystemVersion.plist") != std::string::npos) {
    auto r = parseMacosProductVersion(text);
    if (r) {
      os_ = std::move(*r);
    } else {
      os_ = {};
      err = r.error();
    }
  } else {
    auto [r, e] = parseOSRelease(text);
    os_ = std::move(r);
    err = std::move(e);
  }
  if (err) return Fail(*err);
  // The leading "digits[.digits]" of VERSION_ID.
  const std::string& v = os_.VersionID;
  // 2.3.1 stops at the second dot and gives 2.3; rolling has no leading digit and gives 0, which
  // Update takes as no version.
  size_t n = 0;
  while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
  if (n == 0) {
    version_ = 0;
  } else {
    if (n < v.size() && v[n] == '.') {
      ++n;
      while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    }
    auto d = ParseDouble(std::string_view(v).substr(0, n));
    if (!d || std::isinf(*d))
      return Fail(fmt::format("strconv.ParseFloat: parsing {}: value out of range", Quote(v.substr(0, n))));
    version_ = *d;
  }
  // Without SUPPORT_END the old supportEnd_ stays; Update checks os_.SupportEnd before using it.
  if (!os_.SupportEnd.empty()) {
    auto t = ParseDate(os_.SupportEnd);
    if (!t) return Fail(t.error());
    supportEnd_ = *t;
  }
  return kOk;
}

Status osReleaseCollector::Update(prom::MetricChannel& ch) {
  bool found = false;
  for (const auto& name : osReleaseFilenames_) {
    auto st = UpdateStruct(rootfs_ + name);
    if (st) {
      found = true;
      break;
    }
    // Only a missing file leads to the next candidate. A malformed one ends the gather, so a
    // broken /etc/os-release is not hidden by /usr/lib/os-release.
    if (st.error().kind() == ErrorKind::kNotExist) continue;
    return st;
  }
  if (!found) {
    if (logger_->Enabled(log::Level::kDebug)) {
      logger_->Log(log::Level::kDebug, "no os-release file found",
                   {{"files", fmt::format("{}", fmt::join(osReleaseFilenames_, ","))}});
    }
    return Fail(ErrCollectorNoData);
  }
  // An overlapping gather may have replaced the record since UpdateStruct released its lock;
  // holding the shared lock to the end takes the three metrics from one record.
  std::shared_lock lock(osMutex_);
  ch.SendConst(infoDesc_, prom::ValueType::kGauge, 1,
               {os_.BuildID, os_.ID, os_.IDLike, os_.ImageID, os_.ImageVersion, os_.Name, os_.PrettyName,
                os_.Variant, os_.VariantID, os_.Version, os_.VersionCodename, os_.VersionID});
  if (version_ > 0) {
    ch.SendConst(versionDesc_, prom::ValueType::kGauge, version_, {os_.ID, os_.IDLike, os_.Name});
  }
  if (!os_.SupportEnd.empty()) {
    ch.SendConst(supportEndDesc_, prom::ValueType::kGauge, static_cast<double>(supportEnd_), {});
  }
  return kOk;
}

Result<std::shared_ptr<Collector>> NewOSCollector(const CollectorEnv& env) {
  return std::make_shared<osReleaseCollector>(env.fs, RootfsRoot(), env.logger);
}

namespace {
// Initialising this constant registers the collector during static initialisation; the comma
// expression yields true.
const bool kOsRegistered = (registerCollector("os", true, NewOSCollector), true);
}  // namespace

}  // namespace zavo::collector
