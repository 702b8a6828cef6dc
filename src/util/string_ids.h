#pragma once
// Dense ids for distinct strings: the first string added gets 0, the next new one 1, and so on.
// An open-addressing table of views with their hashes, much cheaper per lookup than a node-based
// hash map when millions of short words are looked up. The table stores views: the texts they
// point into must outlive it and stay where they are.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane::util {

class StringIds {
 public:
  // The id of `text`, giving it the next free id when it is new; `added` tells which.
  std::uint32_t intern(std::string_view text, bool& added);
  // The id of `text`, or nothing when it was never added.
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::size_t size() const { return m_size; }

 private:
  struct Slot {
    const char* data = nullptr;
    std::size_t length = 0;
    std::uint64_t hash = 0;
    std::uint32_t id = 0;
  };
  static std::uint64_t hash_of(std::string_view text);
  std::size_t probe(std::string_view text, std::uint64_t hash) const;
  void grow();

  std::vector<Slot> m_slots;  // a power of two in size; data == nullptr marks an empty slot
  std::size_t m_size = 0;
};

}  // namespace kelvane::util
