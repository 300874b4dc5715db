#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace torvik {

// An error value in the style used across the client: empty means success, otherwise it
// carries a text and, when it wraps another error, that cause. A wrapping error's text is
// "prefix: cause" so that texts reach the interface unchanged. Errors compare by identity
// (`Is`), which lets callers recognise sentinel errors such as `Canceled()` through any
// number of wrappings. Copies are cheap and share the same identity.
class Error {
 public:
  Error() = default;

  static Error New(std::string text);
  // An error whose text is "prefix: <cause text>" and whose cause is `cause`.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error with a fully formed text that keeps `cause` for `Is` (what Errorf's %w does).
  static Error WithCause(std::string text, const Error& cause);

  explicit operator bool() const { return data_ != nullptr; }
  // The full text; "" when there is no error.
  const std::string& Text() const;
  // The wrapped error; empty when there is none.
  Error Cause() const;
  // True when this error or any error it wraps is `target` (the same identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace torvik
