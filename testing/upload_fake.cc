/*
 * Turns the requests recorded by the HTTP fake into uploads, and unpacks gzip data with libarchive
 * so that tests can compare contents. The content of an upload can go straight into ReadTarGz or
 * Gunzip. Both read from the caller's memory, free the reader on every return path and put
 * libarchive's error text into the failure.
 */
#include "testing/upload_fake.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "platform/base/utf8_locale.h"

namespace zavo::testing {

std::vector<ReceivedUpload> UploadEndpoint::Uploads() const {
  std::vector<ReceivedUpload> out;
  for (RecordedRequest& r : fake_.Requests()) {
    ReceivedUpload u;
    // Without form parts the raw body is the upload.
    if (r.parts.empty()) {
      u.content_type = r.Header("Content-Type");
      u.content = r.body;
    }
    // If a name occurs twice, the last part wins; parts with other names stay visible only in the
    // request.
    for (const FormPart& p : r.parts) {
      if (p.name == "req_id") u.req_id = p.content;
      if (p.name == "file") {
        u.filename = p.filename;
        u.content_type = p.content_type;
        u.content = p.content;
      }
    }
    // Moved last, because the header, body and parts are read from r above.
    u.request = std::move(r);
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<TarEntry>> ReadTarGz(std::string_view bytes) {
  const Utf8TextsOnThisThread utf8;  // names as the bytes they are
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(std::string("open archive: ") + archive_error_string(a.get()));
  }
  std::vector<TarEntry> out;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings from libarchive are failures here too, since only ARCHIVE_OK passes.
    if (rc != ARCHIVE_OK) return Fail(std::string("read header: ") + archive_error_string(a.get()));
    TarEntry e;
    e.name = archive_entry_pathname(entry);
    e.mode = archive_entry_perm(entry);
    e.size = archive_entry_size(entry);
    char buf[65536];
    while (true) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return Fail(std::string("read data: ") + archive_error_string(a.get()));
      // Zero marks the end of this entry's data, not of the archive.
      if (n == 0) break;
      e.content.append(buf, static_cast<size_t>(n));
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> Gunzip(std::string_view bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  // The raw format presents the whole decompressed stream as a single entry, which is why one
  // header has to be read before any data.
  archive_read_support_format_raw(a.get());
  archive_entry* entry = nullptr;
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    return Fail(std::string("open gzip stream: ") + archive_error_string(a.get()));
  }
  std::string out;
  char buf[65536];
  for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) return Fail(std::string("read gzip stream: ") + archive_error_string(a.get()));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace zavo::testing
