/*
 * Tests resolving of variables and classes against four small modules: one with plain attributes,
 * one with an absent requirement, one whose loader fails and one whose loader registers its
 * attribute late. The fixture registers them before each test and drops them afterwards, because
 * the registry outlives a single test. Error texts are compared literally, so rewording a message
 * in the resolver means changing it here too.
 */
#include "sidecar/kestrum/reflection/reflection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrum::reflection {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ReflectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModuleEntry shapes;
    shapes.attributes["Circle"] =
        class_attribute(ClassInfo{"Circle", {"Shape", "Drawable"}, std::function<int(int)>([](int r) { return 3 * r * r; })});
    // The value is an int labelled Circle: type names are plain labels, not checked against the
    // C++ type held.
    shapes.attributes["unit"] = value_attribute("Circle", 1, {"Shape"});
    shapes.attributes["limit"] = value_attribute("int", 42);
    register_module("refltest_pkg.shapes", std::move(shapes));

    ModuleEntry needs;
    // This name is registered nowhere, so resolving anything in the module fails before attributes
    // are looked at.
    needs.requires_modules = {"refltest_absent_dep"};
    register_module("refltest_pkg.needs", std::move(needs));

    ModuleEntry broken;
    // The text must not contain refltest_pkg, or the failure would be reported as a missing
    // dependency instead of an import error.
    broken.loader = [] { return linvo::base::Result<void>(linvo::base::Error("bad configuration value")); };
    register_module("refltest_pkg.broken", std::move(broken));

    ModuleEntry lazy;
    lazy.loader = [] {
      // Takes the registry's exclusive lock from inside the loader, which would deadlock if
      // resolve_variable still held its shared lock.
      register_attribute("refltest_pkg.lazy", "late", value_attribute("int", 7));
      return linvo::base::Result<void>();
    };
    register_module("refltest_pkg.lazy", std::move(lazy));
  }
  void TearDown() override {
    for (auto m : {"refltest_pkg.shapes", "refltest_pkg.needs", "refltest_pkg.broken", "refltest_pkg.lazy"})
      unregister_module(m);
  }
};

TEST_F(ReflectionTest, ResolvesAttributesAndChecksTheirTypes) {
  auto limit = resolve_variable("refltest_pkg.shapes:limit", {"int"});
  ASSERT_TRUE(limit.ok()) << limit.error();
  EXPECT_EQ(std::any_cast<int>(limit->value), 42);

  EXPECT_TRUE(resolve_variable("refltest_pkg.shapes:unit", {"Shape"}).ok());
  EXPECT_TRUE(resolve_variable("refltest_pkg.shapes:unit").ok());
  // Two expected names show how they are joined with "or" in the message.
  auto wrong = resolve_variable("refltest_pkg.shapes:limit", {"str", "bytes"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "refltest_pkg.shapes:limit is not an instance of str or bytes, got int");

  // The attribute is absent at the first lookup and found only by the one after the loader.
  auto late = resolve_variable("refltest_pkg.lazy:late");
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(std::any_cast<int>(late->value), 7);
}

TEST_F(ReflectionTest, FailureTexts) {
  // Prefixes suffice because the import failures go on with the install hint. The no_such_root and
  // refltest_pkg.other rows differ in what is missing: the root when nothing is registered under
  // it, the full path when siblings are.
  struct Case {
    const char* path;
    std::string expected_prefix;
  } cases[] = {
      {"refltest_pkg.shapes.Circle",
       "refltest_pkg.shapes.Circle doesn't look like a variable path. Example: "
       "parent_package_name.sub_package_name.module_name:variable_name"},
      {"refltest_pkg.shapes:Square", "Module refltest_pkg.shapes does not define a Square attribute/class"},
      {"refltest_pkg.broken:x", "Error importing module refltest_pkg.broken: bad configuration value"},
      {"no_such_root.sub:x", "Could not import module no_such_root.sub. Missing dependency 'no_such_root'."},
      {"refltest_pkg.other:x", "Could not import module refltest_pkg.other. Missing dependency 'refltest_pkg.other'."},
      {"refltest_pkg.needs:x", "Could not import module refltest_pkg.needs. Missing dependency 'refltest_absent_dep'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_variable(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(c.expected_prefix));
  }
}

TEST_F(ReflectionTest, MissingDependencyHintNamesThePackage) {
  // This root is not in the hint table, so the package name comes from turning underscores into
  // hyphens.
  auto plain = resolve_variable("my_tool_pack.tools:search");
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error(), HasSubstr("'my-tool-pack'"));
  EXPECT_THAT(plain.error(), HasSubstr("then restart Kestrum."));

  // Fails in resolve_variable, whose error resolve_class passes on unchanged.
  auto known = resolve_class("langchain_google_genai.chat_models:ChatGoogleGenerativeAI");
  ASSERT_FALSE(known.ok());
  EXPECT_THAT(known.error(), HasSubstr("Missing dependency 'langchain_google_genai'."));
  EXPECT_THAT(known.error(), HasSubstr("'langchain-google-genai'"));
}

TEST_F(ReflectionTest, ResolvesClassesAgainstTheirBase) {
  auto circle = resolve_class("refltest_pkg.shapes:Circle", "Shape");
  ASSERT_TRUE(circle.ok()) << circle.error();
  // The first star unwraps the Result, the second the shared pointer.
  auto area = class_factory<std::function<int(int)>>(**circle);
  ASSERT_TRUE(area.ok());
  // The factory computes 3 * 2 * 2 = 12.
  EXPECT_EQ((*area)(2), 12);
  // The signature must match exactly: the stored factory takes an int, so asking for one without
  // arguments gives an error.
  EXPECT_FALSE(class_factory<std::function<int()>>(**circle).ok());

  auto not_sub = resolve_class("refltest_pkg.shapes:Circle", "Model");
  ASSERT_FALSE(not_sub.ok());
  EXPECT_EQ(not_sub.error(), "refltest_pkg.shapes:Circle is not a subclass of Model");

  // The value's type is int, so the class check inside resolve_variable rejects it before any base
  // is considered.
  auto not_class = resolve_class("refltest_pkg.shapes:limit");
  ASSERT_FALSE(not_class.ok());
  EXPECT_EQ(not_class.error(), "refltest_pkg.shapes:limit is not an instance of type, got int");
}

}  // namespace
}  // namespace kestrum::reflection
