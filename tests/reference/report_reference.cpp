// The stored-report reader as it was first written, kept as a yardstick: the whole text parsed
// into a simdjson DOM (exact number kinds, strict UTF-8, a depth limit of 1024, no integer
// beyond 64 bits, no lone surrogate escape), then the value rules walked over the DOM. The
// differential tests and the `report` fuzz target hold the streaming reader to it.

#include "reference/report_reference.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <span>
#include <vector>

namespace kelvane::reference {
namespace {

using namespace compare_runs;

using simdjson::dom::element;
using simdjson::dom::element_type;

// Names the JSON kind for error texts. Both integer kinds read as "integer", so signed and
// unsigned values draw the same message. The return after the switch covers any type value outside
// the listed cases.
const char* kind_name(element_type type) {
  switch (type) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
      return "integer";
    case element_type::DOUBLE:
      return "number with a fraction or exponent";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// The container behind an element already known to be of that kind, held by value so that the
// range loops below never iterate a temporary.
simdjson::dom::array as_array(element e) {
  // value_unsafe skips the error check, so callers reach this only after testing the element's
  // type.
  simdjson::dom::array array = e.get_array().value_unsafe();
  return array;
}

simdjson::dom::object as_object(element e) {
  simdjson::dom::object object = e.get_object().value_unsafe();
  return object;
}

// Example: a string where a number is due gives "invalid type: string, expected a number".
tl::unexpected<Error> invalid_type(element e, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", kind_name(e.type()), expected));
}

// Accepts both integer kinds, and a negative signed value fails with its value in the message. A
// double fails by type even when it is whole, such as 3.0.
Result<std::uint64_t> read_u64(element e) {
  switch (e.type()) {
    case element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case element_type::INT64: {
      std::int64_t v = e.get_int64().value_unsafe();
      if (v < 0) {
        return fail(fmt::format("invalid value: {}, expected an unsigned 64-bit integer", v));
      }
      return static_cast<std::uint64_t>(v);
    }
    default:
      return invalid_type(e, "an unsigned 64-bit integer");
  }
}

// Any JSON number, narrowed to the nearest 32-bit float (floating-point texts come as doubles).
Result<float> read_f32(element e) {
  switch (e.type()) {
    case element_type::UINT64:
      return static_cast<float>(e.get_uint64().value_unsafe());
    case element_type::INT64:
      return static_cast<float>(e.get_int64().value_unsafe());
    case element_type::DOUBLE:
      return static_cast<float>(e.get_double().value_unsafe());
    default:
      return invalid_type(e, "a number");
  }
}

// The string is copied out because the parser holding its bytes is destroyed when parse_padded
// returns.
Result<std::string> read_text(element e) {
  if (e.type() != element_type::STRING) {
    return invalid_type(e, "a string");
  }
  return std::string(e.get_string().value_unsafe());
}

// Moves a read value into its member, or passes the read's error on with `out` left as it was.
template <typename T>
Status assign(Result<T> value, T& out) {
  if (!value) {
    return fail(std::move(value.error()));
  }
  out = std::move(*value);
  return {};
}

// Reading stops at the first failing element, whose error gets an "element N" context counting
// from 0.
template <typename T, typename ReadItem>
Result<std::vector<T>> read_list(element e, ReadItem read_item) {
  if (e.type() != element_type::ARRAY) {
    return invalid_type(e, "a list");
  }
  std::vector<T> out;
  std::size_t index = 0;
  const simdjson::dom::array array = as_array(e);
  for (element item : array) {
    Result<T> value = read_item(item);
    if (!value) {
      return fail(std::move(value.error()).with_context(fmt::format("element {}", index)));
    }
    out.push_back(std::move(*value));
    ++index;
  }
  return out;
}

// One field of a record: its key, whether a missing key fails (object form) or a missing
// element fails (array form), and how its value is read into the record.
template <typename T>
struct Field {
  std::string_view name;
  // Read only by the object form, where a missing key fails when this is set.
  bool required;
  // Read only by the array form: trailing fields may be absent only while this is false.
  bool required_in_array;
  // A plain function pointer, so each table entry below is a captureless lambda that reads the
  // value and stores it in its member.
  Status (*read)(element, T&);
};

template <typename T>
Status read_field(const Field<T>& field, element value, T& out) {
  // Adds the field's key as context, so a nested failure names both the field and any element
  // index inside it.
  if (auto s = field.read(value, out); !s) {
    return fail(std::move(s.error()).with_context(fmt::format("field `{}`", field.name)));
  }
  return {};
}

// Every key of the object once; a repeated key fails whatever its values are.
Status check_unique_keys(simdjson::dom::object object) {
  // Sorting puts equal keys side by side, so one adjacent_find detects any repeat. Example: keys
  // b, a, b sort to a, b, b and fail as duplicate field `b`.
  std::vector<std::string_view> keys;
  for (simdjson::dom::key_value_pair member : object) {
    keys.push_back(member.key);
  }
  std::sort(keys.begin(), keys.end());
  auto repeated = std::adjacent_find(keys.begin(), keys.end());
  if (repeated != keys.end()) {
    return fail(fmt::format("duplicate field `{}`", *repeated));
  }
  return {};
}

template <typename T>
Status read_object_fields(simdjson::dom::object object, std::span<const Field<T>> fields, T& out) {
  // Duplicates are refused before any value is read, so a bad value under a repeated key still
  // reports the duplicate.
  if (auto s = check_unique_keys(object); !s) {
    return s;
  }
  // Holds one flag per field, set when its key appears, so missing required fields can be found
  // after the walk.
  std::vector<bool> seen(fields.size(), false);
  for (simdjson::dom::key_value_pair member : object) {
    // A linear search per key; the tables below hold at most seven fields.
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const Field<T>& f) { return f.name == member.key; });
    if (it == fields.end()) {
      continue;  // unknown key: skipped with its value
    }
    seen[static_cast<std::size_t>(it - fields.begin())] = true;
    if (auto s = read_field(*it, member.value, out); !s) {
      return s;
    }
  }
  // Missing fields are reported in table order, and only after every present field has been read
  // and checked.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) {
      return fail(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return {};
}

// The array form: the elements are the field values in declaration order.
template <typename T>
Status read_array_fields(simdjson::dom::array array, std::span<const Field<T>> fields, T& out) {
  // Example: a ranked chunk given as ["c1", 0.5] fills chunk_id then score. ["c1"] fails as
  // missing element `score`, and a third element fails for length before it is read.
  std::size_t count = 0;
  for (element value : array) {
    if (count == fields.size()) {
      return fail(fmt::format("invalid length: more than {} elements", fields.size()));
    }
    if (auto s = read_field(fields[count], value, out); !s) {
      return s;
    }
    ++count;
  }
  // Trailing fields not required in the array form may be left out. The first one that is required
  // names the error together with the count read.
  for (std::size_t i = count; i < fields.size(); ++i) {
    if (fields[i].required_in_array) {
      return fail(fmt::format("invalid length {}: missing element `{}`", count, fields[i].name));
    }
  }
  return {};
}

template <typename T>
Result<T> read_record(element e, std::span<const Field<T>> fields, std::string_view what) {
  // Value-initialised, so fields absent from the text keep their defaults.
  T out{};
  Status status;
  // Only objects and arrays are records; any other kind fails with the caller's description.
  if (e.type() == element_type::OBJECT) {
    status = read_object_fields(as_object(e), fields, out);
  } else if (e.type() == element_type::ARRAY) {
    status = read_array_fields(as_array(e), fields, out);
  } else {
    return invalid_type(e, what);
  }
  if (!status) {
    return fail(std::move(status.error()));
  }
  return out;
}

// null stands for an absent optional record.
template <typename T>
Status read_optional_record(element e, std::span<const Field<T>> fields, std::string_view what,
                            std::optional<T>& out) {
  // A present null resets `out` and a record fills it. An absent key never reaches here, so the
  // optional keeps the value it has in the default record.
  if (e.type() == element_type::NULL_VALUE) {
    out.reset();
    return {};
  }
  Result<T> value = read_record(e, fields, what);
  if (!value) {
    return fail(std::move(value.error()));
  }
  out = std::move(*value);
  return {};
}

Result<std::vector<std::string>> read_text_list(element e) {
  return read_list<std::string>(e, read_text);
}

// Both members are required in either form, and their order here is the order of the array form.
const Field<DocFreq> DOC_FREQ_FIELDS[] = {
    {"doc_id", true, true, [](element e, DocFreq& r) { return assign(read_text(e), r.doc_id); }},
    {"count", true, true, [](element e, DocFreq& r) { return assign(read_u64(e), r.count); }},
};

Result<DocFreq> read_doc_freq(element e) {
  return read_record<DocFreq>(e, DOC_FREQ_FIELDS, "a document count record");
}

// The counts and the average are required. The three lists may be left out in either form and then
// keep their defaults.
const Field<SimSummary> SIM_SUMMARY_FIELDS[] = {
    {"queries", true, true,
     [](element e, SimSummary& r) { return assign(read_u64(e), r.queries); }},
    {"avg_top1_similarity", true, true,
     [](element e, SimSummary& r) { return assign(read_f32(e), r.avg_top1_similarity); }},
    {"low_similarity_queries", true, true,
     [](element e, SimSummary& r) { return assign(read_u64(e), r.low_similarity_queries); }},
    {"no_match_queries", true, true,
     [](element e, SimSummary& r) { return assign(read_u64(e), r.no_match_queries); }},
    {"top1_freq", false, false,
     [](element e, SimSummary& r) {
       return assign(read_list<DocFreq>(e, read_doc_freq), r.top1_freq);
     }},
    {"low_similarity_query_ids", false, false,
     [](element e, SimSummary& r) {
       return assign(read_text_list(e), r.low_similarity_query_ids);
     }},
    {"no_match_query_ids", false, false,
     [](element e, SimSummary& r) { return assign(read_text_list(e), r.no_match_query_ids); }},
};

const Field<RankedChunk> RANKED_CHUNK_FIELDS[] = {
    {"chunk_id", true, true,
     [](element e, RankedChunk& r) { return assign(read_text(e), r.chunk_id); }},
    {"score", true, true, [](element e, RankedChunk& r) { return assign(read_f32(e), r.score); }},
};

Result<RankedChunk> read_ranked_chunk(element e) {
  return read_record<RankedChunk>(e, RANKED_CHUNK_FIELDS, "a ranked chunk record");
}

// A one-field record: the object form needs `ranked`, and the array form is a one-element array
// holding the list.
const Field<RetrievalResult> RETRIEVAL_RESULT_FIELDS[] = {
    {"ranked", true, true,
     [](element e, RetrievalResult& r) {
       return assign(read_list<RankedChunk>(e, read_ranked_chunk), r.ranked);
     }},
};

Result<RetrievalResult> read_retrieval_result(element e) {
  return read_record<RetrievalResult>(e, RETRIEVAL_RESULT_FIELDS, "a retrieval record");
}

// Both thresholds are optional, so a config given as {} or [] reads as a record whose thresholds
// keep their defaults.
const Field<ReportConfig> REPORT_CONFIG_FIELDS[] = {
    {"low_sim_threshold", false, false,
     [](element e, ReportConfig& r) { return assign(read_f32(e), r.low_sim_threshold); }},
    {"no_match_threshold", false, false,
     [](element e, ReportConfig& r) { return assign(read_f32(e), r.no_match_threshold); }},
};

// sim_summary may be left out of an object but is the required first element of the array form.
const Field<JsonReport> JSON_REPORT_FIELDS[] = {
    {"sim_summary", false, true,
     [](element e, JsonReport& r) {
       // Goes through read_optional_record, so an explicit null leaves no summary. As the first
       // array element it must still be present, if only as null.
       return read_optional_record<SimSummary>(e, SIM_SUMMARY_FIELDS, "a summary record",
                                               r.sim_summary);
     }},
    {"retrievals", false, false,
     [](element e, JsonReport& r) {
       return assign(read_list<RetrievalResult>(e, read_retrieval_result), r.retrievals);
     }},
    {"config", false, false,
     [](element e, JsonReport& r) {
       return read_optional_record<ReportConfig>(e, REPORT_CONFIG_FIELDS, "a configuration record",
                                                 r.config);
     }},
};

// `data` holds `length` bytes followed by at least SIMDJSON_PADDING readable bytes.
Result<JsonReport> parse_padded(const char* data, std::size_t length, simdjson::error_code& error) {
  // Any exception from the parser or from allocation becomes an error result instead of escaping
  // the reader.
  try {
    simdjson::dom::parser parser;
    element root;
    // The false argument stops simdjson from copying the input into a padded buffer of its own,
    // which is why the caller must supply the padding.
    error = parser.parse(data, length, false).get(root);
    // A JSON refusal leaves its code in `error` for lifted_refusal. Value-rule failures after a
    // successful parse leave `error` at SUCCESS.
    if (error) {
      return fail(simdjson::error_message(error));
    }
    return read_record<JsonReport>(root, JSON_REPORT_FIELDS, "a report record");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// A float of the streaming reader equals the reference's, or is its neighbour of the same
// sign: the reference rounds a decimal text twice (to a double, then to a float), which moves a
// value lying within a double's rounding of the point halfway between two floats to the other
// one.
bool same_float(float want, float got) {
  // Identical bits match first, which also matches two NaNs of the same pattern and keeps +0 apart
  // from -0.
  if (std::bit_cast<std::uint32_t>(want) == std::bit_cast<std::uint32_t>(got)) {
    return true;
  }
  // Otherwise only the adjacent float in the direction of `got` matches. Example: a want of 1.0f
  // accepts 1.0f plus one ulp but not plus two, and never a float of the other sign. A NaN want
  // matches only by its bits.
  return std::signbit(want) == std::signbit(got) && !std::isnan(want) &&
         std::nextafter(want, got) == got;
}

// Hexadecimal float text shows every bit, so a one-ulp difference is visible in the message.
std::string float_text(float f) { return fmt::format("{:a}", static_cast<double>(f)); }

// Compares entries in order, returning an empty string when they are equal.
std::string compare_freq(const std::vector<DocFreq>& want, const std::vector<DocFreq>& got,
                         const std::string& where) {
  if (want.size() != got.size()) {
    return where + ": " + std::to_string(want.size()) + " entries expected, " +
           std::to_string(got.size()) + " read";
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].doc_id != got[i].doc_id || want[i].count != got[i].count) {
      return where + " entry " + std::to_string(i) + " differs";
    }
  }
  return {};
}

std::string compare_summary(const SimSummary& want, const SimSummary& got) {
  // Checks run in a fixed order: counts, the average, the id lists, then top1_freq. The first
  // difference in that order is the one reported.
  if (want.queries != got.queries || want.low_similarity_queries != got.low_similarity_queries ||
      want.no_match_queries != got.no_match_queries) {
    return "summary counts differ";
  }
  if (!same_float(want.avg_top1_similarity, got.avg_top1_similarity)) {
    return "avg_top1_similarity: " + float_text(want.avg_top1_similarity) + " expected, " +
           float_text(got.avg_top1_similarity) + " read";
  }
  if (want.low_similarity_query_ids != got.low_similarity_query_ids ||
      want.no_match_query_ids != got.no_match_query_ids) {
    return "summary id lists differ";
  }
  return compare_freq(want.top1_freq, got.top1_freq, "top1_freq");
}

std::string compare_retrievals(const std::vector<RetrievalResult>& want,
                               const std::vector<RetrievalResult>& got) {
  if (want.size() != got.size()) {
    return std::to_string(want.size()) + " retrievals expected, " + std::to_string(got.size()) +
           " read";
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i].ranked;
    const auto& g = got[i].ranked;
    if (w.size() != g.size()) {
      return "retrieval " + std::to_string(i) + " ranks a different number of chunks";
    }
    for (std::size_t j = 0; j < w.size(); ++j) {
      if (w[j].chunk_id != g[j].chunk_id) {
        return "retrieval " + std::to_string(i) + " chunk " + std::to_string(j) +
               ": chunk ids differ";
      }
      if (!same_float(w[j].score, g[j].score)) {
        return "retrieval " + std::to_string(i) + " chunk " + std::to_string(j) + ": score " +
               float_text(w[j].score) + " expected, " + float_text(g[j].score) + " read";
      }
    }
  }
  return {};
}

}  // namespace

// Copies the text into a padded buffer. An exception from the copy becomes the error with
// json_error left at SUCCESS, so it is judged as a value error.
ReferenceReport parse_report_text(std::string_view text) {
  ReferenceReport out;
  try {
    simdjson::padded_string padded(text);
    out.report = parse_padded(padded.data(), padded.size(), out.json_error);
  } catch (const std::exception& e) {
    out.report = fail(e.what());
  }
  return out;
}

bool lifted_refusal(simdjson::error_code code) {
  // Only these three codes excuse the streaming reader; every other JSON refusal must be matched
  // by it.
  return code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR ||
         code == simdjson::DEPTH_ERROR;
}

// The presence of each optional block is checked before its contents, so a one-sided block is
// reported as such and never dereferenced.
std::string compare_report_records(const JsonReport& want, const JsonReport& got) {
  if (want.sim_summary.has_value() != got.sim_summary.has_value()) {
    return "one reader has a summary, the other none";
  }
  if (want.sim_summary) {
    if (std::string diff = compare_summary(*want.sim_summary, *got.sim_summary); !diff.empty()) {
      return diff;
    }
  }
  if (std::string diff = compare_retrievals(want.retrievals, got.retrievals); !diff.empty()) {
    return diff;
  }
  if (want.config.has_value() != got.config.has_value()) {
    return "one reader has a configuration block, the other none";
  }
  // The thresholds may differ only within same_float's one-ulp allowance.
  if (want.config &&
      (!same_float(want.config->low_sim_threshold, got.config->low_sim_threshold) ||
       !same_float(want.config->no_match_threshold, got.config->no_match_threshold))) {
    return "the thresholds differ";
  }
  return {};
}

std::string compare_report_readers(std::string_view text, std::size_t buffer_size) {
  ReferenceReport want = parse_report_text(text);
  // Both readers run before any verdict, so every text exercises the streaming reader even when
  // its answer is not compared.
  Result<JsonReport> got = compare_runs::parse_report(text, buffer_size);
  if (lifted_refusal(want.json_error)) {
    return {};
  }
  // Any other JSON refusal requires the streaming reader to refuse as well, though not with the
  // same message.
  if (want.json_error != simdjson::SUCCESS) {
    return got ? "the reference refuses the text as JSON (" + want.report.error().describe() +
                     "), the streaming reader accepts it"
               : std::string();
  }
  // Once the DOM parsed, both readers must agree on acceptance. When both refuse, their described
  // errors must match word for word.
  if (!want.report || !got) {
    std::string w = want.report ? "accepted" : want.report.error().describe();
    std::string g = got ? "accepted" : got.error().describe();
    return w == g ? std::string() : "reference: " + w + "; streaming: " + g;
  }
  return compare_report_records(*want.report, *got);
}

}  // namespace kelvane::reference
