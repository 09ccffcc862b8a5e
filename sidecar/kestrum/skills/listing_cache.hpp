#pragma once
// A process-wide keep of skill listings (every skill a storage finds, with its enabled state), so
// that a run start does not walk the skill folders and parse every SKILL.md again while nothing
// changed.
//
// A listing is kept under a key that names everything it depends on beyond the files (the
// storage's kind and roots, the extensions file's path, ...), together with the stamps of every
// path its reading looked at, taken before the reading: device, inode, type and mode, owner,
// size, modification and change times. It is served while each of those paths stats the same: a
// folder's times move when an entry is added, removed or renamed in it, a file's when it is
// written, replaced, re-moded or re-owned. A listing read while one of its times was younger than
// the trust margin (2 s, the coarsest file clock's tick) is not kept, since a second change within
// the same tick would leave the times as they were; a tree that holds a link, or a folder that
// cannot be listed, is never kept either (the walk resolves links, which stamps cannot stand for).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sidecar/kestrum/skills/skill.hpp"

namespace kestrum::skills {

struct PathStamp;

// What one listing was read from: gathered before the read, by the storage that reads.
class ListingInputs {
 public:
  ListingInputs();
  ~ListingInputs();
  ListingInputs(ListingInputs&&) noexcept;
  ListingInputs& operator=(ListingInputs&&) noexcept;

  // A path looked at (not following a link at its end), or a file read (following it as well).
  void add_path(const std::string& path, bool read_through_links = false);
  // Everything the walk of one category root looks at (see LocalSkillStorage::walk_category):
  // the root, every folder walked and every SKILL.md; `skip` names are not walked.
  void add_category_walk(const std::string& category_root, const std::vector<std::string>& skip = {});
  // An object whose identity is part of the key: held while the listing is kept.
  void pin(std::shared_ptr<const void> object);
  // False once something was met that the stamps cannot stand for.
  bool usable() const { return usable_; }

 private:
  friend std::vector<Skill> cached_skill_listing(const std::string&, const std::function<void(ListingInputs&)>&,
                                                 const std::function<std::vector<Skill>()>&);
  bool usable_ = true;
  long long taken_ns_ = 0;
  std::vector<PathStamp> stamps_;
  std::vector<std::shared_ptr<const void>> pins_;
};

// The kept listing of `key` while every stamp it was kept with holds; otherwise `stamp` gathers
// the inputs, `load` reads the listing, and it is kept when the inputs allow.
std::vector<Skill> cached_skill_listing(const std::string& key, const std::function<void(ListingInputs&)>& stamp,
                                        const std::function<std::vector<Skill>()>& load);
// Drops every kept listing; a reading already under way is not kept.
void clear_skill_listing_cache();

// Readings made by cached_skill_listing (its misses), and the age below which stamps are not
// trusted.
std::size_t TEST_skill_listing_reads();
void TEST_set_skill_stamp_trust(std::chrono::nanoseconds margin);

}  // namespace kestrum::skills
