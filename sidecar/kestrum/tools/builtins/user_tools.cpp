/*
 * Bodies and definitions of three tools that face the user. Each make function fills a
 * ToolDefinition and hands it to make_tool; the bodies run later with the runtime of the call.
 * Presenting files maps every given path to a host path, checks that it lies in the thread's
 * outputs directory and records the virtual form as an artifact. Viewing an image runs a chain of
 * checks from the path to the file's contents and records the image's metadata. Refusals come back
 * as answer text beginning with "Error", not as exceptions.
 */
#include "sidecar/kestrum/tools/builtins/user_tools.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/unicode.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/sandbox/errors.hpp"
#include "sidecar/kestrum/tools/builtins/tool_support.hpp"
#include "sidecar/kestrum/tools/path_rules.hpp"

namespace kestrum::tools {

namespace fs = std::filesystem;
using namespace support;

namespace {

// The virtual name of the outputs directory. Artifacts are recorded under this prefix, so the host
// path does not appear in them.
constexpr const char* kOutputs = "/mnt/user-data/outputs";

// The virtual outputs path of one presented path, or the failure text.
Checked<std::string> normalize_presented(ToolRuntime& rt, const std::string& path) {
  auto fail = [](std::string t) { return Failure{FailureKind::value, std::move(t)}; };
  // The state, the thread ID and the outputs path are each needed further down, and each one has
  // its own failure text.
  if (!rt.state.is_object()) return fail("Thread runtime state is not available");
  auto thread = runtime_thread_id(&rt);
  if (!thread) return fail("Thread ID is not available in runtime context or runtime config");
  auto td = get_thread_data(&rt);
  if (!td || !td->outputs_path) return fail("Thread outputs path is not available in runtime state");
  const std::string outputs = resolve_fully(*td->outputs_path);
  // Leading slashes are ignored when deciding whether a path is virtual, so "mnt/user-data/x" and
  // "//mnt/user-data/x" count too. For an empty path or one made only of slashes the search finds
  // nothing, and std::min keeps the offset within the string.
  const std::string stripped = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  std::string host;
  // The trailing slash in the prefix matters: "mnt/user-data2/x" is not virtual and is handled as
  // a host path.
  if (stripped == "mnt/user-data" || stripped.rfind("mnt/user-data/", 0) == 0) {
    auto r = config::get_paths()->resolve_virtual_path(*thread, path, runtime_user_id(&rt));
    if (!r.ok()) return fail(r.error());
    host = resolve_fully(*r);
  } else {
    // Any other path is taken as a host path, with a leading "~" replaced by HOME. It is accepted
    // below only if it resolves into the outputs directory.
    std::string p = path;
    if (!p.empty() && p[0] == '~') {
      const char* home = std::getenv("HOME");
      p = std::string(home ? home : "") + p.substr(1);
    }
    host = resolve_fully(p);
  }
  // The outputs directory itself is a valid answer and is written with a trailing "/.".
  if (host == outputs) return std::string(kOutputs) + "/.";
  // With outputs "/t/out", the host path "/t/out/a/b.md" becomes "/mnt/user-data/outputs/a/b.md".
  // The test for the slash keeps out a sibling such as "/t/out2/b.md", which shares the prefix.
  if (host.size() > outputs.size() && host.compare(0, outputs.size(), outputs) == 0 && host[outputs.size()] == '/')
    return std::string(kOutputs) + "/" + host.substr(outputs.size() + 1);
  return fail(std::string("Only files in ") + kOutputs + " can be presented: " + path);
}

// All or nothing: the first path that fails ends the call, and the paths accepted before it are
// not recorded.
ToolAnswer present_files_body(ToolRuntime& rt, const Json& args) {
  Json normalized = Json::array();
  const Json paths = args.contains("filepaths") && args["filepaths"].is_array() ? args["filepaths"] : Json::array();
  for (const auto& p : paths) {
    // An element that is not a string is passed on as an empty path, so it goes through the same
    // checks as the others.
    auto n = normalize_presented(rt, p.is_string() ? p.get<std::string>() : std::string());
    if (!n.ok()) return support::text_answer("Error: " + n.failure().text);
    normalized.push_back(*n);
  }
  return ToolAnswer{"Successfully presented files", Json{{"artifacts", normalized}}};
}

// Recognises the format by its leading bytes, whatever the file is called. Each size test comes
// before the bytes are read, so a short or empty file gives no type and nothing is read past its
// end.
std::optional<std::string> signature_type(const std::string& b) {
  // The cast matters where char is signed: there the byte 0xFF would read as -1 and never equal
  // 0xFF.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (b.size() >= 8 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "image/png";
  // WebP is a RIFF container: the name "WEBP" stands at offset 8, after "RIFF" and a four-byte
  // length that is not checked here.
  if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) return "image/webp";
  return std::nullopt;
}

// The checks run from cheap to costly: path, file type, extension, size, and only then the
// contents. The file is read in full only after its size is known to be within the limit.
ToolAnswer view_image_body(ToolRuntime& rt, const Json& args) {
  const std::string path = arg_text(args, "image_path");
  const auto td = get_thread_data(&rt);
  static const char* roots[] = {"/mnt/user-data/workspace", "/mnt/user-data/uploads", "/mnt/user-data/outputs"};
  bool rooted = false;
  for (const char* r : roots) {
    const std::string root(r);
    // Matches the root itself or something below it; "/mnt/user-data/uploads2/a.png" fails because
    // of the added slash.
    if (path == root || path.rfind(root + "/", 0) == 0) rooted = true;
  }
  if (!rooted)
    return support::text_answer("Error: Only image paths under /mnt/user-data/workspace, /mnt/user-data/uploads, /mnt/user-data/outputs are allowed");
  auto gate = validate_local_tool_path(path, td, true);
  if (!gate.ok()) return support::text_answer("Error: " + gate.failure().text);
  auto host = resolve_and_validate_user_data_path(path, *td);
  if (!host.ok()) return support::text_answer("Error: " + host.failure().text);
  std::error_code ec;
  const auto status = fs::status(*host, ec);
  // A status that cannot be determined, for instance for lack of permission, is answered as not
  // found too.
  if (ec || !fs::exists(status)) return support::text_answer("Error: Image file not found: " + path);
  if (!fs::is_regular_file(status)) return support::text_answer("Error: Path is not a file: " + path);
  const std::string ext_written = fs::path(path).extension().string();
  // The comparison ignores case, so "A.PNG" is accepted, while the refusal quotes the extension as
  // it was written.
  std::string ext = linvo::base::ascii_lower(ext_written);
  std::string expected;
  if (ext == ".jpg" || ext == ".jpeg") expected = "image/jpeg";
  else if (ext == ".png") expected = "image/png";
  else if (ext == ".webp") expected = "image/webp";
  else return support::text_answer("Error: Unsupported image format: " + ext_written + ". Supported formats: .jpg, .jpeg, .png, .webp");
  // Gives an error code the same classification and wording as sandbox failures, so that the
  // answers to a failed stat, open or read are built alike.
  auto render = [&](int code) {
    return render_failure(classify_sandbox_failure(sandbox::fs_error(code, *host).text()), &rt);
  };
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return support::text_answer("Error reading image metadata: " + render(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly 20971520 bytes (20 MiB) still passes.
  if (size > VIEW_IMAGE_MAX_BYTES)
    return support::text_answer("Error: Image file is too large: " + std::to_string(size) + " bytes. Maximum supported size is " +
                std::to_string(VIEW_IMAGE_MAX_BYTES) + " bytes");
  std::ifstream in(*host, std::ios::binary);
  // A failed open may leave errno at zero; EIO then stands in, so the text still describes an
  // error.
  if (!in) return support::text_answer("Error reading image file: " + render(errno ? errno : EIO));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return support::text_answer("Error reading image file: " + render(EIO));
  // The limit was tested against the earlier size. If the file grew or shrank in between, the
  // counts differ and the contents are refused.
  if (bytes.size() != size) return support::text_answer("Error: Image file changed during read");
  auto actual = signature_type(bytes);
  if (!actual) return support::text_answer("Error: File contents do not match a supported image format");
  // The contents must agree with the name: a PNG saved as "a.jpg" is refused here, although both
  // formats are supported.
  if (*actual != expected)
    return support::text_answer("Error: Image contents are " + *actual + ", but file extension indicates " + expected);
  Json record = {{"mime_type", *actual}, {"size", size}, {"actual_path", *host}};
  // The record is keyed by the virtual path as the caller gave it and holds metadata and the host
  // path, but not the image bytes.
  return ToolAnswer{"Successfully read image", Json{{"viewed_images", Json{{path, record}}}}};
}

}  // namespace

std::shared_ptr<FunctionTool> make_ask_clarification_tool() {
  ToolDefinition s;
  s.name = "ask_clarification";
  s.description =
      "Ask the user for clarification when you cannot proceed without their input: missing information, "
      "requirements open to several readings, a choice between approaches, a risky or destructive operation that "
      "needs confirmation, or a recommendation that needs approval. The run is interrupted and the question is "
      "shown to the user; wait for the answer before you go on. Ask one question at a time, be specific, and always "
      "confirm risky operations.";
  // Each entry fills Param in order: name, type, description, required (true when left out) and
  // extras. Only question and clarification_type are therefore required.
  s.args_schema = schema(
      {{"question", "string", "The clarification question to ask the user. Be specific and clear."},
       {"clarification_type", "string", "The type of clarification needed.", true,
        Json{{"enum", {"missing_info", "ambiguous_requirement", "approach_choice", "risk_confirmation", "suggestion"}}}},
       {"context", "string", "Optional context explaining why clarification is needed.", false},
       {"options", "array", "Optional choices for the user (for approach_choice or suggestion).", false,
        Json{{"items", {{"type", "string"}}}}}});
  s.sync_body = [](ToolRuntime&, const Json&) { return ToolAnswer{"Clarification request processed by middleware", Json()}; };
  s.return_direct = true;
  return make_tool(std::move(s));
}

std::shared_ptr<FunctionTool> make_present_files_tool() {
  ToolDefinition s;
  s.name = "present_files";
  s.description =
      "Make files visible to the user for viewing, download or rendering; several files can be presented at once. "
      "Use it after the files were created and moved to /mnt/user-data/outputs. Do not use it for files that you "
      "only read yourself, nor for temporary files. It may run in parallel with other tools: the state update is "
      "merged.";
  s.args_schema = schema({{"filepaths", "array",
                           "Absolute paths of the files to present. Only files in /mnt/user-data/outputs can be presented.",
                           true, Json{{"items", {{"type", "string"}}}}}});
  // Paths outside the outputs directory are refused in this body; the schema only describes that
  // rule to the model.
  s.sync_body = present_files_body;
  return make_tool(std::move(s));
}

std::shared_ptr<FunctionTool> make_view_image_tool() {
  ToolDefinition s;
  s.name = "view_image";
  s.description =
      "Read one image file and make it available for display. Supported formats: jpg, jpeg, png, webp. For "
      "non-image files or several files, use present_files.";
  s.args_schema = schema({{"image_path", "string", "Absolute virtual path of the image below /mnt/user-data."}});
  s.sync_body = view_image_body;
  return make_tool(std::move(s));
}

}  // namespace kestrum::tools
