#pragma once
// Dense ids for distinct strings: the first string added gets 0, the next new one 1, and so on.
// An open-addressing table of 8-byte slots (a 32-bit tag of the hash and the id) over one
// buffer holding each distinct text once, much cheaper per lookup than a node-based hash map
// when millions of short words are looked up: a probe touches one slot, and the text only when
// the tags agree. The texts are copied in, so the views handed to it need not outlive it.

#include <bit>
#include <cstdint>
#include <cstring>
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
  static std::uint64_t hash_of(std::string_view text) {
    return hash_of(text.data(), text.size(), text.size());
  }
  // hash_of of the `size` bytes at p, of which `readable` (at least `size`) may be read: where
  // eight are there, on a little-endian machine, the last piece is loaded whole and masked
  // instead of copied byte by byte.
  // Eight bytes at a time, the last piece zero-padded, the length mixed in first so that texts
  // that differ only by trailing zero bytes hash apart. Every step for a text of up to eight
  // bytes is invertible, so two such texts of one length with one hash are the same text.
  static std::uint64_t hash_of(const char* p, std::size_t size, std::size_t readable) {
    constexpr std::uint64_t MULTIPLIER = 0x9e3779b97f4a7c15ULL;
    std::uint64_t h = size * MULTIPLIER;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      h = (h ^ load(p + i)) * MULTIPLIER;
      h ^= h >> 29;
    }
    if (i < size) {
      std::uint64_t word = 0;
      // The mask keeps the word's first bytes only where they are its low ones: elsewhere the
      // bytes are copied, so that both forms give every text one hash on any machine.
      if (std::endian::native == std::endian::little && readable - i >= 8) {
        word = load(p + i) & ((std::uint64_t{1} << (8 * (size - i))) - 1);
      } else {
        std::memcpy(&word, p + i, size - i);
      }
      h = (h ^ word) * MULTIPLIER;
    }
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return h;
  }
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
  static std::uint64_t load(const char* p) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  std::string_view text_of(std::uint32_t id) const;
  std::size_t probe(std::string_view text, std::uint64_t hash) const;
  void grow();

  std::vector<Slot> m_slots;            // a power of two in size, at most half full
  std::string m_text;                   // the distinct texts, one after another, in id order
  std::vector<std::size_t> m_start{0};  // size() + 1 offsets into m_text
};

}  // namespace kelvane::util
