// difflib-ratio: reads JSON lines [a, b] from standard input and prints, for each pair, the
// character ratio of the sequence matcher (shortest round-trip form, as a float's repr) and the
// opcodes as JSON. With --repeat N it computes every ratio N times and prints only the total
// seconds, for comparisons with other implementations on the same pairs.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "engine/src/difflib.hpp"

namespace {

// The shortest text that reads back as the same double, laid out as a float's repr: fixed
// notation for exponents from -4 to 15, scientific otherwise, and always a fraction or exponent.
std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto epos = sci.find('e');
  std::string digits = sci.substr(0, epos);
  const int exp10 = std::atoi(sci.c_str() + epos + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (x == 0) return sign + "0.0";
  const int decpt = exp10 + 1;  // x = 0.DIGITS * 10^decpt
  std::string out;
  if (decpt <= -4 || decpt > 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  } else if (decpt <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
          digits.substr(static_cast<std::size_t>(decpt));
  }
  return sign + out;
}

}  // namespace

int main(int argc, char** argv) {
  long repeat = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::strtol(argv[++i], nullptr, 10);
      if (repeat < 1) repeat = 1;
    } else {
      std::cerr << "usage: difflib-ratio [--repeat N] < pairs.jsonl\n";
      return 2;
    }
  }
  std::vector<std::pair<std::u32string, std::u32string>> pairs;
  std::string line;
  std::size_t lineno = 0;
  while (std::getline(std::cin, line)) {
    ++lineno;
    if (line.empty()) continue;
    try {
      auto v = nlohmann::json::parse(line);
      pairs.emplace_back(linvo::base::utf8_to_u32(v.at(0).get<std::string>()),
                         linvo::base::utf8_to_u32(v.at(1).get<std::string>()));
    } catch (const std::exception& e) {
      std::cerr << "line " << lineno << ": " << e.what() << "\n";
      return 1;
    }
  }
  using linvo::engine::difflib_new;
  if (repeat > 0) {
    double sink = 0;
    // One matcher for every pair, as a lookup over many candidates uses it.
    linvo::engine::DiffMatcher<char32_t> m;
    const auto t0 = std::chrono::steady_clock::now();
    for (long r = 0; r < repeat; ++r) {
      for (const auto& [a, b] : pairs) {
        m.assign(std::span<const char32_t>(a.data(), a.size()),
                 std::span<const char32_t>(b.data(), b.size()));
        sink += m.ratio();
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (sink < 0) std::cerr << sink;  // keeps the work observable
    std::printf("%.6f\n", std::chrono::duration<double>(t1 - t0).count());
    return 0;
  }
  std::string out;
  for (const auto& [a, b] : pairs) {
    auto m = difflib_new(a, b);
    out += float_repr(m.ratio());
    out += ' ';
    out += '[';
    bool first = true;
    for (const auto& op : m.opcodes()) {
      if (!first) out += ',';
      first = false;
      out += "[\"";
      out += linvo::engine::diff_tag_name(op.tag);
      out += "\"," + std::to_string(op.aStart) + "," + std::to_string(op.aEnd) + "," +
             std::to_string(op.bStart) + "," + std::to_string(op.bEnd) + "]";
    }
    out += "]\n";
    if (out.size() > (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
