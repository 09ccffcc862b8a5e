// A large call's arguments parsed as the window's bridge parses them, by the generic parser
// (nlohmann's) and by the program's own: a save's of a 100k document (every translation by
// segment id, 6.1 MB, as the page writes them), a section detection's (every segment's mid and
// source, a list of 100k objects), and a check's two runs of the same document (the text run's
// plain texts, 9.4 MB, and the tag run's texts of tags alone, 5.4 MB, whose every tag has its
// attribute's quotes escaped), and a large job's draft. The clock runs while the value is built; it is freed (as the
// command frees it, later) with the clock stopped.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/shell/call_arguments.hpp"

namespace {

// The page's save arguments for the document page_scroll.mjs opens: half of the segments
// translated, the map's keys in the order the page's object gives them (by number).
const std::string& save_arguments() {
  static const std::string text = [] {
    std::string s = R"({"path":"/tmp/linvo-bench/bench.sdlxliff","trans":{)";
    bool first = true;
    for (int i = 1; i <= 100000; i += 2) {
      if (!first) s += ',';
      first = false;
      const std::string n = std::to_string(i);
      s += "\"" + n + "\":\"The <g id=\\\"" + n + "\\\">fastening device</g> of claim " + n +
           ", wherein the base has a threaded hole<x id=\\\"x" + n + "\\\"/>.\"";
    }
    s += R"(},"confMap":{"3":"Translated"},"unlockedMids":[]})";
    return s;
  }();
  return text;
}

const std::string& section_arguments() {
  static const std::string text = [] {
    std::string s = R"({"segs":[)";
    for (int i = 1; i <= 100000; ++i) {
      if (i > 1) s += ',';
      const std::string n = std::to_string(i);
      s += R"({"mid":")" + n + R"(","src":"第)" + n + "项权利要求所述的紧固装置,其特征在于底座设有螺孔。\"}";
    }
    s += R"(],"claimsSourceRegex":null})";
    return s;
  }();
  return text;
}

// The check's arguments beside the segments (no terms, no rules).
constexpr const char* kCheckRest =
    R"(],"sourceLang":"zh-CN","targetLang":"en-US","terms":[],"forbidden":[],"requiredPatterns":[],)"
    R"("consistency":null,"variantAllowed":[]})";

// The translated half of the document, its texts without their tags.
const std::string& check_text_arguments() {
  static const std::string text = [] {
    std::string s = R"({"segs":[)";
    for (int i = 1; i <= 100000; i += 2) {
      if (i > 1) s += ',';
      const std::string n = std::to_string(i);
      s += R"({"mid":")" + n + R"(","src":"第)" + n + R"(项权利要求所述的紧固装置,其特征在于底座设有螺孔。",)" +
           R"("tgt":"The fastening device of claim )" + n + R"(, wherein the base has a threaded hole."})";
    }
    s += R"(],"sectionMap":null)";
    s += std::string(kCheckRest).substr(1);
    return s;
  }();
  return text;
}

// The same segments' tags alone.
const std::string& check_tag_arguments() {
  static const std::string text = [] {
    std::string s = R"({"segs":[)";
    for (int i = 1; i <= 100000; i += 2) {
      if (i > 1) s += ',';
      const std::string n = std::to_string(i);
      const std::string tags = "<g id=\\\"" + n + "\\\"></g><x id=\\\"x" + n + "\\\"/>";
      s += R"({"mid":")" + n + R"(","src":")" + tags + R"(","tgt":")" + tags + "\"}";
    }
    s += kCheckRest;
    return s;
  }();
  return text;
}

// A large job's draft as the page sends it at the end of a 57,000-segment translation: every
// segment's text and its level, each with its time stamp, about 12 MB, past the draft's bound.
const std::string& draft_arguments() {
  static const std::string text = [] {
    std::string s = R"({"path":"/tmp/linvo-bench/bench.sdlxliff","file":{"fingerprint":"0123456789abcdef","drafts":[)";
    for (int i = 1; i <= 57000; ++i) {
      if (i > 1) s += ',';
      const std::string n = std::to_string(i);
      s += R"({"mid":")" + n + R"(","target":"A fastening device as claimed in claim )" + n + R"(, with a <g id=\")" + n +
           R"(\">screw hole</g> 第)" + n + R"(项权利要求所述。","ts":1735430400000},)" + R"({"mid":"\u0001level:)" + n +
           R"(","target":"Draft","ts":1735430400000})";
    }
    s += R"(],"version":1,"revision":1735430400001}})";
    return s;
  }();
  return text;
}

template <const std::string& (*Text)()>
void BM_GenericParse(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    value = nlohmann::json();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <const std::string& (*Text)()>
void BM_OwnParse(benchmark::State& state) {
  const std::string& text = Text();
  for (auto _ : state) {
    nlohmann::json value = linvo::app::shell::call_arguments(text);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    value = nlohmann::json();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same text read as it comes in the page's pieces of a megabyte (ShellEvents::prepare_pieces):
// the clock runs over all of it, as it does for a whole parse, though in the window most of it
// runs while the page still writes the rest.
template <const std::string& (*Text)()>
void BM_PiecesParse(benchmark::State& state) {
  const std::string& text = Text();
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (auto _ : state) {
    std::size_t at = 0;
    const linvo::app::shell::NextPiece next = [&]() -> std::optional<std::string_view> {
      if (at >= text.size()) return std::nullopt;
      const std::string_view piece = std::string_view(text).substr(at, kPiece);
      at += piece.size();
      return piece;
    };
    std::optional<nlohmann::json> value = linvo::app::shell::parse_json_pieces(next);
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    if (!value) state.SkipWithError("the pieces were left to the whole parse");
    value.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_TEMPLATE(BM_GenericParse, save_arguments)->Name("BM_SaveArguments/generic")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OwnParse, save_arguments)->Name("BM_SaveArguments/own")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GenericParse, section_arguments)->Name("BM_SectionArguments/generic")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OwnParse, section_arguments)->Name("BM_SectionArguments/own")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GenericParse, check_text_arguments)->Name("BM_CheckTextArguments/generic")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OwnParse, check_text_arguments)->Name("BM_CheckTextArguments/own")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GenericParse, check_tag_arguments)->Name("BM_CheckTagArguments/generic")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OwnParse, check_tag_arguments)->Name("BM_CheckTagArguments/own")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OwnParse, draft_arguments)->Name("BM_DraftArguments/own")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PiecesParse, save_arguments)->Name("BM_SaveArguments/pieces")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PiecesParse, check_text_arguments)->Name("BM_CheckTextArguments/pieces")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PiecesParse, check_tag_arguments)->Name("BM_CheckTagArguments/pieces")->Unit(benchmark::kMillisecond);

}  // namespace
