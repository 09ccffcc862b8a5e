/*
 * Cuts a leading error kind and its ": " off a text, so "OSError: disk" gives "disk"; other text
 * returns whole.
 */
#include "sidecar/linvo_kestrum/errors.hpp"

namespace linvo_kestrum {

std::string_view error_message(std::string_view text) {
  for (auto kind : {kInvalidValue, kWrongState, kWrongType, kSystem}) {
    if (text.size() > kind.size() + 1 && text.substr(0, kind.size()) == kind && text.substr(kind.size(), 2) == ": ")
      return text.substr(kind.size() + 2);
  }
  return text;
}

}  // namespace linvo_kestrum
