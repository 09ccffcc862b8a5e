/*
 * Answers a request for a skill listing from memory when the paths behind it have not moved, and
 * runs the caller's reader when they have. On a miss, cached_skill_listing first has its stamp
 * callback fill a ListingInputs and only then calls load, so a change made during the reading
 * shows up as a mismatch on the next request. Kept listings, the read count and the clear
 * generation share one process-wide state behind a mutex, which is not held while files are
 * statted or read.
 */
#include "sidecar/kestrum/skills/listing_cache.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>

namespace kestrum::skills {

// What a path looked like: any change of the entry (its bytes, its mode, its owner, its place)
// moves one of these fields.
struct PathStamp {
  std::string path;
  bool through_links = false;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;

  // path and through_links are left out because stamps_hold stats the kept path in the kept way.
  // Two failed stats compare equal, so a path that was absent holds until it appears.
  bool same_entry(const PathStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && mode == o.mode && uid == o.uid && gid == o.gid &&
           size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

namespace {

constexpr std::size_t kKeptListingsMax = 64;

long long ns_of(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

PathStamp stamp_path(const std::string& path, bool through_links) {
  PathStamp p;
  p.path = path;
  p.through_links = through_links;
  struct stat st {};
  // Any stat failure, not just a missing path, leaves exists false and the other fields zero.
  if ((through_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return p;
  p.exists = true;
  p.dev = st.st_dev;
  p.ino = st.st_ino;
  p.mode = st.st_mode;
  p.uid = st.st_uid;
  p.gid = st.st_gid;
  p.size = st.st_size;
  p.mtime_ns = ns_of(st.st_mtim);
  p.ctime_ns = ns_of(st.st_ctim);
  return p;
}

bool sorted_entries(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

// Shared as const, so a thread can compare stamps and copy the skills after dropping the lock,
// even if the entry is evicted meanwhile.
struct KeptListing {
  std::string key;
  std::vector<PathStamp> stamps;
  std::vector<std::shared_ptr<const void>> pins;
  std::vector<Skill> skills;
};

struct ListingKeepState {
  std::mutex mu;
  std::list<std::shared_ptr<const KeptListing>> kept;  // most recent last
  // Bumped by each clear; a reading that began under an older number is returned but not kept.
  std::uint64_t generation = 0;
  std::size_t reads = 0;
  std::atomic<long long> trust_ns{2'000'000'000LL};
};

ListingKeepState& listing_keep() {
  static ListingKeepState* s = new ListingKeepState();  // outlives exit: loaders may still run
  return *s;
}

// Stops at the first path that differs. A listing kept with no stamps holds until it is cleared,
// replaced or evicted.
bool stamps_hold(const std::vector<PathStamp>& kept) {
  for (const auto& k : kept)
    if (!stamp_path(k.path, k.through_links).same_entry(k)) return false;
  return true;
}

}  // namespace

// The clock is read before the first stamp, so ages are judged from the earliest moment of the
// gathering.
ListingInputs::ListingInputs() : taken_ns_(now_ns()) {}
ListingInputs::~ListingInputs() = default;
ListingInputs::ListingInputs(ListingInputs&&) noexcept = default;
ListingInputs& ListingInputs::operator=(ListingInputs&&) noexcept = default;

void ListingInputs::add_path(const std::string& path, bool read_through_links) {
  // The link's own stamp catches a repointed link, the followed one a change in its target.
  stamps_.push_back(stamp_path(path, false));
  if (read_through_links) stamps_.push_back(stamp_path(path, true));
}

void ListingInputs::add_category_walk(const std::string& category_root, const std::vector<std::string>& skip) {
  if (!usable_) return;
  const PathStamp root = stamp_path(category_root, false);
  stamps_.push_back(root);
  // A missing root or a plain file leaves its one stamp and stays usable, so an absent category
  // can be kept too.
  if (!root.exists || !(S_ISDIR(root.mode) || S_ISLNK(root.mode))) return;  // no category there
  if (S_ISLNK(root.mode)) {
    usable_ = false;
    return;
  }
  // `dir`'s own stamp is in already.
  const auto visit = [&](const auto& self, const std::string& dir) -> void {
    PathStamp md = stamp_path(dir + "/" + SKILL_MD_FILE, false);
    if (md.exists && S_ISLNK(md.mode)) {
      usable_ = false;
      return;
    }
    const bool skill = md.exists && S_ISREG(md.mode);
    // Pushed even when SKILL.md is missing, so its later creation breaks the match. The move
    // empties md, which is why `skill` is worked out first.
    stamps_.push_back(std::move(md));
    if (skill) return;  // no nested skills
    std::vector<std::string> names;
    if (!sorted_entries(dir, names)) {
      usable_ = false;
      return;
    }
    for (const auto& n : names) {
      if (n.empty() || n[0] == '.' || std::find(skip.begin(), skip.end(), n) != skip.end()) continue;
      PathStamp child = stamp_path(dir + "/" + n, false);
      if (!child.exists) continue;  // gone since the listing: the folder's own times have moved
      if (S_ISLNK(child.mode)) {
        usable_ = false;
        return;
      }
      if (!S_ISDIR(child.mode)) continue;
      // Copied before child is moved into stamps_, since the recursion still needs the path.
      const std::string path = child.path;
      stamps_.push_back(std::move(child));
      self(self, path);
      if (!usable_) return;
    }
  };
  visit(visit, category_root);
}

void ListingInputs::pin(std::shared_ptr<const void> object) { pins_.push_back(std::move(object)); }

std::vector<Skill> cached_skill_listing(const std::string& key, const std::function<void(ListingInputs&)>& stamp,
                                        const std::function<std::vector<Skill>()>& load) {
  auto& k = listing_keep();
  std::shared_ptr<const KeptListing> found;
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(k.mu);
    generation = k.generation;
    for (auto it = k.kept.begin(); it != k.kept.end(); ++it)
      if ((*it)->key == key) {
        // Moves the entry to the recent end, away from the front where eviction takes place.
        k.kept.splice(k.kept.end(), k.kept, it);
        found = k.kept.back();
        break;
      }
  }
  // Compared outside the lock: it stats files.
  if (found && stamps_hold(found->stamps)) return found->skills;
  ListingInputs in;
  stamp(in);
  std::vector<Skill> listing = load();
  // With a 2 s margin and inputs taken at 100 s, a file changed at 97 s counts as settled, one
  // changed at 98 s or later does not.
  const long long trusted_before = in.taken_ns_ - k.trust_ns.load();
  const bool settled = std::all_of(in.stamps_.begin(), in.stamps_.end(), [&](const PathStamp& s) {
    return !s.exists || (s.mtime_ns < trusted_before && s.ctime_ns < trusted_before);
  });
  std::lock_guard<std::mutex> lock(k.mu);
  ++k.reads;
  // Removes by pointer, so a fresher entry that another thread stored under this key stays.
  if (found) k.kept.remove(found);
  if (in.usable_ && settled && k.generation == generation) {
    // Two threads can miss on one key together; the later one replaces the earlier, leaving one
    // entry per key.
    k.kept.remove_if([&](const auto& e) { return e->key == key; });
    k.kept.push_back(std::make_shared<const KeptListing>(
        KeptListing{key, std::move(in.stamps_), std::move(in.pins_), listing}));
    while (k.kept.size() > kKeptListingsMax) k.kept.pop_front();
  }
  return listing;
}

void clear_skill_listing_cache() {
  auto& k = listing_keep();
  std::lock_guard<std::mutex> lock(k.mu);
  k.kept.clear();
  ++k.generation;
}

std::size_t TEST_skill_listing_reads() {
  auto& k = listing_keep();
  std::lock_guard<std::mutex> lock(k.mu);
  return k.reads;
}

void TEST_set_skill_stamp_trust(std::chrono::nanoseconds margin) { listing_keep().trust_ns = margin.count(); }

}  // namespace kestrum::skills
