#pragma once
// Python 3 source to a syntax tree, through the embedded CPython's own parser.
//
// The interpreter is started once per process in isolated mode (no site import, no user site, the
// environment ignored, no signal handlers) and is only ever asked to compile source to an AST: no
// module of a package is imported and no code of it is run. The tree is copied into plain values
// so that the analysers never touch the interpreter.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kestrum::skillscan {

struct PyScalar {
  enum class Kind { none, boolean, text, other };
  Kind kind = Kind::none;
  std::string text;  // for text
  bool flag = false; // for boolean
};

struct PyNode {
  std::string type;  // "Module", "Call", "Name", ...
  int line = 0;      // 0 when the node has none
  // Node-valued fields in the node's field order; a list field lists its nodes.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> children;
  std::vector<std::pair<std::string, PyScalar>> scalars;

  const std::vector<std::size_t>* field(std::string_view name) const;
  const PyScalar* scalar(std::string_view name) const;
};

struct PyTree {
  std::vector<PyNode> nodes;  // nodes[0] is the module
};

// Errors: "PYTHON_SYNTAX:<message>" (the source is not Python 3.11 source),
// "PYTHON_UNAVAILABLE:<reason>" (the interpreter could not be started).
linvo::base::Result<PyTree> parse_python(std::string_view source);

}  // namespace kestrum::skillscan
