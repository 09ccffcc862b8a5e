// A reply reaches the page whole, whether it is settled by a script or fetched by the page (a
// large one). Needs a display: skipped without one (run under xvfb-run).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace {

using linvo::platform::BridgeCall;

constexpr const char* kPage = R"(<!doctype html><html><body><script>
(async () => {
  const out = { fetched: 0 };
  // The large replies come by fetch, not by script.
  const plain = window.fetch;
  window.fetch = (url, ...rest) => {
    if (String(url).includes('/.linvo-reply/')) out.fetched++;
    return plain(url, ...rest);
  };
  for (const name of ['small', 'large', 'large_rejected']) {
    try {
      const v = await window.__LINVO__.invoke(name, {});
      out[name] = { ok: true, count: v.items.length, last: v.items[v.items.length - 1] };
    } catch (e) {
      out[name] = { ok: false, text: typeof e === 'string' ? e.slice(0, 20) : String(e) };
    }
  }
  window.__LINVO__.invoke('result', out);
})();
</script></body></html>)";

// {"items": [...]} with `n` items, the last one holding characters a script literal must escape.
std::string items_json(std::size_t n) {
  nlohmann::json items = nlohmann::json::array();
  for (std::size_t i = 0; i + 1 < n; ++i) items.push_back("segment " + std::to_string(i) + " 段落");
  items.push_back("end \"quoted\" \u2028 line \\ ");
  return nlohmann::json{{"items", items}}.dump();
}

TEST(ShellReplies, LargeAndSmallRepliesReachThePageWhole) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  linvo::platform::ShellConfig config;
  config.schemes.push_back({"linvo", [](std::string_view) {
                              linvo::platform::SchemeResponse r;
                              r.content_type = "text/html";
                              r.body = kPage;
                              return r;
                            }});
  config.start_url = "linvo://localhost/index.html";
  std::string result;
  linvo::platform::Shell* shell_ptr = nullptr;
  linvo::platform::ShellEvents events;
  events.invoke = [&](BridgeCall call) {
    if (call.name == "small") call.answer(true, items_json(3));
    else if (call.name == "large") call.answer(true, items_json(200000));  // about 4 MB
    else if (call.name == "large_rejected") call.answer(false, nlohmann::json(std::string(2 << 20, 'x')).dump());
    else if (call.name == "result") {
      result = call.payload;
      call.answer(true, "null");
      shell_ptr->request_exit(0);
    }
  };
  auto shell = linvo::platform::create_gtk_shell(std::move(config), std::move(events));
  if (!shell) GTEST_SKIP() << shell.error();
  shell_ptr = shell->get();
  // A page that never answers ends the loop instead of hanging the test.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) shell_ptr->request_exit(1);
  });
  (*shell)->run();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  auto got = nlohmann::json::parse(result, nullptr, false);
  ASSERT_TRUE(got.is_object()) << result;
  const std::string last = "end \"quoted\" \u2028 line \\ ";
  EXPECT_EQ(got["small"], (nlohmann::json{{"ok", true}, {"count", 3}, {"last", last}}));
  EXPECT_EQ(got["large"], (nlohmann::json{{"ok", true}, {"count", 200000}, {"last", last}}));
  EXPECT_EQ(got["fetched"], 2);
  EXPECT_EQ(got["large_rejected"], (nlohmann::json{{"ok", false}, {"text", std::string(20, 'x')}}));
}

}  // namespace
