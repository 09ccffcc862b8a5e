#pragma once
// The model policy surface: everything in the state directory that becomes the model's
// instructions or tool surface (the built-in skills, the per-user custom skill roots, the linvo
// persona, the two configuration documents). Nothing in the sidecar writes it at run time, yet
// the agent's host shell runs as the same user; so before every run start the whole surface is
// rebuilt from its shipped sources byte for byte and locked read-only, and whatever could not be
// repaired is reported in the drift list for the gate to refuse the run.
//
// Restorations are serialised: one at a time in the process (their temporary names are shared).
// A run start whose surface is already in place only checks it, and such checks run side by side.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo_kestrum {

// A failed file-system call of the restorations and of the document writes: its text reads
// "cannot write <path>: <reason>" ("replace", "create"), and it carries the path it was about
// (under kFailedDestination for the target of a failed rename) and the system's reason as fields.
inline constexpr std::string_view kFileSystemError = "FILE_SYSTEM_ERROR";
inline constexpr std::string_view kFailedPath = "filename";
inline constexpr std::string_view kFailedDestination = "filename2";
inline constexpr std::string_view kFailureReason = "description";

// The file-system calls restoration makes, so tests can refuse some of them (EPERM, EACCES).
// Every call works on the position itself, never following a link at its last component. Ints
// are 0 or an errno value.
class SurfaceFs {
 public:
  enum class Kind { missing, directory, regular, symlink, other };
  struct Stat {
    Kind kind = Kind::missing;
    unsigned mode = 0;  // permission bits
    int error = 0;      // errno when the position could not be examined (kind missing)
  };
  virtual ~SurfaceFs() = default;
  virtual Stat lstat(const std::string& path) = 0;
  virtual int mkdirs(const std::string& path) = 0;  // with parents, existing ones fine
  virtual int unlink(const std::string& path) = 0;
  virtual int rmdir(const std::string& path) = 0;
  virtual int chmod(const std::string& path, unsigned mode) = 0;
  // 0 when a mode change of the directory or regular file at `path` would be allowed, judged
  // without making one (a change to the same mode still moves the file's change time, which
  // readers of the tree take as an edit); else the errno the change would meet.
  virtual int mode_change_refusal(const std::string& path) = 0;
  // Entry names of a directory; errors leave the list empty.
  virtual std::vector<std::string> list(const std::string& dir) = 0;
  virtual linvo::base::Result<std::string> read(const std::string& path) = 0;
  // Creates (truncating) `path` with `mode` and writes `bytes`.
  virtual int write_new(const std::string& path, const std::string& bytes, unsigned mode) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
};

// The real file system.
SurfaceFs& real_surface_fs();

// The directory holding skills/linvo-cat/, skills/linvo-pet/ and persona/SOUL.md.
std::string data_root();
void set_data_root(std::string dir);

std::vector<std::string> user_skill_roots(const std::string& state_dir);
std::string linvo_persona_dir(const std::string& state_dir);

// Each restores its tree and returns its drift list (skills and user roots sorted, the
// persona's in the order found). Errors: reading a source, writing a temporary file, a rename,
// or a second failed removal.
linvo::base::Result<std::vector<std::string>> reconcile_bundled_skills(const std::string& state_dir);
linvo::base::Result<std::vector<std::string>> reconcile_user_skill_roots(const std::string& state_dir);
linvo::base::Result<std::vector<std::string>> reconcile_linvo_persona(const std::string& state_dir);
// The three above and the embedded documents, all drift sorted. A surface that is already in
// place (nothing to change, nothing to note) is only read, under a shared hold of the lock.
linvo::base::Result<std::vector<std::string>> reconcile_model_policy_surface(const std::string& state_dir);

// Start-up installs: restore and discard the drift.
linvo::base::Result<std::string> install_bundled_skills(const std::string& state_dir);  // the skills path
linvo::base::Result<std::string> install_linvo_persona(const std::string& state_dir);   // the persona dir

// Test seam: the file system restorations use (nullptr: the real one). Returns the previous.
SurfaceFs* TEST_set_surface_fs(SurfaceFs* fs);

}  // namespace linvo_kestrum
