#pragma once
// Early return of a failed Result inside the translation-memory code.
#define TM_TRY(expr)                                  \
  do {                                                \
    auto tm_r_ = (expr);                              \
    if (!tm_r_) return std::move(tm_r_).take_error(); \
  } while (0)

// Declares `var` from a Result-returning expression, returning its error on failure.
#define TM_TRY_ASSIGN(var, expr)                    \
  auto var##_res_ = (expr);                         \
  if (!var##_res_) return std::move(var##_res_).take_error(); \
  auto var = std::move(var##_res_).value()
