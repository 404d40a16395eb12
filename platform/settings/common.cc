/*
 * Declares the shared broker and log rows on a caller's Binding, using pointers into the program's
 * own record. Each row is added first and WithFlag then names its flag, because Flag, TextFlag and
 * Secret act on the row added last.
 */
#include "platform/settings/common.h"

namespace zavo::settings {

namespace {

// Gives the row declared last its flag.
Binding& WithFlag(Binding& b, const RowText& text, bool text_flag) {
  b.Flag(std::string(text.help));
  if (text_flag) b.TextFlag();
  return b;
}

}  // namespace

void DeclareBroker(Binding& b, const BrokerFields& f, const BrokerRows& r) {
  const bool t = r.text_flags;
  WithFlag(b.Text(std::string(r.address.key), f.address), r.address, t);
  // Must come before the username row is added, or the check would land on that row. It makes the
  // address a text flag even when text_flags is false.
  if (r.address_check) b.TextFlag(r.address_check);
  WithFlag(b.Text(std::string(r.username.key), f.username), r.username, t);
  WithFlag(b.Text(std::string(r.password.key), f.password), r.password, t).Secret();
  WithFlag(b.Text(std::string(r.ca_cert.key), f.ca_cert), r.ca_cert, t);
  WithFlag(b.Text(std::string(r.cert.key), f.cert), r.cert, t);
  WithFlag(b.Text(std::string(r.key.key), f.key), r.key, t);
}

void DeclareLog(Binding& b, const LogFields& f, const LogRows& r) {
  const bool t = r.text_flags;
  WithFlag(b.Text(std::string(r.file.key), f.file), r.file, t);
  // A non-null level pointer wins; level_text is used only without it.
  if (f.level != nullptr)
    WithFlag(b.Level(std::string(r.level.key), f.level), r.level, t);
  else
    WithFlag(b.Text(std::string(r.level.key), f.level_text), r.level, t);
  WithFlag(b.Int64(std::string(r.size.key), f.size), r.size, t);
  WithFlag(b.Int64(std::string(r.count.key), f.count), r.count, t);
  WithFlag(b.Int64(std::string(r.max_age.key), f.max_age), r.max_age, t);
}

}  // namespace zavo::settings
