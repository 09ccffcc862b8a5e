/*
 * Generates a record's free reader and writer functions by macro, each a one-line call into the
 * record layer. The expansions name base:: without its outer namespace, so use them inside linvo
 * or a namespace nested in it.
 */
#pragma once
// The standard reader and writer functions of a record, defined in its .cpp from its member
// table (include base/record.hpp first).
#include "base/record.hpp"

// The prefix is pasted onto fixed endings: prefix preset would define preset_from_value,
// preset_from_array and preset_from_json.
#define LINVO_RECORD_READERS(Type, prefix)                                                  \
  base::Result<Type> prefix##_from_value(const nlohmann::json& v) {                         \
    return base::spec_of<Type>().from_value(v);                                             \
  }                                                                                         \
  base::Result<Type> prefix##_from_array(const nlohmann::json& v) {                         \
    return base::spec_of<Type>().from_array(v);                                             \
  }                                                                                         \
  base::Result<Type> prefix##_from_json(std::string_view text) {                            \
    return base::spec_of<Type>().from_json(text);                                           \
  }

// Kept apart from the single-record readers, so a record that is never read as a list need not
// define this one.
#define LINVO_RECORD_LIST_READER(Type, prefix)                                              \
  base::Result<std::vector<Type>> prefix##_list_from_value(const nlohmann::json& v) {       \
    return base::read_as<std::vector<Type>>(v);                                             \
  }

// The serializer argument is a whole function name, which also gains a _pretty twin; prefix serves
// only the _to_value function.
#define LINVO_RECORD_WRITERS(Type, serializer, prefix)                                      \
  std::string serializer(const Type& v) { return base::to_compact(v); }                     \
  std::string serializer##_pretty(const Type& v) { return base::to_pretty(v); }             \
  nlohmann::json prefix##_to_value(const Type& v) { return base::to_value(v); }
