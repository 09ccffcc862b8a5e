/*
 * Runs the middlewares that put files and folders before the model against real files in temporary
 * directories. The uploads step prepends a block about the thread's files to the user message and
 * returns the same facts as uploaded_files; outlines and previews come from a Markdown file with
 * the same stem beside the upload. The Uploads fixture prepares the folder, and its run helper
 * requires the direct and the awaited form to agree. The later tests cover the run stamp with the
 * thread's paths, and the message that shows viewed images.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/agents/middlewares/tests/mw_test_support.hpp"
#include "sidecar/kestrum/agents/middlewares/thread_data.hpp"
#include "sidecar/kestrum/agents/middlewares/view_image.hpp"

namespace kestrum::agents::middlewares {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class Uploads : public ::testing::Test {
 protected:
  // The folder is taken from config::Paths for the same thread id as the scope, so that the
  // middleware looks where the tests write. The random name keeps tests running at the same time
  // apart.
  void SetUp() override {
    base = fs::temp_directory_path() / ("uploads-" + linvo::base::uuid_v4());
    dir = *config::Paths(base.string()).sandbox_uploads_dir("t1", std::string("default"));
    fs::create_directories(dir);
    scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  }
  void TearDown() override { fs::remove_all(base); }
  void file(const std::string& name, std::size_t bytes, int age_seconds = 0) {
    // The temporary stream closes at the end of this statement. It must be closed before the time
    // is set, or the late write would replace the chosen age.
    std::ofstream(dir / name) << std::string(bytes, 'x');
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  // The uploads step over one user message.
  Json run(const std::string& text, Json files = Json()) {
    // A null argument leaves the files key out altogether, which is the case of a message sent
    // without uploads.
    Json md = Json::object();
    if (!files.is_null()) md["files"] = std::move(files);
    const Json state = {{"messages", Json::array({graph::make_message("human", text, "u1", md)})}};
    auto m = UploadsMiddleware::create(base.string());
    EXPECT_TRUE(m.ok());
    auto r = (*m)->before_agent(state, scope);
    EXPECT_TRUE(r.ok());
    // The form the graph's loop awaits, its reads on the file pool, gives the same update.
    auto awaited = run_sync((*m)->abefore_agent(state, scope));
    EXPECT_TRUE(awaited.ok());
    if (r.ok() && awaited.ok()) {
      EXPECT_EQ(*awaited, *r);
    }
    // A failure also comes back as null, but the expectations above have then already failed the
    // test, so it cannot pass for an empty result.
    return r.ok() ? *r : Json();
  }
  static std::string content_of(const Json& update) { return update["messages"].back()["content"]; }

  fs::path base, dir;
  graph::RunScope scope;
};

TEST_F(Uploads, NothingToListMeansNoBlock) {
  EXPECT_TRUE(run("hello").is_null());
  // Names with a directory part, staging names and files that are not there are ignored.
  EXPECT_TRUE(run("hello", Json::array({Json{{"filename", "../x.txt"}, {"size", 3}}, Json{{"filename", ".upload-ab.part"}},
                                        Json{{"filename", "missing.txt"}}}))
                  .is_null());
  // A thread without an uploads folder (the one above is empty): nothing to list either, whichever
  // form runs.
  fs::remove_all(dir);
  EXPECT_TRUE(run("hello").is_null());
}

// Twelve files meet a limit of ten in the text: doc0 to doc9 are listed, while doc10.pdf and
// doc11, which has no extension, appear only in the omission line. The state still records all
// twelve.
TEST_F(Uploads, TenPerSectionWithTheOmissionLine) {
  Json files = Json::array();
  for (int i = 0; i < 12; ++i) {
    const std::string name = "doc" + std::to_string(i) + (i < 10 ? ".txt" : i == 10 ? ".pdf" : "");
    file(name, 10);
    files.push_back(Json{{"filename", name}, {"size", 10}});
  }
  const Json update = run("please tidy", files);
  ASSERT_FALSE(update.is_null());
  EXPECT_EQ(update["uploaded_files"].size(), 12u);
  EXPECT_EQ(update["uploaded_files"][10]["extension"], ".pdf");
  // The model is given the path under /mnt/user-data, not the real one in the temporary directory.
  EXPECT_EQ(update["uploaded_files"][0]["path"], "/mnt/user-data/uploads/doc0.txt");
  const std::string text = content_of(update);
  EXPECT_EQ(text.rfind("<uploaded_files>\nThe following files were uploaded in this message:\n\n- doc0.txt (0.0 KB)\n", 0), 0u);
  EXPECT_NE(text.find("- doc9.txt"), std::string::npos);
  EXPECT_EQ(text.find("- doc10.pdf"), std::string::npos);
  EXPECT_NE(text.find("... (2 more file(s) from this message omitted from this context.)\n"
                      "  Omitted file types: 1 (no extension), 1 .pdf\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Selected because"), std::string::npos);
  EXPECT_NE(text.find("</uploaded_files>\n\nplease tidy"), std::string::npos);
  // The text as typed is kept beside the message, since its content now starts with the block.
  EXPECT_EQ(update["messages"].back()["additional_kwargs"]["original_user_content"], "please tidy");
}

// The report is the oldest file at 300 seconds, yet it leads because the query names it; the
// others follow by age. Its 1536 bytes divided by 1024 give the 1.5 KB shown.
TEST_F(Uploads, AQueryMatchComesFirstAmongOlderFiles) {
  file("alpha.txt", 10, 10);
  file("zeta.txt", 10, 20);
  file("report.pdf", 1536, 300);
  // A staging name, and the newest file here, so sorting by age alone would put it near the top.
  file(".upload-x.part", 10);
  const Json update = run("summarise report.pdf for me");
  ASSERT_FALSE(update.is_null());
  EXPECT_TRUE(update["uploaded_files"].empty());
  const std::string text = content_of(update);
  EXPECT_NE(text.find("The following files were uploaded in this message:\n\n(empty)\n\n"
                      "The following files were uploaded in previous messages and are still available:\n\n"
                      "- report.pdf (1.5 KB)\n  Path: /mnt/user-data/uploads/report.pdf\n"
                      "  Selected because: matched the current query.\n"),
            std::string::npos);
  EXPECT_LT(text.find("- alpha.txt"), text.find("- zeta.txt"));  // then newest first
  EXPECT_EQ(text.find(".upload-x.part"), std::string::npos);
}

TEST_F(Uploads, OutlinesOfTheMarkdownSibling) {
  file("long.pdf", 10);
  {
    std::ofstream md(dir / "long.md");
    for (int i = 1; i <= 60; ++i) md << "# Heading " << i << "\ntext\n";
  }
  file("plain.docx", 10);
  // The preview skips the blank first line and trims the spaces around the next one.
  std::ofstream(dir / "plain.md") << "\n  first line  \nsecond\n";
  const Json update = run("look", Json::array({Json{{"filename", "long.pdf"}, {"size", 10}}, Json{{"filename", "plain.docx"}, {"size", 10}}}));
  const std::string text = content_of(update);
  EXPECT_NE(text.find("  Document outline (use `read_file` with line ranges to read sections):\n    L1: Heading 1\n"), std::string::npos);
  EXPECT_NE(text.find("    L99: Heading 50\n    ... (showing first 50 headings; use `read_file` to explore further)"), std::string::npos);
  EXPECT_EQ(text.find("Heading 51"), std::string::npos);
  EXPECT_NE(text.find("  No structural headings detected. Document begins with:\n    > first line\n    > second\n"), std::string::npos);
  // Fifty headings and one more entry that marks the cut.
  EXPECT_EQ(update["uploaded_files"][0]["outline"].size(), 51u);
  EXPECT_EQ(update["uploaded_files"][1]["outline_preview"], Json::array({"first line", "second"}));
}

// A twin of one long line without headings: its preview line is cut, not carried whole into
// every turn.
TEST_F(Uploads, APreviewLineIsCut) {
  file("dump.docx", 10);
  std::string line;
  // Each of these characters takes three bytes in UTF-8. The cut counts characters, so 500 of them
  // make 1500 bytes and none is split in the middle.
  for (int i = 0; i < 3000; ++i) line += "说";
  std::ofstream(dir / "dump.md") << line << "\nnext\n";
  const Json update = run("look", Json::array({Json{{"filename", "dump.docx"}, {"size", 10}}}));
  const auto& preview = update["uploaded_files"][0]["outline_preview"];
  ASSERT_EQ(preview.size(), 2u);
  EXPECT_EQ(preview[0].get<std::string>().size(), 500u * 3);
  EXPECT_EQ(preview[1], "next");
}

// A twin that is not UTF-8 gives neither outline nor preview: no invalid byte reaches the prompt
// or the state, which are written as JSON.
TEST_F(Uploads, ATwinThatIsNotUtf8GivesNoPreview) {
  file("scan.docx", 10);
  // The bytes ff and fe never occur in UTF-8. The first line is valid, but it is not used either:
  // the whole file is rejected and the text falls back to the grep hint.
  std::ofstream(dir / "scan.md") << "first line\nbad \xff\xfe byte\n";
  const Json update = run("look", Json::array({Json{{"filename", "scan.docx"}, {"size", 10}}}));
  const std::string text = content_of(update);
  EXPECT_EQ(text.find("No structural headings detected"), std::string::npos);
  EXPECT_EQ(text.find("first line"), std::string::npos);
  EXPECT_NE(text.find("  Use `grep(pattern='keyword', path='/mnt/user-data/uploads/')` to search inside this file."),
            std::string::npos);
  EXPECT_FALSE(update["uploaded_files"][0].contains("outline_preview"));
  EXPECT_FALSE(update["uploaded_files"][0].contains("outline"));
}

// Which lines of a Markdown twin are headings, one line per file.
TEST_F(Uploads, OutlineHeadingForms) {
  struct Case {
    std::string line;
    std::string title;  // empty: not a heading
  };
  // After a #, bold marks go when the title is made of bold runs alone; plain text between the
  // runs keeps them. A bold line without # needs a section word with a label, as in ANNEX B-2, or
  // a number followed by words, as in 2 Method. A number followed by further figures, such as 3.2
  // and 45.6, looks like table data and is no heading.
  const Case cases[] = {
      {"## Scope", "Scope"},
      {"#Scope", "Scope"},
      {"# **Annual** **Report**", "Annual Report"},
      {"# **Annual Report**", "Annual Report"},
      {"# **Section 1** and **Section 2**", "**Section 1** and **Section 2**"},
      {"#", ""},
      {"# ****", ""},
      {"**SECTION 4**", "SECTION 4"},
      {"**ANNEX B-2**  ", "ANNEX B-2"},
      {"**Revenue**", ""},
      {"**SECTIONS**", ""},
      {"**2** **Method**", "2 Method"},
      {"**4.1** **Scope** **of** **Work**", "4.1 Scope of Work"},
      {"**3.2** **45.6**", ""},
      {"**3.2** **12 – 15 %**", ""},
      {"plain text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(dir / "one.md") << "\n" << c.line << "\n";
    const Json outline = extract_outline((dir / "one.md").string());
    if (c.title.empty()) {
      EXPECT_EQ(outline, Json::array());
    } else {
      EXPECT_EQ(outline, Json::array({Json{{"title", c.title}, {"line", 2}}}));
    }
  }
  // A twin that is not UTF-8 has no outline, even with headings before the bad byte.
  std::ofstream(dir / "bad.md") << "# Scope\n\xff\n";
  EXPECT_EQ(extract_outline((dir / "bad.md").string()), Json::array());
  // A line of megabytes is no heading and stops nothing: the heading after it is found.
  std::ofstream(dir / "long.md") << "# **" << std::string(3u << 20, 'a') << "**\n# **" << std::string(3u << 20, '*')
                                 << "\n# Scope\n";
  EXPECT_EQ(extract_outline((dir / "long.md").string()), Json::array({Json{{"title", "Scope"}, {"line", 3}}}));
  // A twin too large to read on every turn counts as unreadable.
  std::ofstream(dir / "huge.md") << "# Scope\n" << std::string(8u << 20, 'x') << "\n";
  // The heading comes first and would be found if the start of the file were read; 8 MiB of filler
  // after it puts the file over the limit.
  EXPECT_EQ(extract_outline((dir / "huge.md").string()), Json::array());
  // Exactly fifty headings: no marker.
  {
    std::ofstream md(dir / "fifty.md");
    for (int i = 1; i <= 50; ++i) md << "# H" << i << "\n";
  }
  const Json fifty = extract_outline((dir / "fifty.md").string());
  ASSERT_EQ(fifty.size(), 50u);
  // The extra parentheses are needed because the macro would split its arguments at the commas
  // inside the braces.
  EXPECT_EQ(fifty.back(), (Json{{"title", "H50"}, {"line", 50}}));
}

TEST(UploadsRules, SizesAndMatchStrengths) {
  EXPECT_EQ(UploadsMiddleware::format_size(1536), "1.5 KB");
  EXPECT_EQ(UploadsMiddleware::format_size(2 * 1048576), "2.0 MB");
  EXPECT_EQ(UploadsMiddleware::format_size(0), "0.0 KB");
  struct Case {
    const char* file;
    const char* query;
    int strength;
  };
  // Strength 3 is the full name or its stem, in either letter case; 2 is one part of the name,
  // such as sales in q3-sales_2024; 1 is the extension alone. The plural pdfs still counts as the
  // extension, but pdfx does not.
  for (const auto& c : std::vector<Case>{{"Report.PDF", "open report.pdf", 3},
                                         {"report.pdf", "the REPORT please", 3},
                                         {"q3-sales_2024.xlsx", "how were sales", 2},
                                         {"ab.pdf", "all the pdfs", 1},
                                         {"ab.pdf", "pdfx", 0},
                                         {"ab.pdf", "", 0}}) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.query);
    EXPECT_EQ(UploadsMiddleware::query_match_strength(c.file, c.query), c.strength);
  }
  // A zero here is reported as a failed result when the middleware is created, before a message is
  // handled.
  EXPECT_FALSE(UploadsMiddleware::create(std::nullopt, 0).ok());
}

TEST(ThreadData, TheRunStampKeepsTheMessageId) {
  const fs::path base = fs::temp_directory_path() / ("tdata-" + linvo::base::uuid_v4());
  ThreadDataMiddleware m(base.string(), false);
  graph::RunScope scope;
  scope.context = {{"run_id", "r7"}};
  // The context has a run id but no thread id, and the config is still empty, so the step must
  // fail with this exact text.
  EXPECT_EQ(m.before_agent(Json{{"messages", Json::array()}}, scope).error(),
            "ValueError:Thread ID is required in runtime context or config.configurable");
  // The thread id may also come from the config: the context still lacks it, and the same call now
  // succeeds.
  scope.config = {{"configurable", {{"thread_id", "t1"}}}};
  auto r = m.before_agent(Json{{"messages", Json::array({graph::make_message("human", "hi", "u1")})}}, scope);
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& msg = (*r)["messages"][0];
  EXPECT_EQ(msg["id"], "u1");
  EXPECT_EQ(msg["name"], "user-input");
  EXPECT_EQ(msg["additional_kwargs"]["run_id"], "r7");
  // The offset shows that the time is written in UTC.
  EXPECT_NE(msg["additional_kwargs"]["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
  const std::string outputs = (*r)["thread_data"]["outputs_path"];
  EXPECT_NE(outputs.find("/users/default/threads/t1/user-data/outputs"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(outputs));  // not lazy: created
  fs::remove_all(base);
}

TEST(ViewImage, ImagesFollowTheAnsweredCallOnceAndChangedFilesAreNotShown) {
  const fs::path dir = fs::temp_directory_path() / ("img-" + linvo::base::uuid_v4());
  fs::create_directories(dir);
  std::ofstream(dir / "a.png", std::ios::binary) << "PNG";
  std::ofstream(dir / "b.png", std::ios::binary) << "grown since";
  // The recorded size is compared with the file on disk: a.png has its 3 bytes, while b.png was
  // recorded with 4 and now has 11, so it counts as changed.
  const Json images = {{"/mnt/user-data/uploads/a.png", {{"mime_type", "image/png"}, {"size", 3}, {"actual_path", (dir / "a.png").string()}}},
                       {"/mnt/user-data/uploads/b.png", {{"mime_type", "image/png"}, {"size", 4}, {"actual_path", (dir / "b.png").string()}}}};
  const Json asked = ai_with_calls("a1", Json::array({call("view_image", {{"image_path", "/mnt/user-data/uploads/a.png"}}, "v1")}));
  const Json answered = graph::tool_message("ok", "v1", "view_image");
  ViewImageMiddleware m;
  graph::RunScope scope;
  struct Case {
    const char* name;
    Json messages;
    bool injects;
  };
  // One middleware serves all rows, so the decision has to come from the messages. Images wait
  // until the call has its answer, as a message in between would separate the two, and the opening
  // sentence of an earlier image message prevents a repeat.
  const std::vector<Case> cases = {
      {"the call has not answered", Json::array({asked}), false},
      {"answered", Json::array({asked, answered}), true},
      {"already shown", Json::array({asked, answered, graph::make_message("human", "Here are the images you've viewed:", "x")}), false},
      {"no view_image call", Json::array({graph::make_message("ai", "hi", "a2")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.before_model(Json{{"messages", c.messages}, {"viewed_images", images}}, scope);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(!r->is_null(), c.injects);
    if (!c.injects) continue;
    const Json msg = (*r)["messages"][0];
    EXPECT_TRUE(graph::is_hidden_message(msg));
    const Json blocks = msg["content"];
    // Blocks 1 and 2 are the label and the data of a.png; block 4 is the note that replaces the
    // data of b.png. Both files appear although the call named only a.png, because the list comes
    // from viewed_images.
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[1]["text"], "\n- **/mnt/user-data/uploads/a.png** (image/png)");
    // UE5H is the base64 form of the three bytes PNG. The type is the recorded one, since these
    // bytes are no real image.
    EXPECT_EQ(blocks[2]["image_url"]["url"], "data:image/png;base64,UE5H");
    EXPECT_EQ(blocks[4]["text"], "  (file unavailable or changed on disk: " + (dir / "b.png").string() + ")");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::agents::middlewares
