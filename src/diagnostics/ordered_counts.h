#pragma once
// Counts of texts that remember where each text was first counted: the per-document and per-topic
// tallies of the diagnostics list their entries in that order, never sorted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane::diagnostics {

class OrderedCounts {
 public:
  struct Entry {
    std::string key;
    std::uint64_t count = 0;
  };

  // Adds one to `key`, appending it with a count of one when it is new.
  void add(std::string_view key) {
    auto [it, inserted] = m_index.try_emplace(std::string(key), m_entries.size());
    if (inserted) {
      m_entries.push_back({std::string(key), 0});
    }
    ++m_entries[it->second].count;
  }

  // The count of `key`; 0 when it was never counted.
  std::uint64_t count_of(const std::string& key) const {
    auto it = m_index.find(key);
    return it == m_index.end() ? 0 : m_entries[it->second].count;
  }

  // Every counted key with its count, in first-counted order.
  const std::vector<Entry>& entries() const { return m_entries; }
  bool empty() const { return m_entries.empty(); }

 private:
  std::vector<Entry> m_entries;
  std::unordered_map<std::string, std::size_t> m_index;
};

// count / total as 32-bit floats, each converted first.
inline float rate_of(std::uint64_t count, std::uint64_t total) {
  return static_cast<float>(count) / static_cast<float>(total);
}

}  // namespace kelvane::diagnostics
