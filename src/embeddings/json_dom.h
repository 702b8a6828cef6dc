#pragma once
// Reading vectors out of simdjson DOM values, for the message the embedding cache gives a file
// its streaming reader refused. Internal to the embeddings module.

#include <simdjson.h>

#include <string>

#include "embeddings/embedder.h"
#include "util/error.h"
#include "util/numbers.h"

namespace kelvane::embeddings::json {

// One JSON number as a 32-bit float.
inline Result<float> read_number(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      return static_cast<float>(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return static_cast<float>(value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return util::nearest_f32(value.get_double().value_unsafe());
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
