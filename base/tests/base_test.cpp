#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/diagnostic.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/regex.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

using namespace linvo::base;

TEST(Utf8, ValidityTable) {
  struct Case { std::string text; bool valid; };
  const Case cases[] = {
      {"", true}, {"abc", true}, {"中文", true}, {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // truncated
      {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << c.text;
}

TEST(Utf8, CountsAndSlices) {
  EXPECT_EQ(utf8_count("a中\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(utf8_first_chars("中文abc", 2), "中文");
  EXPECT_EQ(utf8_first_chars("ab", 5), "ab");
  EXPECT_TRUE(utf8_is_boundary("中", 0));
  EXPECT_FALSE(utf8_is_boundary("中", 1));
  EXPECT_EQ(u32_to_utf8(utf8_to_u32("x中y")), "x中y");
  EXPECT_TRUE(is_unicode_white_space(0x3000));
  EXPECT_FALSE(is_unicode_white_space(0x200B));
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPartOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 文本", "plain 文本"},
      {"a\xff" "b", "a\uFFFDb"},
      {"\xe4\xb8z", "\uFFFDz"},              // a cut three-byte sequence is one part
      {"\xe4\xb8", "\uFFFD"},                // also at the end
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},          // overlong lead: every byte on its own
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is never the start of a sequence
      {"\xe0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
      {"ok\xf4\x90\x80\x80", "ok\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(utf8_lossy(in), want);
    EXPECT_TRUE(utf8_valid(utf8_lossy(in)));
  }
}

TEST(Hash, KnownValues) {
  EXPECT_EQ(fnv1a_32(""), 0x811C9DC5u);
  EXPECT_EQ(fnv1a_32("a"), 0xE40C292Cu);
  EXPECT_EQ(fnv1a_64("a"), 0xAF63DC4C8601EC8Cull);
  EXPECT_EQ(fnv1a_32_hex(""), "811c9dc5");
  EXPECT_EQ(fnv1a_32_hex("abc"), "1a47e90b");
  EXPECT_EQ(fnv1a_32_hex("a"), "e40c292c");
  Fnv1a64 pieces;  // fed in pieces, the same value as in one go
  pieces.feed("ab");
  pieces.feed("");
  pieces.feed("c");
  EXPECT_EQ(pieces.value(), fnv1a_64("abc"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Every byte counts, in each of the hash's roads: the 64-byte blocks, the 8-byte words after them
// and the last bytes; and texts that differ only in their length (trailing zero bytes) differ.
TEST(Hash, FastTextHashSeesEveryByteAndTheLength) {
  std::set<std::uint64_t> seen;
  int texts = 0;
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 130u, 1000u}) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    EXPECT_EQ(fast_text_hash(text), fast_text_hash(std::string(text)));
    seen.insert(fast_text_hash(text));
    ++texts;
    for (std::size_t at = 0; at < size; at += size / 5 + 1) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ 1);
      seen.insert(fast_text_hash(changed));
      ++texts;
    }
  }
  seen.insert(fast_text_hash(std::string(3, '\0')));
  seen.insert(fast_text_hash(std::string(4, '\0')));
  texts += 2;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(texts));
}

TEST(Random, UuidForm) {
  const Regex& re = Regex::fixed("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(re.is_match(uuid_v4()));
  EXPECT_NE(random_hex(16), random_hex(16));
  EXPECT_EQ(random_hex(16).size(), 32u);
}

TEST(Random, NameBasedUuidVersion5) {
  EXPECT_EQ(uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(uuid_v5(kUuidNamespaceUrl, "urn:linvo:model-call:abc"), "be1b6a7f-56ad-517e-8cb5-d5db26f69cc3");
  EXPECT_EQ(uuid_v5(kUuidNamespaceUrl, "x"), uuid_v5(kUuidNamespaceUrl, "x"));
  EXPECT_NE(uuid_v5(kUuidNamespaceUrl, "x"), uuid_v5(kUuidNamespaceUrl, "y"));
}

TEST(Regex, UnicodeClassesAndFlags) {
  EXPECT_TRUE(Regex::fixed(R"(^\d+$)").is_match("١٢٣"));  // Arabic-Indic digits
  EXPECT_TRUE(Regex::fixed(R"(^\w+$)").is_match("中文"));
  EXPECT_TRUE(Regex::fixed(R"(\s)").is_match("a\u3000b"));
  EXPECT_TRUE(Regex::fixed("(?i)straße").is_match("STRAßE"));
  EXPECT_TRUE(Regex::fixed("(?s)a.b").is_match("a\nb"));
  EXPECT_FALSE(Regex::fixed("a.b").is_match("a\nb"));
  EXPECT_FALSE(Regex::fixed("a$").is_match("a\n"));  // $ only at the very end
  auto m = Regex::fixed("<(.+?)>").find("<a><b>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("<a><b>"), "<a>");
  EXPECT_EQ(*m->group("<a><b>", 1), "a");
}

TEST(Regex, FindAllGroupsAndEmptyMatches) {
  std::string t = "k1=v1;k2=;x";
  auto all = Regex::fixed(R"((\w+)=(\w+)?)").find_all(t);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all[0].group(t, 2), "v1");
  EXPECT_FALSE(all[1].group(t, 2).has_value());
  // Empty matches advance by one character (a whole scalar, never inside one).
  EXPECT_EQ(Regex::fixed("x*").replace_all("a中b", "-"), "-a-中-b-");
  EXPECT_EQ(Regex::fixed("a*").replace_all("aab", "-"), "-b-");
  EXPECT_EQ(Regex::fixed("o").replace_first("foo", "0"), "f0o");
  EXPECT_EQ(Regex::fixed("o").replace_all("foo", "$0"), "f$0$0");  // literal replacement
}

TEST(Regex, EscapeRoundTrips) {
  for (std::string lit : {"a.b*c", "(x)[y]{z}", "a|b^$", "中-文~#&", "\\"}) {
    auto re = Regex::compile("^" + Regex::escape(lit) + "$");
    ASSERT_TRUE(re) << re.error();
    EXPECT_TRUE(re->is_match(lit)) << lit;
  }
}

TEST(Regex, UserGateTable) {
  struct Case { const char* pattern; const char* refused; };
  const Case cases[] = {
      {"claims?", nullptr}, {"(?i)abc", nullptr}, {"(?:a|b)+?", nullptr},
      {"(?<name>x)", nullptr}, {"[(?=]", nullptr}, {R"(\(?=)", nullptr}, {"a{2,3}", nullptr},
      {"(?=a)", "look-around"}, {"(?<!a)b", "look-around"}, {"(?*a)b", "look-around"},
      {"x(?<*x)a", "look-around"}, {R"((a)\1)", "back-reference"},
      {R"((?P<n>a)(?P=n))", "back-reference"}, {"a++", "possessive quantifier"},
      {"a{2}+", "possessive quantifier"}, {"(?>a)", "atomic group"}, {"(?R)", "recursion"},
      {"(a)(?1)", "recursion"}, {"(*FAIL)", "verb"}, {"(?(1)a|b)", "conditional"},
      {R"(a\C)", R"(\C)"}, {R"([\C])", R"(\C)"}, {R"(\\C)", nullptr},
  };
  for (const auto& c : cases) {
    auto g = Regex::gate(c.pattern);
    if (c.refused) {
      ASSERT_TRUE(g.has_value()) << c.pattern;
      EXPECT_EQ(*g, c.refused) << c.pattern;
    } else {
      EXPECT_FALSE(g.has_value()) << c.pattern << " refused as " << g.value_or("");
    }
  }
  auto bad = Regex::compile_user("(?=x)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "REGEX_UNSUPPORTED:look-around");
  auto err = Regex::compile_user("a(b");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().rfind("REGEX_COMPILE:", 0), 0u);
}

TEST(Regex, PathologicalUserPatternHitsLimit) {
  auto re = Regex::compile_user("(a+)+$");
  ASSERT_TRUE(re);
  std::string text(40, 'a');
  text += "b";
  auto r = re->try_is_match(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("REGEX_LIMIT:", 0), 0u);
}

// Every way a match can fail to be evaluated is an error of the checked forms, for user and fixed
// patterns alike, with the reason in the text, never a "no match".
TEST(Regex, EvaluationFailuresAreErrorsWithTheirReason) {
  const std::string text = std::string(40, 'a') + "b";
  const std::string want = "REGEX_LIMIT:match limit exceeded: (a+)+$";
  auto user = Regex::compile_user("(a+)+$");
  ASSERT_TRUE(user) << user.error();
  auto fixed = Regex::compile("(a+)+$");
  ASSERT_TRUE(fixed) << fixed.error();
  for (const Regex* re : {&*user, &*fixed}) {
    auto m = re->try_is_match(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), want);
    auto f = re->try_find(text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), want);
    auto all = re->try_find_all(text);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), want);
    auto rep = re->try_replace_all(text, "x");
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error(), want);
    EXPECT_FALSE(re->try_replace_first(text, "x"));
  }
}

// A match deeper than the JIT's stack is finished by the interpreter: a fixed pattern answers, a
// user's pattern answers or stops at its own limits, and neither reads as "no match".
TEST(Regex, AMatchTheJitStackCannotHoldIsFinished) {
  const std::string text = std::string(1'000'000, 'a') + "c";
  auto fixed = Regex::compile("(a|b)*c");
  ASSERT_TRUE(fixed);
  auto m = fixed->try_find(text);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->whole, (Span{0, text.size()}));
  EXPECT_TRUE(fixed->is_match(text));
  auto user = Regex::compile_user("(a|b)*c");
  ASSERT_TRUE(user);
  auto u = user->try_is_match(text);
  if (u.ok()) EXPECT_TRUE(*u);
  else EXPECT_THAT(u.error(), ::testing::StartsWith("REGEX_LIMIT:"));
}

// A plain form that cannot evaluate its match stops the program with the pattern named; it never
// answers "no match" (which would switch a check or a mask off unseen).
TEST(RegexDeathTest, APlainFormThatCannotEvaluateStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Regex re = Regex::fixed("(a+)+$");
  const std::string text = std::string(40, 'a') + "b";
  EXPECT_DEATH((void)re.is_match(text), "could not be evaluated: REGEX_LIMIT:match limit exceeded");
  auto user = Regex::compile_user("(a+)+$");
  ASSERT_TRUE(user);
  EXPECT_DEATH((void)user->find_all(text), "user pattern could not be evaluated");
}

// Ill-formed bytes read as one opaque character each in the plain forms: every other match of
// the text is still found, at its offsets in the original, and a replacement keeps the bytes.
TEST(Regex, PlainFormsMatchAroundIllFormedBytes) {
  const std::string text = "/etc/passwd\xff and \xe4\xb8 /home/u \xc3";
  const Regex& path = Regex::fixed(R"(/[a-z]+(?:/[a-z]+)*)");
  const auto all = path.find_all(text);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].str(text), "/etc/passwd");
  EXPECT_EQ(all[1].str(text), "/home/u");
  EXPECT_TRUE(Regex::fixed(R"(passwd\W)").is_match(text));
  EXPECT_EQ(path.replace_all(text, "<p>"), "<p>\xff and \xe4\xb8 <p> \xc3");
  EXPECT_EQ(path.replace_first(text, "<p>"), "<p>\xff and \xe4\xb8 /home/u \xc3");
  ASSERT_TRUE(path.find(text, 12));
  EXPECT_EQ(path.find(text, 12)->start(), all[1].start());
  // The checked forms still refuse the text.
  EXPECT_TRUE(path.try_find_all(text).is("INVALID_UTF8"));
}

// \C would match one byte inside a character; no pattern, fixed or user, may use it.
TEST(Regex, SingleByteEscapeIsRefusedEverywhere) {
  auto fixed = Regex::compile(R"(a\C)");
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().rfind("REGEX_COMPILE:", 0), 0u);
  auto user = Regex::compile_user(R"(\C+)");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), R"(REGEX_UNSUPPORTED:\C)");
  // Replacements stay on character boundaries.
  auto dot = Regex::compile_user(".");
  ASSERT_TRUE(dot);
  EXPECT_EQ(*dot->try_replace_all("\u6587a", "x"), "xx");
}

TEST(Regex, InvalidUtf8IsRefusedNotUndefined) {
  auto r = Regex::fixed("a").try_find_all(std::string("a\xFF" "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "INVALID_UTF8:offset 1");
}

namespace durable {

namespace fs = std::filesystem;

int entries_of(const fs::path& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

DurableWrite named(const fs::path& tmp) {
  DurableWrite how;
  how.temp_path = [tmp](int) { return tmp; };
  return how;
}

}  // namespace durable

TEST(DurableWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("linvo-base-" + random_hex(6));
  fs::create_directories(dir);
  fs::path f = dir / "doc.txt";
  ASSERT_TRUE(durable_write(f, "first", durable::named(dir / ".doc.tmp")));
  ASSERT_TRUE(durable_write(f, "second", durable::named(dir / ".doc.tmp")));
  EXPECT_EQ(*read_file(f), "second");
  EXPECT_EQ(durable::entries_of(dir), 1);

  // A failing fill removes the temporary file and leaves the target as it was.
  auto failed = durable_write(f, [](int) -> Result<void> { return Error{"disk full"}; }, durable::named(dir / ".doc.tmp"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(*read_file(f), "second");
  EXPECT_EQ(durable::entries_of(dir), 1);

  // So does a fill that throws (after writing part of its bytes): the exception reaches the caller.
  EXPECT_THROW(durable_write(f,
                             [](int fd) -> Result<void> {
                               (void)write_all(fd, "half");
                               throw std::bad_alloc();
                             },
                             durable::named(dir / ".doc.tmp")),
               std::bad_alloc);
  EXPECT_EQ(*read_file(f), "second");
  EXPECT_EQ(durable::entries_of(dir), 1);

  auto bad = durable_write(dir / "missing" / "x.txt", "x", durable::named(dir / "missing" / ".x.tmp"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "No such file or directory");
  auto unread = read_file(dir / "nope");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().rfind("READ_FAILED:", 0), 0u);
  fs::remove_all(dir);
}

TEST(DurableWrite, TemporaryNamePoliciesAndInstallModes) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("linvo-base-" + random_hex(6));
  fs::create_directories(dir);
  const fs::path target = dir / "lib.json";
  ASSERT_TRUE(durable_write(target, "old", durable::named(dir / "t0")));

  // Exclusive names: a taken name moves on to the next attempt, and running out is an error
  // worded by the caller.
  { std::ofstream(dir / "t1") << "stray"; }
  DurableWrite retry;
  retry.temp_path = [&](int n) { return dir / ("t" + std::to_string(n + 1)); };
  retry.attempts = 2;
  retry.describe = [](WriteStep step, const std::string& reason) {
    return (step == WriteStep::create ? "TMP_CREATE: " : "OTHER: ") + reason;
  };
  ASSERT_TRUE(durable_write(target, "new", retry));
  EXPECT_EQ(*read_file(target), "new");
  { std::ofstream(dir / "t2") << "stray"; }
  auto exhausted = durable_write(target, "newer", retry);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "TMP_CREATE: unique temp name exhausted");
  EXPECT_EQ(*read_file(dir / "t1"), "stray");  // a file it did not create is never removed

  // Not exclusive: a leftover of the same name is truncated and used.
  DurableWrite truncating = durable::named(dir / "t1");
  truncating.exclusive = false;
  ASSERT_TRUE(durable_write(target, "third", truncating));
  EXPECT_EQ(*read_file(target), "third");
  EXPECT_FALSE(fs::exists(dir / "t1"));

  // Keep-existing: an existing target stays, and that is success.
  DurableWrite once = durable::named(dir / "t3");
  once.install = DurableWrite::Install::keep_existing;
  ASSERT_TRUE(durable_write(target, "ignored", once));
  EXPECT_EQ(*read_file(target), "third");
  EXPECT_FALSE(fs::exists(dir / "t3"));
  ASSERT_TRUE(durable_write(dir / "fresh.json", "made", once));
  EXPECT_EQ(*read_file(dir / "fresh.json"), "made");

  // None: the named file itself is written and left, created exclusively.
  DurableWrite in_place = durable::named(dir / "staged");
  in_place.install = DurableWrite::Install::none;
  ASSERT_TRUE(durable_write(dir / "staged", "staged", in_place));
  EXPECT_EQ(*read_file(dir / "staged"), "staged");
  EXPECT_FALSE(durable_write(dir / "staged", "again", in_place));

  // The final mode is set without the umask.
  DurableWrite read_only = durable::named(dir / "t4");
  read_only.final_mode = 0400;
  ASSERT_TRUE(durable_write(dir / "ro.json", "x", read_only));
  EXPECT_EQ(fs::status(dir / "ro.json").permissions() & fs::perms::all, fs::perms::owner_read);
  fs::remove_all(dir);
}

// A writer ended by a crash leaves its temporary file; the next start takes away only those whose
// writer is gone: never one still being written, one written a moment ago (a writer of an older
// build holds no lock), a name that is not a temporary file's, or what is not a regular file.
TEST(DurableWrite, ASweepRemovesOnlyTemporaryFilesNoWriterHolds) {
  namespace fs = std::filesystem;
  using std::chrono::seconds;
  fs::path dir = fs::temp_directory_path() / ("linvo-base-" + random_hex(6));
  fs::create_directories(dir);
  auto ours = [](std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == ".tmp"; };
  { std::ofstream(dir / "left.tmp") << "half a document"; }
  { std::ofstream(dir / "doc.txt") << "the document"; }
  fs::create_directory(dir / "folder.tmp");
  fs::create_symlink(dir / "doc.txt", dir / "link.tmp");

  // The sweep runs while a write is under way: that write's file stays, and the write ends well.
  std::vector<std::string> removed;
  ASSERT_TRUE(durable_write(dir / "doc.txt",
                            [&](int fd) -> Result<void> {
                              LINVO_TRY(write_all(fd, "new text"));
                              removed = remove_abandoned_temp_files(dir, ours, seconds(0));
                              return {};
                            },
                            durable::named(dir / "writing.tmp")));
  EXPECT_EQ(removed, std::vector<std::string>{"left.tmp"});
  EXPECT_EQ(*read_file(dir / "doc.txt"), "new text");
  EXPECT_TRUE(fs::is_directory(dir / "folder.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.tmp"));

  // A file written a moment ago may be an unlocked writer's: it stays until it has been quiet.
  { std::ofstream(dir / "fresh.tmp") << "still coming"; }
  EXPECT_TRUE(remove_abandoned_temp_files(dir, ours, seconds(60)).empty());
  EXPECT_TRUE(fs::exists(dir / "fresh.tmp"));
  fs::last_write_time(dir / "fresh.tmp", fs::file_time_type::clock::now() - std::chrono::minutes(2));
  EXPECT_EQ(remove_abandoned_temp_files(dir, ours, seconds(60)), std::vector<std::string>{"fresh.tmp"});
  EXPECT_TRUE(remove_abandoned_temp_files(dir / "missing", ours).empty());
  fs::remove_all(dir);
}

ReadOptions limited(std::size_t max_bytes) {
  ReadOptions o;
  o.max_bytes = max_bytes;
  return o;
}

TEST(ReadFile, AtMostAGivenSize) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("linvo-base-" + random_hex(6));
  fs::create_directories(dir);
  fs::path f = dir / "big.txt";
  std::ofstream(f, std::ios::binary) << std::string(200000, 'x');  // several read chunks
  struct Case {
    std::size_t limit;
    bool ok;
  };
  for (const Case& c : {Case{200000, true}, Case{199999, false}, Case{65536, false}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    auto r = read_file(f, limited(c.limit));
    ASSERT_EQ(r.ok(), c.ok);
    if (r) {
      EXPECT_EQ(r->size(), 200000u);
    } else {
      EXPECT_EQ(r.error().rfind("FILE_TOO_LARGE:", 0), 0u) << r.error();
    }
  }
  EXPECT_EQ(read_file(dir / "nope", limited(10)).error().rfind("READ_FAILED:", 0), 0u);
  fs::remove_all(dir);
}

// A descriptor the caller opened is read from its offset to its end under the same limit and with
// the same error texts as a path, but with no look at the file's size first: a file longer than
// the limit (one that grew since the caller measured it) fails at the read that passes the limit;
// a head-only read takes the first bytes of any length.
TEST(ReadFile, FromAnOpenDescriptor) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("linvo-base-" + random_hex(6));
  fs::create_directories(dir);
  fs::path f = dir / "big.txt";
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  std::ofstream(f, std::ios::binary) << content;
  struct Case {
    std::size_t limit;
    bool head_only;
    off_t offset;
    std::optional<std::string> read;  // what is read, or none for FILE_TOO_LARGE
  };
  const Case cases[] = {
      {content.size(), false, 0, content},
      {static_cast<std::size_t>(-1), false, 0, content},
      {content.size() - 1, false, 0, std::nullopt},
      {65536, false, 0, std::nullopt},
      {0, false, 0, std::nullopt},
      {content.size() - 1000, false, 1000, content.substr(1000)},
      {4096, true, 0, content.substr(0, 4096)},
      {100000, true, 0, content.substr(0, 100000)},  // past one read's buffer
      {4096, true, 199000, content.substr(199000, 4096)},
      {content.size() + 10, true, 0, content},
      {0, true, 0, ""},
  };
  std::string out = "left over";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + (c.head_only ? " head" : "") + " @" + std::to_string(c.offset));
    UniqueFd fd{::open(f.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(::lseek(fd.fd, c.offset, SEEK_SET), c.offset);
    ReadOptions o = limited(c.limit);
    o.head_only = c.head_only;
    auto r = read_fd_into(fd.fd, f, out, o, content.size());
    if (c.read) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(out, *c.read);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "FILE_TOO_LARGE:" + f.string() + ": more than " + std::to_string(c.limit) + " bytes");
    }
  }
  // A read the system refuses names the file and the system's reason.
  UniqueFd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(folder.fd, 0);
  auto r = read_fd_into(folder.fd, dir, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "READ_FAILED:" + dir.string() + ": " + errno_text(EISDIR));
  // The head of a path's file, which may be longer than the head.
  ReadOptions head = limited(10);
  head.head_only = true;
  auto first = read_file(f, head);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, content.substr(0, 10));
  fs::remove_all(dir);
}

TEST(AppendFile, CreatesThenAppendsAndReportsWhatWasWritten) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("linvo-base-" + random_hex(6));
  fs::create_directories(dir);
  fs::path f = dir / "log.jsonl";
  std::size_t written = 99;
  ASSERT_TRUE(append_file(f, "a\n", &written));
  EXPECT_EQ(written, 2u);
  ASSERT_TRUE(append_file(f, "b\n"));
  EXPECT_EQ(*read_file(f), "a\nb\n");
  auto bad = append_file(dir / "missing" / "x", "x", &written);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("APPEND_FAILED:", 0), 0u);
  EXPECT_EQ(written, 0u);
  fs::remove_all(dir);
}

TEST(Utf8, ReplaceInvalidBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut-off sequence: each byte on its own
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong form
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(utf8_replace_invalid(in), want);
    EXPECT_TRUE(utf8_valid(utf8_replace_invalid(in)));
  }
}

TEST(Hash, HexAndEd25519) {
  EXPECT_EQ(from_hex("00fFa0"), std::string("\x00\xff\xa0", 3));
  for (const char* bad : {"0", "zz", "0g"}) EXPECT_FALSE(from_hex(bad)) << bad;
  auto k = ed25519_generate();
  ASSERT_EQ(k.public_key.size(), 32u);
  std::string sig = ed25519_sign(k.private_key, "message");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ed25519_verify(k.public_key, "message", sig));
  EXPECT_FALSE(ed25519_verify(k.public_key, "messagE", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(k.public_key, "message", flipped));
  EXPECT_FALSE(ed25519_verify(k.public_key.substr(1), "message", sig));
  EXPECT_FALSE(ed25519_verify(k.public_key, "message", sig.substr(1)));
  // The public key is recovered from the seed alone.
  EXPECT_EQ(ed25519_public_key(k.private_key), k.public_key);
  EXPECT_EQ(ed25519_public_key(k.private_key.substr(1)), "");
}

TEST(Base64, CanonicalFormOnly) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                                   {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(linvo::base::base64_encode(c.bytes), c.text);
    auto back = linvo::base::base64_decode(c.text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
  for (std::string bad : {"Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm-v", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(linvo::base::base64_decode(bad).ok());
  }
}

// Each line reaches standard error whole, also when threads write at once: the supervision log
// and the tests that read a line depend on it.
TEST(Diagnostic, LinesOfConcurrentThreadsStayWhole) {
  const std::string long_text(3000, 'x');
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (t % 2 == 0) diagnostic("base.test", "warning", long_text);
          else diagnostic_line("as it is " + long_text);
        }
      });
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::istringstream lines(out);
  std::set<std::string> seen;
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) seen.insert(line);
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(seen, (std::set<std::string>{"[base.test warning] " + long_text, "as it is " + long_text}));
  EXPECT_EQ(out.back(), '\n');
}
