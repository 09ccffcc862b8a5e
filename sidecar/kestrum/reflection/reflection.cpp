/*
 * Keeps one process-wide map from module paths to their attributes and turns a "module:attribute"
 * text into a value or an error text. The register functions write under an exclusive lock.
 * resolve_variable reads under a shared lock, copies what it needs, runs the module's loader
 * unlocked and then looks the attribute up again; resolve_class adds the class and base checks on
 * top. Modules must be registered before they are resolved, because a path not in the map is
 * reported as a missing dependency.
 */
#include "sidecar/kestrum/reflection/reflection.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kestrum::reflection {

namespace {

using linvo::base::Error;
using linvo::base::Result;

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, ModuleEntry, std::less<>> modules;
};

Registry& registry() {
  // Built on the first call, so registering from another file's static initialiser works whatever
  // the initialisation order.
  static Registry r;
  return r;
}

std::string_view module_root(std::string_view module_path) {
  // Without a dot, find gives npos and the whole path is its own root.
  return module_path.substr(0, module_path.find('.'));
}

std::string install_hint(std::string_view module_path, std::string_view missing) {
  const auto& hints = module_to_package_hints();
  std::string package;
  // A known root wins over the missing name: langchain_openai.x needing an absent foo_bar advises
  // langchain-openai, while an unlisted root would get foo-bar.
  if (auto it = hints.find(module_root(module_path)); it != hints.end()) {
    package = it->second;
  } else {
    package = std::string(missing);
    std::replace(package.begin(), package.end(), '_', '-');
  }
  return "Missing dependency '" + std::string(missing) + "'. Add the '" + package +
         "' component to the kestrum-sidecar build (link it into the program and rebuild), then restart Kestrum.";
}

Error import_missing(std::string_view module_path, std::string_view missing) {
  return Error("Could not import module " + std::string(module_path) + ". " + install_hint(module_path, missing));
}

// The module that an import of `module_path` would report missing: the root when nothing below
// it exists, else the module itself.
std::string missing_module_of(const std::map<std::string, ModuleEntry, std::less<>>& modules,
                              std::string_view module_path) {
  const std::string root(module_root(module_path));
  // With a.b registered, a.c is reported as a.c; with nothing under a, it is reported as a. The
  // added dot keeps ab.c from counting as part of a.
  for (const auto& [name, entry] : modules)
    if (name == root || name.rfind(root + ".", 0) == 0) return std::string(module_path);
  return root;
}

std::string join_or(const TypeNames& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " or ") + n;
  return out;
}

}  // namespace

bool ClassInfo::derives_from(std::string_view base) const {
  // A flat search with no walk up the hierarchy, so an indirect base counts only if bases lists
  // it.
  return name == base || std::find(bases.begin(), bases.end(), base) != bases.end();
}

bool Attribute::is_instance_of(std::string_view type) const {
  return type_name == type || std::find(instance_of.begin(), instance_of.end(), type) != instance_of.end();
}

Attribute class_attribute(ClassInfo info) {
  Attribute a;
  a.type_name = std::string(kClassTypeName);
  // Copies of the attribute share this one immutable ClassInfo, which stays alive for its holders
  // after the module is replaced or dropped.
  a.cls = std::make_shared<const ClassInfo>(std::move(info));
  return a;
}

void register_module(const std::string& module_path, ModuleEntry entry) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  // Replaces the whole entry, so attributes added to this path earlier are lost; register the
  // module first.
  r.modules[module_path] = std::move(entry);
}

void register_attribute(const std::string& module_path, const std::string& name, Attribute attribute) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  // A path not seen before gets an entry with no requirements and no loader.
  r.modules[module_path].attributes[name] = std::move(attribute);
}

void register_class(const std::string& module_path, ClassInfo info) {
  // Copied first, since info is moved from in the next statement.
  const std::string name = info.name;
  register_attribute(module_path, name, class_attribute(std::move(info)));
}

void unregister_module(const std::string& module_path) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  r.modules.erase(module_path);
}

Result<Attribute> resolve_variable(std::string_view path, const TypeNames& expected) {
  // Splits at the last colon: a:b:c gives module a:b and attribute c.
  const auto colon = path.rfind(':');
  if (colon == std::string_view::npos)
    return Error(std::string(path) +
                 " doesn't look like a variable path. Example: "
                 "parent_package_name.sub_package_name.module_name:variable_name");
  const std::string module_path(path.substr(0, colon));
  const std::string attr_name(path.substr(colon + 1));

  std::function<Result<void>()> loader;
  // An empty type_name marks "not found" until the check after loading, so attributes need a
  // non-empty one.
  Attribute attribute;
  {
    auto& r = registry();
    std::shared_lock lock(r.mu);
    auto it = r.modules.find(module_path);
    if (it == r.modules.end()) return import_missing(module_path, missing_module_of(r.modules, module_path));
    // Only direct requirements are checked, and only for being registered; their own loaders are
    // not run.
    for (const auto& needed : it->second.requires_modules)
      if (!r.modules.count(needed)) return import_missing(module_path, needed);
    loader = it->second.loader;
    auto a = it->second.attributes.find(attr_name);
    if (a != it->second.attributes.end()) attribute = a->second;
    else attribute.type_name.clear();
  }
  // The loader runs outside the lock: it may register attributes of its own.
  if (loader) {
    // Nothing records that a loader has run: it is called on each resolve of its module, possibly
    // from several threads at once, and must tolerate that.
    if (auto loaded = loader(); !loaded) {
      const std::string root(module_root(module_path));
      // A loader error that mentions the module's own root is taken as that root being missing,
      // and its text is replaced by the install hint.
      if (loaded.error().find(root) != std::string::npos) return import_missing(module_path, root);
      return Error("Error importing module " + module_path + ": " + loaded.error());
    }
    auto& r = registry();
    std::shared_lock lock(r.mu);
    // Picks up what the loader registered or replaced; if the attribute is not there now, the copy
    // taken before loading stands.
    if (auto it = r.modules.find(module_path); it != r.modules.end())
      if (auto a = it->second.attributes.find(attr_name); a != it->second.attributes.end()) attribute = a->second;
  }
  if (attribute.type_name.empty())
    return Error("Module " + module_path + " does not define a " + attr_name + " attribute/class");
  if (!expected.empty() &&
      std::none_of(expected.begin(), expected.end(), [&](const std::string& t) { return attribute.is_instance_of(t); }))
    return Error(std::string(path) + " is not an instance of " + join_or(expected) + ", got " + attribute.type_name);
  return attribute;
}

Result<std::shared_ptr<const ClassInfo>> resolve_class(std::string_view path, std::optional<std::string_view> base) {
  LINVO_ASSIGN_OR_RETURN(Attribute attribute, resolve_variable(path, TypeNames{std::string(kClassTypeName)}));
  // A plain value registered under the type name "type" passes the check above but carries no
  // ClassInfo.
  if (!attribute.cls) return Error(std::string(path) + " is not an instance of type, got " + attribute.type_name);
  if (base && !attribute.cls->derives_from(*base))
    return Error(std::string(path) + " is not a subclass of " + std::string(*base));
  return attribute.cls;
}

const std::map<std::string, std::string, std::less<>>& module_to_package_hints() {
  static const std::map<std::string, std::string, std::less<>> hints = {
      {"langchain_google_genai", "langchain-google-genai"},
      {"langchain_anthropic", "langchain-anthropic"},
      {"langchain_openai", "langchain-openai"},
      {"langchain_deepseek", "langchain-deepseek"},
  };
  return hints;
}

}  // namespace kestrum::reflection
