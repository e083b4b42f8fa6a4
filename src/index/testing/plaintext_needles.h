// PlaintextNeedles (tests only): byte strings that must never show up in what
// a store holds, and a search for all of them at once in any number of
// stored blobs. Needles are grouped by length and each group hashed, so one
// pass per length over the blobs finds every needle: a whole store's contents
// are searched for hundreds of thousands of needles in about a second. Not
// thread-safe.
#ifndef ZORVEX_INDEX_TESTING_PLAINTEXT_NEEDLES_H_
#define ZORVEX_INDEX_TESTING_PLAINTEXT_NEEDLES_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvex::testing {

class PlaintextNeedles {
 public:
  // `needle` itself, described as `what` in a hit.
  void Add(std::string needle, const std::string& what) {
    if (needle.empty()) return;
    storage_.push_back(std::move(needle));
    by_length_[storage_.back().size()].emplace(storage_.back(), what);
  }
  // Every `window`-byte window of `bytes` (the whole when it is shorter).
  void AddWindows(const std::string& bytes, size_t window, const std::string& what) {
    if (bytes.size() <= window) return Add(bytes, what);
    for (size_t at = 0; at + window <= bytes.size(); ++at) Add(bytes.substr(at, window), what);
  }
  size_t size() const { return storage_.size(); }

  // What each needle found in `blob` is: one line per hit, "<what> in <where>".
  void Search(std::string_view blob, const std::string& where,
              std::vector<std::string>& hits) const {
    for (const auto& [length, needles] : by_length_) {
      for (size_t at = 0; at + length <= blob.size(); ++at) {
        const auto it = needles.find(blob.substr(at, length));
        if (it != needles.end()) hits.push_back(it->second + " in " + where);
      }
    }
  }

 private:
  std::deque<std::string> storage_;  // stable addresses for the views below
  std::map<size_t, std::unordered_map<std::string_view, std::string>> by_length_;
};

}  // namespace zorvex::testing

#endif  // ZORVEX_INDEX_TESTING_PLAINTEXT_NEEDLES_H_
