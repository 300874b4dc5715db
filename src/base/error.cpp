/*
 * Implements the shared, immutable error value. Each non-empty Error points at one const Data that
 * holds its text and its cause, so copies share identity, and Is walks the cause chain by pointer.
 */
#include "base/error.h"

namespace torvik {

struct Error::Data {
  std::string text;
  Error cause;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Data>(Data{std::move(text), Error()}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Data>(Data{std::move(text), cause}));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return data_ ? data_->text : kEmpty;
}

Error Error::Cause() const { return data_ ? data_->cause : Error(); }

bool Error::Is(const Error& target) const {
  // Compares node addresses along the chain, so an error with equal text but a different identity
  // never matches.
  for (const Data* d = data_.get(); d != nullptr; d = d->cause.data_.get()) {
    if (d == target.data_.get()) return true;
  }
  return !target.data_ && !data_;
}

}  // namespace torvik
