// Errors are values: an Error carries a message and, optionally, the cause it
// wraps; Result<T> carries a value or an Error. Nothing here throws.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

class [[nodiscard]] Error {
 public:
  // The empty error: "no failure". Cheap to create, copy and test.
  Error() = default;
  explicit Error(std::string message)
      : impl_(std::make_shared<const Impl>(Impl{message, nullptr, message, 0})) {}

  // A failed system call: the message and its errno value, which callers may
  // read back (code()) to treat some failures differently.
  static Error fromErrno(std::string message, int code) {
    Error e;
    e.impl_ = std::make_shared<const Impl>(Impl{message, nullptr, message, code});
    return e;
  }

  // "context: cause-text", with the cause kept for inspection.
  static Error wrap(const std::string& context, const Error& cause) {
    Error e;
    e.impl_ = std::make_shared<const Impl>(
        Impl{context, cause.impl_, context + ": " + cause.text(), 0});
    return e;
  }

  // True when this holds a failure, as in `if (Error err = f()) return err;`.
  explicit operator bool() const { return impl_ != nullptr; }

  // The full text, contexts and causes included; empty for no failure.
  const std::string& text() const {
    static const std::string none;
    return impl_ ? impl_->text : none;
  }

  // This error's own message, without its cause.
  const std::string& message() const {
    static const std::string none;
    return impl_ ? impl_->message : none;
  }

  // The errno value of this error or of the nearest cause that has one; 0
  // when none has.
  int code() const {
    for (const Impl* impl = impl_.get(); impl; impl = impl->cause.get())
      if (impl->code != 0) return impl->code;
    return 0;
  }

  // The wrapped cause, or the empty error.
  Error cause() const {
    Error e;
    if (impl_) e.impl_ = impl_->cause;
    return e;
  }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::string text;
    int code = 0;
  };
  std::shared_ptr<const Impl> impl_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; the empty error when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};
