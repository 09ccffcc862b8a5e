#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "sidecar/kestrum/skillscan/python_parser.hpp"

#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kestrum::skillscan {

const std::vector<std::size_t>* PyNode::field(std::string_view name) const {
  for (const auto& [k, v] : children)
    if (k == name) return &v;
  return nullptr;
}

const PyScalar* PyNode::scalar(std::string_view name) const {
  for (const auto& [k, v] : scalars)
    if (k == name) return &v;
  return nullptr;
}

namespace {

// A tree larger than this is not analysed (the file still gets every other check).
constexpr std::size_t kMaxNodes = 4'000'000;

// The interpreter lives as long as the process and is never finalised (finalising an embedded
// CPython does not free everything either); its own allocations are not leaks of this program.
struct InterpreterAllocations {
#if defined(__SANITIZE_ADDRESS__)
  InterpreterAllocations() { __lsan_disable(); }
  ~InterpreterAllocations() { __lsan_enable(); }
#endif
};

struct Interpreter {
  bool ready = false;
  std::string failure;
  PyObject* ast_base = nullptr;  // _ast.AST, owned for the process lifetime
};

Interpreter& interpreter() {
  static Interpreter it;
  static std::once_flag once;
  std::call_once(once, [] {
    [[maybe_unused]] InterpreterAllocations quiet;
    if (Py_IsInitialized()) {
      it.failure = "an interpreter is already running in this process";
      return;
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    config.user_site_directory = 0;
    config.use_environment = 0;
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    config.write_bytecode = 0;
    config.pathconfig_warnings = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
      it.failure = status.err_msg ? status.err_msg : "initialisation failed";
      return;
    }
    // _ast is built into the interpreter: importing it runs no Python source.
    PyObject* mod = PyImport_ImportModule("_ast");
    if (mod) {
      it.ast_base = PyObject_GetAttrString(mod, "AST");
      Py_DECREF(mod);
    }
    if (!it.ast_base) {
      PyErr_Clear();
      it.failure = "the _ast module is missing";
    } else {
      it.ready = true;
    }
    // Other threads take the interpreter through PyGILState_Ensure.
    PyEval_SaveThread();
  });
  return it;
}

std::string exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string out = "invalid syntax";
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* c = PyUnicode_AsUTF8(s)) out = c;
      Py_DECREF(s);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

std::string type_name(PyObject* obj) {
  std::string name = Py_TYPE(obj)->tp_name;
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

PyScalar to_scalar(PyObject* v) {
  PyScalar s;
  if (v == Py_None) return s;
  if (PyBool_Check(v)) {
    s.kind = PyScalar::Kind::boolean;
    s.flag = v == Py_True;
  } else if (PyUnicode_Check(v)) {
    s.kind = PyScalar::Kind::text;
    Py_ssize_t n = 0;
    if (const char* c = PyUnicode_AsUTF8AndSize(v, &n)) s.text.assign(c, static_cast<std::size_t>(n));
    else PyErr_Clear();  // lone surrogates: kept as an empty text
  } else {
    s.kind = PyScalar::Kind::other;
  }
  return s;
}

// Copies the tree without recursion: a deeply nested source must not exhaust the native stack.
linvo::base::Result<PyTree> copy_tree(PyObject* root, PyObject* ast_base) {
  PyTree tree;
  std::vector<std::pair<PyObject*, std::size_t>> work;  // borrowed-by-tree objects, node index
  tree.nodes.emplace_back();
  work.emplace_back(root, 0);
  while (!work.empty()) {
    auto [obj, index] = work.back();
    work.pop_back();
    PyNode node;
    node.type = type_name(obj);
    if (PyObject* ln = PyObject_GetAttrString(obj, "lineno")) {
      if (PyLong_Check(ln)) node.line = static_cast<int>(PyLong_AsLong(ln));
      Py_DECREF(ln);
    } else {
      PyErr_Clear();
    }
    PyObject* fields = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "_fields");
    if (fields && PyTuple_Check(fields)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* key = PyTuple_GET_ITEM(fields, i);
        const char* kc = PyUnicode_AsUTF8(key);
        if (!kc) {
          PyErr_Clear();
          continue;
        }
        PyObject* val = PyObject_GetAttr(obj, key);
        if (!val) {
          PyErr_Clear();
          continue;
        }
        const bool is_node = PyObject_IsInstance(val, ast_base) == 1;
        if (is_node || PyList_Check(val)) {
          std::vector<std::size_t> kids;
          auto add = [&](PyObject* child) {
            if (PyObject_IsInstance(child, ast_base) != 1) return;
            kids.push_back(tree.nodes.size());
            tree.nodes.emplace_back();
            work.emplace_back(child, kids.back());
          };
          if (is_node) add(val);
          else
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(val); ++j) add(PyList_GET_ITEM(val, j));
          node.children.emplace_back(kc, std::move(kids));
        } else {
          node.scalars.emplace_back(kc, to_scalar(val));
        }
        // The value stays alive through its parent, which the root keeps alive.
        Py_DECREF(val);
      }
    }
    PyErr_Clear();
    Py_XDECREF(fields);
    tree.nodes[index] = std::move(node);
    if (tree.nodes.size() > kMaxNodes) return linvo::base::Error("PYTHON_SYNTAX:source too large to analyse");
  }
  return tree;
}

}  // namespace

linvo::base::Result<PyTree> parse_python(std::string_view source) {
  if (source.find('\0') != std::string_view::npos)
    return linvo::base::Error("PYTHON_SYNTAX:source code string cannot contain null bytes");
  Interpreter& it = interpreter();
  if (!it.ready) return linvo::base::Error("PYTHON_UNAVAILABLE", it.failure);
  const std::string text(source);
  [[maybe_unused]] InterpreterAllocations quiet;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyCompilerFlags flags = _PyCompilerFlags_INIT;
  // AST only: nothing is compiled to code, nothing is run; the text is read as UTF-8 whatever
  // coding line it declares.
  flags.cf_flags = PyCF_ONLY_AST | PyCF_IGNORE_COOKIE | PyCF_SOURCE_IS_UTF8;
  PyObject* root = Py_CompileStringExFlags(text.c_str(), "<skill>", Py_file_input, &flags, -1);
  linvo::base::Result<PyTree> out = linvo::base::Error("PYTHON_SYNTAX:invalid syntax");
  if (!root) {
    out = linvo::base::Error("PYTHON_SYNTAX", exception_text());
  } else {
    out = copy_tree(root, it.ast_base);
    Py_DECREF(root);
  }
  PyGILState_Release(gil);
  return out;
}

}  // namespace kestrum::skillscan
