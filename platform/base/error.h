// Error values for the whole suite.
//
// Failures are values: a function that can fail returns Result<T> (std::expected<T, Error>) or Status.
// An Error prints as "context: cause" when it wraps another error, and the cause chain stays reachable,
// so callers can ask whether a given sentinel or an errno class is anywhere in it without parsing text.
//
// Error is a small value type (a shared immutable node); copying is cheap and thread-safe.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zavo {

// Classes of operating-system failure, derived from errno where the error was made.
enum class ErrorKind {
  kOther,
  kNotExist,     // ENOENT, ENOTDIR
  kExist,        // EEXIST
  kPermission,   // EACCES, EPERM
  kInvalid,      // EINVAL
  kUnsupported,  // ENOTSUP, EOPNOTSUPP, ENOSYS, ENOTTY
  kTimeout,      // ETIMEDOUT
  kCanceled,     // an operation stopped on request
};

// A sentinel is a named error value compared by identity, never by text.
// Define one per condition as a function-local or namespace-scope constant:
//   inline constexpr ErrorSentinel kNoData{"collector returned no data"};
// An error made from a sentinel has the sentinel's kind.
class ErrorSentinel {
 public:
  explicit constexpr ErrorSentinel(std::string_view text, ErrorKind kind = ErrorKind::kOther)
      : text_(text), kind_(kind) {}
  ErrorSentinel(const ErrorSentinel&) = delete;
  ErrorSentinel& operator=(const ErrorSentinel&) = delete;
  [[nodiscard]] constexpr std::string_view text() const { return text_; }
  [[nodiscard]] constexpr ErrorKind kind() const { return kind_; }

 private:
  std::string_view text_;
  ErrorKind kind_;
};

// The one error of an operation that stopped because a stop was requested (a signal, a shutdown):
// "context canceled", kind kCanceled. return Fail(kErrCanceled); ... err.Is(kErrCanceled).
inline constexpr ErrorSentinel kErrCanceled{"context canceled", ErrorKind::kCanceled};

class Error {
 public:
  // An error with just a message.
  explicit Error(std::string message);
  // The sentinel itself, so Is(err, sentinel) holds.
  explicit Error(const ErrorSentinel& sentinel);
  // An error of the given errno: message is "<op> <path>: <strerror>" (path may be empty).
  static Error FromErrno(int errnum, std::string_view op, std::string_view path = {});
  // An error with an explicit kind (for example kCanceled).
  static Error WithKind(ErrorKind kind, std::string message);

  // "context: cause": the cause stays reachable through cause().
  [[nodiscard]] Error Wrap(std::string_view context) const;

  // The whole text, causes included ("a: b: c").
  [[nodiscard]] const std::string& message() const { return node_->text; }
  [[nodiscard]] const char* what() const { return node_->text.c_str(); }
  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* cause() const { return node_->cause.get(); }
  // The innermost error of the chain (this one when nothing is wrapped).
  [[nodiscard]] const Error& root() const;
  // The errno the chain carries (the innermost one that has it), 0 if none.
  [[nodiscard]] int errnum() const;
  // The kind of the first link in the chain that has one other than kOther.
  [[nodiscard]] ErrorKind kind() const;
  // True when this error or any of its causes is the sentinel.
  [[nodiscard]] bool Is(const ErrorSentinel& sentinel) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    const ErrorSentinel* sentinel = nullptr;
    int errnum = 0;
    ErrorKind kind = ErrorKind::kOther;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: return Fail("bad thing");
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
[[nodiscard]] inline std::unexpected<Error> Fail(const ErrorSentinel& sentinel) {
  return std::unexpected<Error>(Error(sentinel));
}
// Wraps the error of a failed result with a context: return WrapErr(r, "cannot parse config");
template <class T>
[[nodiscard]] std::unexpected<Error> WrapErr(const Result<T>& failed, std::string_view context) {
  return std::unexpected<Error>(failed.error().Wrap(context));
}
// Errno failure at the place it happened: return FailErrno(errno, "open", path);
[[nodiscard]] inline std::unexpected<Error> FailErrno(int errnum, std::string_view op,
                                                      std::string_view path = {}) {
  return std::unexpected<Error>(Error::FromErrno(errnum, op, path));
}

inline const Status kOk{};

// The top frame of work a thread runs for others (a task, a scheduled run): runs f, and an exception
// escaping it goes to on_error (when set) as its what(), "unknown exception" for one that is not a
// std::exception, instead of ending the thread.
template <typename F, typename OnError>
void RunCatching(F&& f, const OnError& on_error) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    if (on_error) on_error(e.what());
  } catch (...) {
    if (on_error) on_error("unknown exception");
  }
}

namespace internal {
inline Error AddContext(const Error& e) { return e; }
inline Error AddContext(const Error& e, std::string_view context) { return e.Wrap(context); }
}  // namespace internal

}  // namespace zavo

// Returns from the enclosing function when expr (a Status or Result) failed, wrapping its error with an
// optional context ("context: cause"):
//   ZAVO_RETURN_IF_ERROR(file.Flush());
//   ZAVO_RETURN_IF_ERROR(Load(path), "cannot process config");
// The enclosing function returns Status or any Result<T>.
#define ZAVO_RETURN_IF_ERROR(expr, ...)                                                   \
  do {                                                                                    \
    if (auto zavo_result_ = (expr); !zavo_result_.has_value()) [[unlikely]]               \
      return ::std::unexpected<::zavo::Error>(                                            \
          ::zavo::internal::AddContext(zavo_result_.error() __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)
