#pragma once
// The registry behind the `use` texts of the configuration ("module.path:attribute"). C++ has no
// import machinery, so modules register what they offer here (usually from a function their
// program calls at start-up), and a `use` text is looked up in that registry when first needed.
//
// A registered module may name other modules it needs; loading it then fails as an import would
// when one of them is absent, so the missing-dependency hint names the right piece. A module may
// also carry a loader whose failure is reported as a failed import.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrum::reflection {

// The type name a class value is an instance of (what `resolve_class` requires).
inline constexpr std::string_view kClassTypeName = "type";

// A class that a `use` text can name: its name, every class it derives from (transitively), and
// the factory its users call (an std::function of the signature the base class's users agree on).
// The factory and an attribute's value stay `std::any`: the registry is open, so that any module
// registers values of types this folder cannot know (tools, guardrail providers, builders), and
// each user casts to the type it agreed on with the module its `use` text names.
struct ClassInfo {
  std::string name;
  std::vector<std::string> bases;
  std::any factory;

  bool derives_from(std::string_view base) const;  // true for the class itself too
};

// One attribute of a module: its value and the type names it is an instance of.
struct Attribute {
  std::string type_name;                 // the value's own type
  std::vector<std::string> instance_of;  // further types it is an instance of (its bases)
  std::any value;
  std::shared_ptr<const ClassInfo> cls;  // set for a class (type_name kClassTypeName)

  bool is_instance_of(std::string_view type) const;
};

// Makes the attribute of a class.
Attribute class_attribute(ClassInfo info);
// Makes the attribute of a plain value (an object, a function, a constant).
template <class T>
Attribute value_attribute(std::string type_name, T value, std::vector<std::string> instance_of = {}) {
  Attribute a;
  a.type_name = std::move(type_name);
  a.instance_of = std::move(instance_of);
  a.value = std::move(value);
  return a;
}

struct ModuleEntry {
  std::vector<std::string> requires_modules;                  // must be registered to load
  std::function<linvo::base::Result<void>()> loader;          // optional; its error is the failure text
  std::map<std::string, Attribute, std::less<>> attributes;
};

// Registers (or replaces) a module. Safe from any thread.
void register_module(const std::string& module_path, ModuleEntry entry);
// Adds (or replaces) one attribute, registering the module when it is new.
void register_attribute(const std::string& module_path, const std::string& name, Attribute attribute);
void register_class(const std::string& module_path, ClassInfo info);  // attribute named info.name
// Drops a module (tests that register modules of their own).
void unregister_module(const std::string& module_path);

// Expected type names of `resolve_variable`; empty: any type.
using TypeNames = std::vector<std::string>;

// The attribute that `path` names. Errors are the texts of a failed load or a wrong type:
// "<path> doesn't look like a variable path. ...", "Could not import module <m>. <hint>",
// "Error importing module <m>: <text>", "Module <m> does not define a <a> attribute/class",
// "<path> is not an instance of <t1 or t2>, got <actual>".
linvo::base::Result<Attribute> resolve_variable(std::string_view path, const TypeNames& expected = {});

// The class that `path` names, checked against `base` when given:
// "<path> is not a subclass of <base>".
linvo::base::Result<std::shared_ptr<const ClassInfo>> resolve_class(std::string_view path,
                                                                    std::optional<std::string_view> base = std::nullopt);

// The factory of a resolved class as the agreed signature `F` (an std::function type); an error
// when the class registered another signature.
template <class F>
linvo::base::Result<F> class_factory(const ClassInfo& info) {
  if (const F* f = std::any_cast<F>(&info.factory)) return *f;
  return linvo::base::Error("Class " + info.name + " has no factory of the expected signature");
}

// The module roots of the chat-model integrations and the package each is installed as.
const std::map<std::string, std::string, std::less<>>& module_to_package_hints();

}  // namespace kestrum::reflection
