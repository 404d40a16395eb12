/*
 * Keeps software modules on disk below one location with directories for downloads, archived
 * modules and installed dependency descriptions. An incoming action becomes a module through
 * ToModule, and SaveSoftwareUpdatable writes the resulting record as JSON. DownloadModule fills a
 * target directory, first with what SearchAndMove finds in the archive, then artifact by artifact
 * through DownloadArtifact, with DecryptArtifact as a post-processing step when the metadata
 * carries an AES key. Storage::New creates the directories the other methods rely on, and Close
 * raises a cancel signal shared with each download.
 */
#include "software/internal/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/base/base64.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/base/unique_fd.h"
#include "platform/env/env.h"
#include "platform/tls/load.h"

namespace zavo::software::storage {

namespace {

// Upper bound in bytes for one line of a .prs file; a longer line ends the parsing.
constexpr size_t kMaxPrsLine = 64 * 1024;
// File inside an archived module's directory whose first line is "name:version", which
// SearchAndMove compares with the wanted module.
constexpr const char* kStatusFile = "internal-status";

// The extension from the last "." of the last path element.
std::string Ext(const std::string& name) {
  // The dot is part of the result: "a.b.prs" gives ".prs", and a name without a dot gives an empty
  // string.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// Parses key=value lines into a description. Lines without "=" and unknown keys are skipped, and a
// repeated key overwrites the earlier value. Group, name and version must end up non-empty, while
// type may be missing.
Result<DependencyDescription> LoadInstalledDep(const std::string& path, log::Logger& logger) {
  logger.Debugf("====>>>>>> Load installed dependency: {}", path);
  auto text = ReadRegularFile(path);
  if (!text) return Fail(text.error());
  DependencyDescription d;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // An overlong line stops the loop without an error. The fields read before it are kept, so the
    // mandatory check below decides whether the file still counts.
    if (line.size() > kMaxPrsLine) break;
    // Without a newline this was the last line, so rest becomes empty and the loop ends. Adding 1
    // to npos would wrap to 0 and read the same text again.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first "=", so "version=1=2" gives the value "1=2". Spaces around key and
    // value are kept, hence "name =x" is not recognised as a name.
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "group")
      d.Group = value;
    else if (key == "name")
      d.Name = value;
    else if (key == "version")
      d.Version = value;
    else if (key == "type")
      d.Type = value;
  }
  if (d.Group.empty() || d.Name.empty() || d.Version.empty())
    return Fail(fmt::format("missing mandatory field in installed dependency file: {}", path));
  logger.Infof("====>>>>>> Installed Dependency [{}] -> {{{} {} {} {}}}", path, d.Group, d.Name, d.Version,
               d.Type);
  return d;
}

// Path, artifacts, metadata and commands are left out when empty, while name and version are
// written in any case. The ordered JSON type keeps the keys in the order they are assigned here.
nlohmann::ordered_json ModuleJson(const Module& m) {
  nlohmann::ordered_json j;
  j["name"] = m.Name;
  j["version"] = m.Version;
  if (!m.Path.empty()) j["path"] = m.Path;
  if (!m.Artifacts.empty()) {
    // An ordered_json object keeps its members in a vector, so this reference can dangle once
    // another key is added to j. The array has to be filled before metadata is set.
    auto& arr = j["artifacts"] = nlohmann::ordered_json::array();
    for (const auto& a : m.Artifacts) {
      nlohmann::ordered_json ja;
      ja["fileName"] = a.FileName;
      ja["size"] = a.Size;
      ja["hashType"] = a.HashType;
      ja["hashValue"] = a.HashValue;
      ja["link"] = a.Link;
      ja["local"] = a.Local;
      ja["copy"] = a.Copy;
      arr.push_back(std::move(ja));
    }
  }
  if (!m.Metadata.empty()) {
    auto& md = j["metadata"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m.Metadata) md[k] = v;
  }
  if (!m.Commands.empty()) j["command"] = m.Commands;
  return j;
}

// A module for the log: the metadata's key and IV masked.
std::string DescribeModule(const Module& m) {
  // Masking is done on a copy because the caller's module still needs the real values for
  // decryption.
  Module copy = m;
  for (auto& [k, v] : copy.Metadata)
    if (k == "AES256.key" || k == "AES256.iv") v = "******";
  // The replace handler substitutes invalid UTF-8 in names or metadata, where the default handler
  // would throw from dump.
  return ModuleJson(copy).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Moves the contents of source into target, which must already exist. Files replace files of the
// same name, and a directory replaces an existing one as a whole instead of merging with it. The
// source directories stay behind empty for the caller to remove. A failure stops the move and
// leaves the entries moved so far in target.
Status MoveTree(const std::string& source, const std::string& target, log::Logger& logger) {
  logger.Debugf("Move directory [{}] to [{}]", source, target);
  auto entries = ListDir(source);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string to = JoinPath(target, e.name);
    if (e.dir) {
      struct stat st{};
      // lstat also sees a dangling symbolic link, which would otherwise make the mkdir below fail.
      // For a link, remove_all deletes the link itself and not what it points to.
      if (::lstat(to.c_str(), &st) == 0) {
        std::error_code ec;
        std::filesystem::remove_all(to, ec);
        if (ec) return Fail(fmt::format("remove {}: {}", to, ec.message()));
        logger.Debugf("Removed existing directory: {}", to);
      }
      if (::mkdir(to.c_str(), 0755) != 0) return FailErrno(errno, "mkdir", to);
      logger.Debugf("Created directory: {}", to);
      if (auto s = MoveTree(e.path, to, logger); !s) return s;
    } else {
      logger.Debugf("Rename [{}] to [{}]", e.path, to);
      // rename works only within one file system, so source and target must share one. A symbolic
      // link takes this branch too, as ListDir does not report it as a directory, and is moved as
      // a link.
      if (::rename(e.path.c_str(), to.c_str()) != 0) return FailErrno(errno, "rename", e.path);
    }
  }
  return kOk;
}

}  // namespace

// Lists one directory without recursion, leaving out "." and "..". Entries are sorted by name
// because readdir promises no order, which makes the walks and the archive search repeatable.
Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return FailErrno(errno, "open", dir);
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, JoinPath(dir, name)};
    struct stat st{};
    // lstat does not follow links, so a symbolic link is flagged neither as a directory nor as a
    // regular file. If it fails, for instance because the entry has just vanished, the entry is
    // still listed without either flag being set here.
    if (::lstat(entry.path.c_str(), &st) == 0) {
      entry.dir = S_ISDIR(st.st_mode);
      entry.regular = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  return DefaultEnv()->ReadRegularFile(path, max);
}

// Returns the first line with surrounding white space trimmed. An empty file fails with "EOF",
// whereas a file that starts with a newline succeeds with an empty string.
Result<std::string> ReadLn(const std::string& path, log::Logger& logger) {
  auto text = ReadRegularFile(path, 4096);
  // Being too large is the one error that is not final: the branch below then reads just the start
  // of the file.
  if (!text && !text.error().Is(ErrFileTooLarge)) {
    logger.Debugf("fail to open file: {}", text.error().message());
    return Fail(text.error());
  }
  std::string head;
  if (text) {
    // With no newline, find gives npos and substr takes the whole text.
    head = text->substr(0, text->find('\n'));
  } else {
    // A long file: its first 4096 bytes are enough.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.valid()) return FailErrno(errno, "open", path);
    head.resize(4096);
    const ssize_t n = ::read(fd.get(), head.data(), head.size());
    // A failed read returns -1, which must not be converted to a huge size. It is treated as no
    // data, and the result is then an empty line.
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    head = head.substr(0, head.find('\n'));
  }
  if (text && text->empty()) {
    logger.Debugf("fail to read line from file: {}", "EOF");
    return Fail("EOF");
  }
  if (!head.empty() && head.back() == '\r') head.pop_back();
  return std::string(TrimSpace(head));
}

// Splits at commas and colons and drops empty pieces, so "a,b::c" gives a, b and c. White space is
// kept as part of a name.
std::vector<std::string> SplitArtifacts(const std::string& value) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : value) {
    if (c == ',' || c == ':') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Decodes hex when the format is "hex" in any letter case; any other format, the empty one
// included, is taken as base64.
Result<std::string> DecodeString(const std::string& format, const std::string& text) {
  if (EqualFold(format, "hex")) {
    std::string out;
    if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
    for (size_t i = 0; i < text.size(); i += 2) {
      const auto v = ParseUint(text.substr(i, 2), 16);
      // Both characters are tested on their own, so a pair must be two hex digits whatever else
      // ParseUint might accept. The even length checked above keeps i + 1 in range.
      if (!v || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
        return Fail(fmt::format("encoding/hex: invalid byte: {}", Quote(text.substr(i, 2))));
      out += static_cast<char>(*v);
    }
    return out;
  }
  // Padded base64 is tried first, then unpadded. If both fail, the caller sees the error of the
  // unpadded attempt.
  if (auto padded = DecodeBase64(text, true); padded) return padded;
  return DecodeBase64(text, false);
}

// Replaces the encoded, AES-CBC encrypted text in the file with its plaintext. Content, key and IV
// are all decoded with the same AES256.format. Everything is decoded and decrypted in memory
// before the file is opened for writing, so a failure up to that point leaves it unchanged.
Status DecryptArtifact(const std::string& path, const std::map<std::string, std::string>& metadata) {
  ZAVO_RETURN_IF_ERROR(tls::LoadCrypto());
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  const auto get = [&](const char* k) {
    const auto it = metadata.find(k);
    return it == metadata.end() ? std::string() : it->second;
  };
  const std::string format = get("AES256.format");
  // The file is text, so a trailing newline is trimmed before it can upset the decoder. Key and IV
  // are decoded untrimmed.
  auto data = DecodeString(format, std::string(TrimSpace(*content)));
  if (!data) return Fail(fmt::format("unable to decode artifact: {}", data.error().message()));
  auto key = DecodeString(format, get("AES256.key"));
  if (!key) return Fail(fmt::format("unable to decode the provided key: {}", key.error().message()));
  auto iv = DecodeString(format, get("AES256.iv"));
  if (!iv)
    return Fail(fmt::format("unable to decode the initialization vector (IV): {}", iv.error().message()));
  // The decoded key length selects the variant: 32 hex digits decode to 16 bytes and give AES-128,
  // 64 digits give 32 bytes and AES-256.
  const EVP_CIPHER* cipher = key->size() == 16   ? EVP_aes_128_cbc()
                             : key->size() == 24 ? EVP_aes_192_cbc()
                             : key->size() == 32 ? EVP_aes_256_cbc()
                                                 : nullptr;
  if (cipher == nullptr) return Fail(fmt::format("crypto/aes: invalid key size {}", key->size()));
  // OpenSSL gets only a pointer to the IV and reads one 16-byte block from it, so the length has
  // to be checked here.
  if (iv->size() != 16)
    return Fail("error during decryption cipher.NewCBCDecrypter: IV length must equal block size");
  // CBC works on whole 16-byte blocks: 48 bytes pass, 50 are refused.
  if (data->size() % 16 != 0) return Fail("error during decryption crypto/cipher: input not full blocks");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The extra block is room that EVP_DecryptUpdate may need beyond the input length.
  std::string plain(data->size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // The chain stops at the first step that fails. Padding is switched off, so the final call
  // strips nothing and the plaintext is as long as the ciphertext. The context is freed on either
  // outcome.
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                         reinterpret_cast<const unsigned char*>(iv->data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                        reinterpret_cast<const unsigned char*>(data->data()),
                        static_cast<int>(data->size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return Fail("error during decryption: cipher failure");
  plain.resize(static_cast<size_t>(n1 + n2));
  // There is no O_CREAT, so the file must still exist, and O_NOFOLLOW refuses a symbolic link in
  // its place.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return FailErrno(errno, "open", path);
  if (::write(fd.get(), plain.data(), plain.size()) != static_cast<ssize_t>(plain.size()))
    return FailErrno(errno, "write", path);
  return kOk;
}

Storage::Storage(std::string location, std::shared_ptr<log::Logger> logger)
    : download_(JoinPath(location, "download")),
      installed_deps_(JoinPath(location, "installed-deps")),
      modules_(JoinPath(location, "modules")),
      logger_(std::move(logger)),
      done_(std::make_shared<CancelSignal>()) {}

// Builds the object and creates its three directories; if one cannot be created, the caller gets
// the error and no storage.
Result<std::shared_ptr<Storage>> Storage::New(const std::string& location,
                                              std::shared_ptr<log::Logger> logger) {
  // Logging comes first because the pointer is moved into the storage on the next line and is null
  // afterwards.
  logger->Infof("New Storage with location: {}", location);
  std::shared_ptr<Storage> s(new Storage(location, std::move(logger)));
  if (auto r = MakeDirs(s->download_, 0755); !r)
    return Fail(fmt::format("failed to create download directory: {}", r.error().message()));
  if (auto r = MakeDirs(s->installed_deps_, 0755); !r)
    return Fail(fmt::format("failed to create installed dependencies directory: {}", r.error().message()));
  if (auto r = MakeDirs(s->modules_, 0755); !r)
    return Fail(fmt::format("failed to create modules directory: {}", r.error().message()));
  return s;
}

// Raises the signal that DownloadModule hands to each download as done. It does not wait for
// running downloads to return.
void Storage::Close() { done_->Raise(); }

// Returns descriptions and status together. The first unreadable directory or invalid .prs file
// ends the walk, and the descriptions loaded before it are still returned beside the error.
std::pair<std::vector<DependencyDescription>, Status> Storage::LoadInstalledDeps() const {
  log::Logger& logger = *logger_;
  logger.Debugf("====>>>>>> Load installed dependencies");
  logger.Debugf("====>>>>>> Search for installed dependencies in {}", installed_deps_);
  std::vector<DependencyDescription> out;
  // A std::function rather than a plain lambda, because the body calls itself by name.
  std::function<Status(const std::string&, int)> walk = [&](const std::string& dir, int depth) -> Status {
    auto entries = ListDir(dir);
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (e.dir) {
        // Only files directly below installed-deps or one directory down are descriptions.
        if (depth < 1) {
          if (auto s = walk(e.path, depth + 1); !s) return s;
        }
        continue;
      }
      if (!e.regular || Ext(e.name) != ".prs") continue;
      logger.Tracef("Found *.prs file: {}", e.path);
      auto dep = LoadInstalledDep(e.path, logger);
      if (!dep) return Fail(dep.error());
      out.push_back(std::move(*dep));
    }
    return kOk;
  };
  Status s = walk(installed_deps_, 0);
  if (s) logger.Tracef("====>>>>>> Installed Dependencies: {} entries", out.size());
  return {std::move(out), s};
}

// Reuses an archived copy of the module, if there is one, by moving its files into target_dir,
// which must exist. It is best effort: problems are logged and not returned, and DownloadModule
// goes on to the artifacts either way.
void Storage::SearchAndMove(const std::string& target_dir, const Module& module) const {
  log::Logger& logger = *logger_;
  logger.Infof("Search for module [{}:{}]", module.Name, module.Version);
  struct stat st{};
  if (::stat(modules_.c_str(), &st) != 0) return;
  auto entries = ListDir(modules_);
  if (!entries) {
    logger.Warnf("failed to get archived modules names: {}", entries.error().message());
    return;
  }
  const std::string wanted = module.Name + ":" + module.Version;
  for (const auto& e : *entries) {
    if (!e.dir) continue;
    auto line = ReadLn(JoinPath(e.path, kStatusFile), logger);
    // An archive directory without a readable status file is passed over. The first match in name
    // order wins, since the loop returns after handling it.
    if (!line || *line != wanted) continue;
    logger.Infof("Move archived module [{}] to directory: {}", wanted, e.path);
    if (auto m = MoveTree(e.path, target_dir, logger); !m) {
      logger.Errorf("failed to moved archived module [{}] to directory [{}]: {}", wanted, target_dir,
                    m.error().message());
      return;
    }
    std::error_code ec;
    // MoveTree leaves the emptied directories behind, so the archive entry is removed here, only
    // after a complete move.
    std::filesystem::remove_all(e.path, ec);
    if (ec) logger.Errorf("failed to remove archived module directory [{}]: {}", e.path, ec.message());
    // The status file was moved along with the rest and describes the archived state, so it is
    // taken out of the target.
    if (::unlink(JoinPath(target_dir, kStatusFile).c_str()) != 0)
      logger.Errorf("failed to remove old module internal status: {}",
                    Error::FromErrno(errno, "remove", kStatusFile).message());
    return;
  }
}

// Prepares the target, takes over archived files and then fetches the artifacts in order. The
// first failure ends the call and leaves earlier files in place.
Status Storage::DownloadModule(const std::string& target_dir, const Module& module,
                               const ModuleDownload& o) const {
  log::Logger& logger = *logger_;
  logger.Debugf("Download module to directory: [{}]", target_dir);
  if (logger.Enabled(log::Level::kTrace)) logger.Tracef("Module: {}", DescribeModule(module));
  if (auto s = MakeDirs(target_dir, 0755); !s) return s;
  SearchAndMove(target_dir, module);

  // A local artifact is used where it lies unless Copy asks for it to be brought into the target;
  // one that is not local is fetched regardless of Copy.
  auto fetched = [](const Artifact& a) { return !a.Local || a.Copy; };
  // Progress: whole percentages of the fetched artifacts' bytes, each reported once.
  auto sum = std::make_shared<int64_t>(0);
  // Each artifact's options get their own copy of the counter. The shared pointers make these
  // copies add to one sum, so progress runs across the whole module and does not restart per file.
  auto last = std::make_shared<int>(0);
  int64_t total = 0;
  for (const auto& a : module.Artifacts)
    if (fetched(a)) total += a.Size;
  std::function<void(int64_t)> counter;
  if (o.progress) {
    logger.Debugf("Total module size: {}", total);
    // With a total of 300 bytes, 100 received bytes are 33.3 and report 33; one more byte makes
    // 33.7, which rounds to 34 and triggers the next report.
    counter = [sum, last, total, cb = o.progress](int64_t bytes) {
      *sum += bytes;
      int percent = 0;
      if (total > 0)
        percent = static_cast<int>(std::lround(static_cast<double>(*sum) / static_cast<double>(total) * 100));
      // Bytes fetched again after a restart never make the share pass the whole.
      percent = std::min(percent, 100);
      if (percent != *last) {
        *last = percent;
        cb(percent);
      }
    };
  }
  bool any = false;
  for (const auto& a : module.Artifacts) {
    if (!fetched(a)) {
      logger.Infof("read-only local artifact - [{}]", a.Link);
      continue;
    }
    any = true;
    DownloadOptions d;
    d.progress = counter;
    d.server_cert = o.server_cert;
    d.token = o.token;
    d.token_origin = o.token_origin;
    d.retry_count = o.retry_count;
    d.retry_interval = o.retry_interval;
    d.done = done_;
    const auto key = module.Metadata.find("AES256.key");
    // Encryption is optional: without a key, or with an empty one, the artifact is stored as
    // received. A key without an IV fails before this artifact is requested.
    if (key != module.Metadata.end() && !key->second.empty()) {
      const auto iv = module.Metadata.find("AES256.iv");
      if (iv == module.Metadata.end() || iv->second.empty())
        return Fail(
            "AES256 key is provided, but initialization vector is missing. Only CBC encryption is supported");
      // The callback refers to the caller's module without copying it, so it must not be kept
      // beyond this call.
      d.post_process = [&module](const std::string& path) { return DecryptArtifact(path, module.Metadata); };
    }
    if (auto s = DownloadArtifact(JoinPath(target_dir, a.FileName), a, d, logger); !s) return s;
  }
  // With nothing to fetch the counter never runs, so completion is reported here.
  if (!any && o.progress) o.progress(100);
  return kOk;
}

// Produces compact single-line JSON; softwareModules is left out when there are no modules.
// Invalid UTF-8 is replaced instead of making dump throw.
std::string EncodeUpdatable(const Updatable& u) {
  nlohmann::ordered_json j;
  j["operation"] = u.Operation;
  j["correlationId"] = u.CorrelationID;
  if (!u.Modules.empty()) {
    auto& arr = j["softwareModules"] = nlohmann::ordered_json::array();
    for (const auto& m : u.Modules) arr.push_back(ModuleJson(m));
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Converts a requested action into a module, choosing one link and one checksum per artifact. An
// artifact lacking either fails the whole conversion.
Result<Module> ToModule(const SoftwareModuleAction& action, log::Logger& logger) {
  Module m;
  m.Name = action.SoftwareModule.Name;
  m.Version = action.SoftwareModule.Version;
  m.Metadata = action.Metadata;
  m.Commands = action.Commands;
  std::vector<std::string> copies;
  bool all = false;
  if (const auto it = action.Metadata.find("copy-artifacts"); it != action.Metadata.end()) {
    // Only a value of exactly "*" selects all artifacts. Anything else is a list of file names, so
    // "a.bin,b.bin" sets Copy on those two.
    all = it->second == "*";
    if (!all) copies = SplitArtifacts(it->second);
  }
  for (const auto& aa : action.Artifacts) {
    Artifact a;
    a.FileName = aa.Filename;
    a.Size = aa.Size;
    a.Copy = all || std::find(copies.begin(), copies.end(), aa.Filename) != copies.end();
    bool linked = false;
    // The order is the preference: an artifact offered over both HTTP and HTTPS gets the HTTPS
    // link, and FILE is used only when neither is present.
    for (const char* proto : {"HTTPS", "HTTP", "FILE"}) {
      const auto it = aa.Download.find(proto);
      if (it == aa.Download.end()) continue;
      a.Link = it->second.URL;
      a.Local = std::string_view(proto) == "FILE";
      linked = true;
      break;
    }
    if (!linked) return Fail(fmt::format("unknown or missing link for artifact {}", aa.Filename));
    bool hashed = false;
    // The strongest available hash is taken first. An empty checksum counts as absent, so an empty
    // SHA256 beside a filled SHA1 selects SHA1.
    for (const char* word : {"SHA256", "SHA1", "MD5"}) {
      const auto it = aa.Checksums.find(word);
      if (it == aa.Checksums.end() || it->second.empty()) continue;
      a.HashType = word;
      a.HashValue = it->second;
      hashed = true;
      break;
    }
    if (!hashed) return Fail(fmt::format("unknown or missing hash information for artifact {}", aa.Filename));
    logger.Tracef("====>>>>>> Convert artifact [{}] to [{}]", aa.Filename, RedactedUrl(a.Link));
    m.Artifacts.push_back(std::move(a));
  }
  return m;
}

// Converts the actions, writes the record to path and returns it. All conversions come before the
// file is opened, so one bad artifact leaves an existing record untouched.
Result<Updatable> Storage::SaveSoftwareUpdatable(const std::string& operation,
                                                 const std::string& correlation_id, const std::string& path,
                                                 const std::vector<SoftwareModuleAction>& actions) const {
  log::Logger& logger = *logger_;
  logger.Debugf("Save software updatable [{}] to: {}", operation, path);
  Updatable u{operation, correlation_id, {}};
  for (const auto& a : actions) {
    auto m = ToModule(a, logger);
    if (!m) return Fail(m.error());
    u.Modules.push_back(std::move(*m));
  }
  const std::string json = EncodeUpdatable(u);
  const size_t slash = path.rfind('/');
  // A bare file name has no directory to create, and for "/name" the slash is at 0 and the parent
  // is the root.
  if (slash != std::string::npos && slash > 0) {
    logger.Debugf("Create needed directories: {}", path.substr(0, slash));
    if (auto s = MakeDirs(path.substr(0, slash), 0755); !s) return Fail(s.error());
  }
  logger.Tracef("Save software updatable file [{}] : {}", path, json);
  // A record whose metadata holds the module's key or IV is readable by the agent alone.
  bool secret = false;
  for (const auto& m : u.Modules)
    secret = secret || m.Metadata.contains("AES256.key") || m.Metadata.contains("AES256.iv");
  const UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, secret ? 0600 : 0644));
  if (!fd.valid()) return FailErrno(errno, "open", path);
  // The mode given to open applies only when the file is created. A record that already exists
  // with wider permissions is narrowed here, before the JSON is written.
  if (secret) (void)::fchmod(fd.get(), 0600);
  if (::write(fd.get(), json.data(), json.size()) != static_cast<ssize_t>(json.size()))
    return FailErrno(errno, "write", path);
  return u;
}

}  // namespace zavo::software::storage
