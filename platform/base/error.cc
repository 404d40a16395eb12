/*
 * Builds Error values and answers questions about them by walking from the outermost error inward
 * through its causes. Wrap puts the complete text into the new node, so reading a message needs no
 * walk, while errno, kind and sentinel stay on the node where the failure was made. Nodes are
 * never changed once built, which lets copies and wrappers share them.
 */
#include "platform/base/error.h"

#include <cerrno>
#include <cstring>

namespace zavo {
namespace {

ErrorKind KindOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotExist;
    case EEXIST:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case EINVAL:
      return ErrorKind::kInvalid;
    // On Linux EOPNOTSUPP has the same value as ENOTSUP, so a label of its own would be a
    // duplicate case.
    case ENOTSUP:
    case ENOSYS:
    case ENOTTY:
      return ErrorKind::kUnsupported;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case ECANCELED:
      return ErrorKind::kCanceled;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, 0, ErrorKind::kOther})) {}

// The text is copied, but the node keeps the sentinel's address, so the sentinel must outlive the
// errors made from it.
Error::Error(const ErrorSentinel& sentinel)
    : node_(std::make_shared<const Node>(
          Node{std::string(sentinel.text()), nullptr, &sentinel, 0, sentinel.kind()})) {}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  // The programs never set a message locale, so the table's English text is what strerror_r would give,
  // without its translation look-up; strerror_r for numbers the table does not know ("Unknown error 42").
  char buf[256];
  const char* desc = strerrordesc_np(errnum);
  // The GNU strerror_r may return a static string and leave buf untouched, so its return value is
  // what counts.
  if (desc == nullptr) desc = strerror_r(errnum, buf, sizeof buf);
  const std::string_view tail(desc);
  std::string text;
  text.reserve(op.size() + 1 + path.size() + 2 + tail.size());
  text += op;
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += tail;
  return Error(
      std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr, errnum, KindOfErrno(errnum)}));
}

Error Error::WithKind(ErrorKind kind, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, 0, kind}));
}

// The wrapper gets errno 0 and kind kOther, which errnum() and kind() pass over to find those of
// the cause.
Error Error::Wrap(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += node_->text;
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(*this), nullptr, 0, ErrorKind::kOther}));
}

// With nothing wrapped the result is this very object, so the reference must not outlive it.
const Error& Error::root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

// Walks to the end and lets later finds overwrite earlier ones, unlike kind(), which stops at the
// first.
int Error::errnum() const {
  int found = 0;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->errnum != 0) found = e->node_->errnum;
  }
  return found;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->kind != ErrorKind::kOther) return e->node_->kind;
  }
  return ErrorKind::kOther;
}

bool Error::Is(const ErrorSentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->sentinel == &sentinel) return true;
  }
  return false;
}

}  // namespace zavo
