/*
 * Maps each distinct string to a dense id through an open-addressing table with linear probing
 * over a power-of-two slot array. Before probing, intern grows the table whenever one more entry
 * would make it more than half full, so probe always finds a match or an empty slot and its loop
 * ends. grow rebuilds every slot by rehashing the texts already stored. New texts are appended to
 * one buffer, and m_start records each one's end offset, so text_of can slice an id's text back
 * out.
 */
#include "util/string_ids.h"

namespace kelvane::util {
std::string_view StringIds::text_of(std::uint32_t id) const {
  // Relies on m_start holding size() + 1 offsets, so id must be below size().
  return std::string_view(m_text).substr(m_start[id], m_start[id + 1] - m_start[id]);
}

// The slot holding `text`, or the empty slot where it would go.
std::size_t StringIds::probe(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = m_slots.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  std::size_t at = static_cast<std::size_t>(hash) & mask;
  while (true) {
    const Slot& slot = m_slots[at];
    // An empty slot ends the probe. Texts are compared only when the upper 32 hash bits match, so
    // most collisions cost no string compare.
    if (slot.id_plus_one == 0 || (slot.tag == tag && text_of(slot.id_plus_one - 1) == text)) {
      return at;
    }
    at = (at + 1) & mask;
  }
}

void StringIds::grow() {
  // The table starts at 1024 slots and doubles. Every existing id is reinserted because slot
  // positions depend on the mask.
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
  // The first call grows from empty, since 2 > 0. With 1024 slots, a 513th entry triggers growth
  // because 1026 > 1024.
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
