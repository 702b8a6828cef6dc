#pragma once
// Dense ids for distinct strings: the first string added gets 0, the next new one 1, and so on.
// An open-addressing table of 8-byte slots (a 32-bit tag of the hash and the id) over one
// buffer holding each distinct text once, much cheaper per lookup than a node-based hash map
// when millions of short words are looked up: a probe touches one slot, and the text only when
// the tags agree. The texts are copied in, so the views handed to it need not outlive it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::util {

class StringIds {
 public:
  // The id of `text`, giving it the next free id when it is new; `added` tells which.
  std::uint32_t intern(std::string_view text, bool& added) {
    return intern(text, hash_of(text), added);
  }
  // The same with the text's hash_of already taken.
  std::uint32_t intern(std::string_view text, std::uint64_t hash, bool& added);
  static std::uint64_t hash_of(std::string_view text);
  // Asks the processor to fetch the slot a text of this hash starts probing at, so that a run
  // of lookups can overlap their memory accesses.
  void prefetch(std::uint64_t hash) const {
    if (!m_slots.empty()) {
      __builtin_prefetch(&m_slots[static_cast<std::size_t>(hash) & (m_slots.size() - 1)]);
    }
  }
  // The id of `text`, or nothing when it was never added.
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::size_t size() const { return m_start.size() - 1; }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t id_plus_one = 0;  // 0 marks an empty slot
  };
  std::string_view text_of(std::uint32_t id) const;
  std::size_t probe(std::string_view text, std::uint64_t hash) const;
  void grow();

  std::vector<Slot> m_slots;            // a power of two in size, at most half full
  std::string m_text;                   // the distinct texts, one after another, in id order
  std::vector<std::size_t> m_start{0};  // size() + 1 offsets into m_text
};

}  // namespace kelvane::util
