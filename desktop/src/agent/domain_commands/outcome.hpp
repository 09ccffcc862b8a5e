/*
 * Carries either a result or an error out of a step; ok() tells which of the two it holds, and
 * LINVO_DOMAIN_TRY unwraps the one or returns the other from the enclosing function.
 */
#pragma once
// A value or a DomainCommandError: what every step of a domain command gives back.
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "desktop/src/agent/domain_commands/errors.hpp"

namespace linvo::app::agent::domain_commands {

template <class T>
class DomainOutcome {
 public:
  DomainOutcome(T value) : value_(std::move(value)) {}                // NOLINT: implicit by design
  DomainOutcome(DomainCommandError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  // Dereferences the optional unchecked, so ok() must be true before any of the value() forms is
  // called.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const DomainCommandError& error() const { return error_; }
  DomainCommandError take_error() && { return std::move(error_); }

 private:
  std::optional<T> value_;
  DomainCommandError error_;
};

struct Unit {};

}  // namespace linvo::app::agent::domain_commands

// Expands to several statements, so it can't be the body of an unbraced if. The line number in the
// temporary's name keeps two uses in one scope apart.
#define LINVO_DOMAIN_TRY(decl, expr)                             \
  auto LINVO_RESULT_CONCAT_(linvo_dom_, __LINE__) = (expr);        \
  if (!LINVO_RESULT_CONCAT_(linvo_dom_, __LINE__).ok())            \
    return std::move(LINVO_RESULT_CONCAT_(linvo_dom_, __LINE__)).take_error(); \
  decl = std::move(LINVO_RESULT_CONCAT_(linvo_dom_, __LINE__)).value()
