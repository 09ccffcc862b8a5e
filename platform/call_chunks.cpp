#include "platform/call_chunks.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace linvo::platform {

namespace {

// Whether chunk `k` with count `n` (or kMoreFollow) agrees with what the chunks of its body had
// claimed: `count` (kMoreFollow while none told it) and at least `at_least` chunks.
bool agrees(std::size_t k, std::size_t n, std::size_t count, std::size_t at_least) {
  if (n == CallChunks::kMoreFollow) return count == CallChunks::kMoreFollow || k + 1 < count;
  return k < n && n >= at_least && (count == CallChunks::kMoreFollow || count == n);
}

}  // namespace

CallChunks::Verdict CallChunks::add(const std::string& key, std::size_t k, std::size_t n, std::string chunk,
                                    std::vector<Chunk>& whole) {
  if (auto r = refused_.find(key); r != refused_.end()) return r->second;
  auto it = bodies_.find(key);
  if (it == bodies_.end()) {
    // A chunk refused on its own takes no room from the bodies gathered.
    if (!agrees(k, n, kMoreFollow, 0)) {
      refuse(key);
      return Verdict::refused;
    }
    if (chunk.size() > limits_.body_bytes || held_bytes_ + chunk.size() > limits_.all_bytes) {
      refuse(key, Verdict::too_large);
      return Verdict::too_large;
    }
    make_room();
    it = bodies_.emplace(key, Body{}).first;
  }
  Body& body = it->second;
  if (body.joining) return Verdict::dropped;
  // Chunks that disagree on their number belong to no one body: what was kept cannot be trusted.
  if (!agrees(k, n, body.count, body.at_least)) {
    refuse(key);
    return Verdict::refused;
  }
  if (body.chunks.contains(k)) return Verdict::dropped;
  if (body.bytes + chunk.size() > limits_.body_bytes || held_bytes_ + chunk.size() > limits_.all_bytes) {
    refuse(key, Verdict::too_large);
    return Verdict::too_large;
  }
  body.fed = ++clock_;
  if (n == kMoreFollow) {
    body.at_least = std::max(body.at_least, k + 2);
  } else {
    body.count = n;
    body.at_least = n;
  }
  body.bytes += chunk.size();
  held_bytes_ += chunk.size();
  body.chunks.emplace(k, std::make_shared<const std::string>(std::move(chunk)));
  if (body.count == kMoreFollow || body.chunks.size() < body.count) return Verdict::kept;
  whole.clear();
  whole.reserve(body.count);
  for (auto& [index, bytes] : body.chunks) whole.push_back(std::move(bytes));
  // Its bytes stay counted until the join ends: they are held still, in the join.
  body.chunks.clear();
  body.joining = true;
  return Verdict::whole;
}

std::vector<CallChunks::Chunk> CallChunks::in_order(const std::string& key, std::size_t from) const {
  std::vector<Chunk> out;
  auto it = bodies_.find(key);
  if (it == bodies_.end() || it->second.joining) return out;
  for (auto c = it->second.chunks.find(from); c != it->second.chunks.end() && c->first == from; ++c, ++from)
    out.push_back(c->second);
  return out;
}

bool CallChunks::gathering(const std::string& key) const {
  auto it = bodies_.find(key);
  return it != bodies_.end() && !it->second.joining;
}

void CallChunks::joined(const std::string& key) {
  if (auto it = bodies_.find(key); it != bodies_.end() && it->second.joining) forget(it);
}

void CallChunks::settled(const std::string& key) {
  refused_.erase(key);
  if (auto it = bodies_.find(key); it != bodies_.end()) forget(it);
}

bool CallChunks::refuse_too_large(const std::string& key) {
  if (auto it = bodies_.find(key); it != bodies_.end() && it->second.joining) return false;
  refuse(key, Verdict::too_large);
  return true;
}

std::size_t CallChunks::room(const std::string& key) const {
  if (auto r = refused_.find(key); r != refused_.end() && r->second == Verdict::too_large) return 0;
  std::size_t body = 0;
  if (auto it = bodies_.find(key); it != bodies_.end() && !it->second.joining) body = it->second.bytes;
  const std::size_t all = held_bytes_ < limits_.all_bytes ? limits_.all_bytes - held_bytes_ : 0;
  return std::min(body < limits_.body_bytes ? limits_.body_bytes - body : 0, all);
}

void CallChunks::keep_page(std::string_view page) {
  const auto other = [&](const std::string& key) {
    return key.size() <= page.size() || key.compare(0, page.size(), page) != 0 || key[page.size()] != '/';
  };
  for (auto it = bodies_.begin(); it != bodies_.end();) {
    auto next = std::next(it);
    if (other(it->first)) forget(it);
    it = next;
  }
  std::erase_if(refused_, [&](const auto& r) { return other(r.first); });
}

void CallChunks::refuse(const std::string& key, Verdict why) {
  if (auto it = bodies_.find(key); it != bodies_.end()) forget(it);
  // Once too large, a call stays so: its page is not to send it inline.
  auto [r, fresh] = refused_.emplace(key, why);
  if (!fresh && why == Verdict::too_large) r->second = why;
}

void CallChunks::forget(std::map<std::string, Body>::iterator it) {
  held_bytes_ -= it->second.bytes;
  bodies_.erase(it);
}

// A body that stopped getting chunks (its call went inline, its page went) is the one to go; a
// live one that goes is refused, and so sent inline, rather than left to wait.
void CallChunks::make_room() {
  for (;;) {
    auto oldest = bodies_.end();
    std::size_t gathering = 0;
    for (auto it = bodies_.begin(); it != bodies_.end(); ++it) {
      if (it->second.joining) continue;
      ++gathering;
      if (oldest == bodies_.end() || it->second.fed < oldest->second.fed) oldest = it;
    }
    if (gathering < limits_.bodies || oldest == bodies_.end()) return;
    refuse(std::string(oldest->first));  // a copy: the body goes first
  }
}

}  // namespace linvo::platform
