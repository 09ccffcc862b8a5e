// Every reader of segment definitions sees the same definition whatever the order of its
// attributes: a locked segment written with `locked="true"` before its id stays locked for the
// open, the save and the verification alike.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/verify.hpp"

using namespace linvo::engine;

namespace {

// One unit with segment 7 defined by `def`, source "src" and target `target`.
std::string unit_with(const std::string& def, const std::string& target) {
  return R"(<xliff><file><body><trans-unit id="u"><seg-source><mrk mtype="seg" mid="7">src</mrk></seg-source>)"
         R"(<target><mrk mtype="seg" mid="7">)" +
         target + R"(</mrk></target><sdl:seg-defs>)" + def + R"(</sdl:seg-defs></trans-unit></body></file></xliff>)";
}

struct Case {
  const char* name;
  std::string def;
  bool locked;
  std::optional<std::string> conf;
  bool defined = true;  // the tag names segment 7
};

const Case kCases[] = {
    {"id first", R"(<sdl:seg id="7" locked="true" conf="Translated"/>)", true, "Translated"},
    {"lock before id", R"(<sdl:seg locked="true" id="7" conf="Translated"/>)", true, "Translated"},
    {"id last", R"(<sdl:seg conf="Translated" locked="true" id="7"/>)", true, "Translated"},
    {"id last, paired tag", R"(<sdl:seg conf="Draft" locked="true" id="7"></sdl:seg>)", true, "Draft"},
    {"single quotes around the others", R"(<sdl:seg origin='tm' locked="true"  id="7">x</sdl:seg>)", true,
     std::nullopt},
    {"line breaks between attributes", "<sdl:seg\n locked=\"true\"\n\tid=\"7\"/>", true, std::nullopt},
    {"non-ASCII value before the id", R"(<sdl:seg origin-system="译" locked="true" id="7"/>)", true, std::nullopt},
    {"unlocked, id later", R"(<sdl:seg conf="Draft" id="7"/>)", false, "Draft"},
    // An id="..." inside another attribute's value names no segment.
    {"id only inside a value", R"(<sdl:seg origin='x id="7"' locked="true"/>)", false, std::nullopt, false},
    {"prefixed id is another attribute", R"(<sdl:seg locked="true" xml:id="7"/>)", false, std::nullopt, false},
};

}  // namespace

TEST(DefinitionAttributeOrder, EveryReaderSeesTheSameDefinition) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string doc = unit_with(c.def, "old");

    // Open: the segment's lock and level.
    auto segs = extract_segments_text(doc);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].locked, c.locked);
    EXPECT_EQ(segs[0].conf, c.conf);
    EXPECT_EQ(extract_locked_mids(doc), c.locked ? std::vector<std::string>{"7"} : std::vector<std::string>{});

    // Verification: a changed target of a locked segment is reported.
    auto v = verify_patched_text(unit_with(c.def, "new"), doc);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->lockedChanged, c.locked ? std::vector<std::string>{"7"} : std::vector<std::string>{});

    // Save: a locked definition keeps its level; unlocking removes the lock.
    const std::string conf_set = patch_set_seg_conf(doc, nlohmann::json{{"7", "ApprovedTranslation"}});
    auto after_conf = extract_segments_text(conf_set);
    ASSERT_EQ(after_conf.size(), 1u);
    EXPECT_EQ(after_conf[0].conf, c.locked || !c.defined ? c.conf : std::optional<std::string>("ApprovedTranslation"));
    EXPECT_EQ(after_conf[0].locked, c.locked);

    const std::string unlocked = patch_unlock_segs(doc, std::set<std::string>{"7"});
    auto after_unlock = extract_segments_text(unlocked);
    ASSERT_EQ(after_unlock.size(), 1u);
    EXPECT_FALSE(after_unlock[0].locked);
    EXPECT_EQ(after_unlock[0].conf, c.conf);
    if (!c.locked) {
      EXPECT_EQ(unlocked, doc);
    }
  }
}
