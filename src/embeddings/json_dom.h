#pragma once
// Reading vectors out of simdjson DOM values, shared by the reply reader of the OpenAI embedder
// and the embedding cache reader. Internal to the embeddings module.

#include <simdjson.h>

#include <cmath>
#include <limits>
#include <string>

#include "embeddings/embedder.h"
#include "util/error.h"

namespace kelvane::embeddings::json {

// The 32-bit float nearest to `d` (round to nearest, ties to even), infinite beyond the range.
// A plain cast of an out-of-range double is undefined behaviour, so the overflow is spelled out.
inline float narrow_f32(double d) {
  constexpr double overflow_limit = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::isfinite(d) && std::fabs(d) >= overflow_limit) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    return d > 0 ? inf : -inf;
  }
  return static_cast<float>(d);
}

// One JSON number as a 32-bit float.
inline Result<float> read_number(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<float>(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return static_cast<float>(value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return narrow_f32(value.get_double().value_unsafe());
    default:
      return fail("expected a number");
  }
}

// A JSON array of numbers as a vector.
inline Result<Vector> read_vector(simdjson::dom::element value) {
  simdjson::dom::array array;
  if (value.get_array().get(array) != simdjson::SUCCESS) {
    return fail("expected an array of numbers");
  }
  Vector out;
  out.reserve(array.size());
  for (simdjson::dom::element item : array) {
    KV_TRY(float number, read_number(item));
    out.push_back(number);
  }
  return out;
}

inline Error parser_error(simdjson::error_code code) {
  return Error(simdjson::error_message(code));
}

}  // namespace kelvane::embeddings::json
