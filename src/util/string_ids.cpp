#include "util/string_ids.h"

#include <cstring>

namespace kelvane::util {
namespace {

constexpr std::uint64_t MULTIPLIER = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

// A view whose data pointer is never null, so that a null pointer can mark an empty slot.
std::string_view non_null(std::string_view text) {
  return text.data() == nullptr ? std::string_view("") : text;
}

}  // namespace

// Eight bytes at a time, the last piece zero-padded; the length is mixed in so that texts that
// differ only by trailing zero bytes hash apart.
std::uint64_t StringIds::hash_of(std::string_view text) {
  std::uint64_t h = text.size() * MULTIPLIER;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    h = (h ^ word) * MULTIPLIER;
    h ^= h >> 29;
  }
  if (i < text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, text.size() - i);
    h = (h ^ word) * MULTIPLIER;
  }
  return mix(h);
}

// The slot holding `text`, or the empty slot where it would go.
std::size_t StringIds::probe(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = m_slots.size() - 1;
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  while (true) {
    const Slot& slot = m_slots[at];
    if (slot.data == nullptr || (slot.hash == hash && slot.length == text.size() &&
                                 std::memcmp(slot.data, text.data(), text.size()) == 0)) {
      return at;
    }
    at = (at + 1) & mask;
  }
}

void StringIds::grow() {
  std::vector<Slot> old = std::move(m_slots);
  m_slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const std::size_t mask = m_slots.size() - 1;
  for (const Slot& slot : old) {
    if (slot.data == nullptr) {
      continue;
    }
    std::size_t at = static_cast<std::size_t>(slot.hash) & mask;
    while (m_slots[at].data != nullptr) {
      at = (at + 1) & mask;
    }
    m_slots[at] = slot;
  }
}

std::uint32_t StringIds::intern(std::string_view text, bool& added) {
  text = non_null(text);
  // At most half full, so probes stay short.
  if ((m_size + 1) * 2 > m_slots.size()) {
    grow();
  }
  const std::uint64_t hash = hash_of(text);
  Slot& slot = m_slots[probe(text, hash)];
  added = slot.data == nullptr;
  if (added) {
    slot = Slot{text.data(), text.size(), hash, static_cast<std::uint32_t>(m_size)};
    ++m_size;
  }
  return slot.id;
}

std::optional<std::uint32_t> StringIds::find(std::string_view text) const {
  if (m_slots.empty()) {
    return std::nullopt;
  }
  text = non_null(text);
  const std::uint64_t hash = hash_of(text);
  const Slot& slot = m_slots[probe(text, hash)];
  if (slot.data == nullptr) {
    return std::nullopt;
  }
  return slot.id;
}

}  // namespace kelvane::util
