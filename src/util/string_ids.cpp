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

std::string_view StringIds::text_of(std::uint32_t id) const {
  return std::string_view(m_text).substr(m_start[id], m_start[id + 1] - m_start[id]);
}

// The slot holding `text`, or the empty slot where it would go.
std::size_t StringIds::probe(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = m_slots.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  while (true) {
    const Slot& slot = m_slots[at];
    if (slot.id_plus_one == 0 || (slot.tag == tag && text_of(slot.id_plus_one - 1) == text)) {
      return at;
    }
    at = (at + 1) & mask;
  }
}

void StringIds::grow() {
  m_slots.assign(m_slots.empty() ? 1024 : m_slots.size() * 2, Slot{});
  const std::size_t mask = m_slots.size() - 1;
  for (std::uint32_t id = 0; id < size(); ++id) {
    const std::uint64_t hash = hash_of(text_of(id));
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (m_slots[at].id_plus_one != 0) {
      at = (at + 1) & mask;
    }
    m_slots[at] = Slot{static_cast<std::uint32_t>(hash >> 32), id + 1};
  }
}

std::uint32_t StringIds::intern(std::string_view text, std::uint64_t hash, bool& added) {
  if ((size() + 1) * 2 > m_slots.size()) {
    grow();
  }
  Slot& slot = m_slots[probe(text, hash)];
  added = slot.id_plus_one == 0;
  if (added) {
    const auto id = static_cast<std::uint32_t>(size());
    m_text.append(text);
    m_start.push_back(m_text.size());
    slot = Slot{static_cast<std::uint32_t>(hash >> 32), id + 1};
  }
  return slot.id_plus_one - 1;
}

std::optional<std::uint32_t> StringIds::find(std::string_view text) const {
  if (m_slots.empty()) {
    return std::nullopt;
  }
  const Slot& slot = m_slots[probe(text, hash_of(text))];
  if (slot.id_plus_one == 0) {
    return std::nullopt;
  }
  return slot.id_plus_one - 1;
}

}  // namespace kelvane::util
