#pragma once
// Reply helpers of the command bodies: a body's result becomes the call's answer. Include it in
// a module's commands.cpp; it brings the record layer.
#include <utility>

#include "base/record.hpp"
#include "desktop/src/shell/command.hpp"

namespace linvo::app::shell {

// A body without a value: success answers null.
inline base::Result<Json> null_reply(base::Result<void> r) {
  if (!r) return std::move(r).take_error();
  return Json();
}

// A value of a record-layer member type (a record with its member table, a list of records, a
// count, a text) answered in that type's compact form: a record's members in declaration order.
template <class T>
Json record_json(const T& v) {
  return base::written_json(base::write_as(v));
}
template <class T>
base::Result<Json> record_reply(base::Result<T> r) {
  if (!r) return std::move(r).take_error();
  return record_json(*r);
}

}  // namespace linvo::app::shell
