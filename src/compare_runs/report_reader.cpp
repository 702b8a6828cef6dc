// Reading a stored report into the read-side records, as a stream straight from the open file:
// util::JsonStream checks the grammar and converts the numbers, the value rules (what each field
// accepts, null, repeated keys, records written as arrays) are ours. Only the fixed record
// structure is walked by recursion, so its depth is bounded by that structure; every other
// value is skipped by the stream without recursion.
//
// The first broken value rule does not end the reading: the rest of the text is still read, so
// that malformed JSON anywhere in the file is the error given, and a key repeated in an object
// that encloses the broken value is given in its place (the smallest such key, in byte order).
// The error is thus the same whatever the order in which the faults stand in the file.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <span>
#include <unordered_set>

#include "compare_runs/compare_runs.h"
#include "util/files.h"
#include "util/json_stream.h"

namespace kelvane::compare_runs {
namespace {

using util::JsonKind;
using util::JsonNumber;
using util::JsonStream;

const char* number_kind_name(const JsonNumber& n) {
  if (!n.integer) {
    return "number with a fraction or exponent";
  }
  return n.integer_within_64_bits() ? "integer" : "integer beyond 64 bits";
}

const char* kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      return "object";
    case JsonKind::String:
      return "string";
    case JsonKind::Bool:
      return "boolean";
    case JsonKind::Null:
      return "null";
    case JsonKind::Number:
      break;
  }
  return "number";
}

// A key as text: each lone surrogate, kept in a key as its three-byte form so that distinct keys
// stay distinct, shown as U+FFFD. The other bytes of a key are valid UTF-8.
std::string key_text(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto lead = static_cast<unsigned char>(key[i]);
    if (lead == 0xED && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) >= 0xA0) {
      out += "\xEF\xBF\xBD";
      i += 2;
    } else {
      out += key[i];
    }
  }
  return out;
}

// A failure of the stream itself (malformed JSON or a read error): the reading stops.
tl::unexpected<Error> stream_failure(const JsonStream& in) { return fail(in.error()); }

// Takes the value of the wrong kind and fails with its kind and the expected one.
tl::unexpected<Error> invalid_type(JsonStream& in, JsonKind kind, std::string_view expected) {
  const char* name = kind_name(kind);
  if (kind == JsonKind::Number) {
    JsonNumber n;
    if (!in.read_number(n)) {
      return stream_failure(in);
    }
    name = number_kind_name(n);
  } else if (!in.skip_value()) {
    return stream_failure(in);
  }
  return fail(fmt::format("invalid type: {}, expected {}", name, expected));
}

// Every reader below takes exactly one value. When it fails with the stream still sound, the
// value has been taken whole and the caller can read on.

// One number, or the type error naming `expected` for any other kind of value.
Result<JsonNumber> read_number_value(JsonStream& in, std::string_view expected) {
  JsonKind kind{};
  if (!in.peek_kind(kind)) {
    return stream_failure(in);
  }
  if (kind != JsonKind::Number) {
    return invalid_type(in, kind, expected);
  }
  JsonNumber n;
  if (!in.read_number(n)) {
    return stream_failure(in);
  }
  return n;
}

Result<std::uint64_t> read_u64(JsonStream& in) {
  KV_TRY(const JsonNumber n, read_number_value(in, "an unsigned 64-bit integer"));
  if (!n.integer_within_64_bits()) {
    return fail(
        fmt::format("invalid type: {}, expected an unsigned 64-bit integer", number_kind_name(n)));
  }
  if (n.negative && n.magnitude != 0) {
    constexpr auto MAX_INT64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::int64_t v = n.magnitude > MAX_INT64 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(n.magnitude);
    return fail(fmt::format("invalid value: {}, expected an unsigned 64-bit integer", v));
  }
  return n.magnitude;
}

// Any JSON number, as the nearest 32-bit float.
Result<float> read_f32(JsonStream& in) {
  KV_TRY(const JsonNumber n, read_number_value(in, "a number"));
  return n.f32;
}

// A lone surrogate escape, well-formed JSON but no character, reads as U+FFFD.
Result<std::string> read_text(JsonStream& in) {
  JsonKind kind{};
  if (!in.peek_kind(kind)) {
    return stream_failure(in);
  }
  if (kind != JsonKind::String) {
    return invalid_type(in, kind, "a string");
  }
  std::string out;
  if (!in.read_string(out)) {
    return stream_failure(in);
  }
  return out;
}

template <typename T>
Status assign(Result<T> value, T& out) {
  if (!value) {
    return fail(std::move(value.error()));
  }
  out = std::move(*value);
  return {};
}

// The elements after a broken one are still read, as skipped values.
template <typename T, typename ReadItem>
Result<std::vector<T>> read_list(JsonStream& in, ReadItem read_item) {
  JsonKind kind{};
  if (!in.peek_kind(kind)) {
    return stream_failure(in);
  }
  if (kind != JsonKind::Array) {
    return invalid_type(in, kind, "a list");
  }
  bool empty = false;
  if (!in.begin_array(empty)) {
    return stream_failure(in);
  }
  std::vector<T> out;
  std::optional<Error> broken;
  for (std::size_t index = 0; !empty; ++index) {
    if (broken) {
      if (!in.skip_value()) {
        return stream_failure(in);
      }
    } else if (Result<T> value = read_item(in); value) {
      out.push_back(std::move(*value));
    } else if (in.failed()) {
      return fail(std::move(value.error()));
    } else {
      broken = std::move(value.error()).with_context(fmt::format("element {}", index));
    }
    bool more = false;
    if (!in.next_element(more)) {
      return stream_failure(in);
    }
    empty = !more;
  }
  if (broken) {
    return fail(std::move(*broken));
  }
  return out;
}

// One field of a record: its key, whether a missing key fails (object form) or a missing
// element fails (array form), and how its value is read into the record.
template <typename T>
struct Field {
  std::string_view name;
  bool required;
  bool required_in_array;
  Status (*read)(JsonStream&, T&);
};

template <typename T>
Status read_field(const Field<T>& field, JsonStream& in, T& out) {
  if (auto s = field.read(in, out); !s) {
    if (in.failed()) {
      return s;
    }
    return fail(std::move(s.error()).with_context(fmt::format("field `{}`", field.name)));
  }
  return {};
}

// The object form. A repeated key fails whatever the values are, even when a value broke a rule
// first; the keys of the object are kept to find it.
template <typename T>
Status read_object_fields(JsonStream& in, std::span<const Field<T>> fields, T& out) {
  bool empty = false;
  if (!in.begin_object(empty)) {
    return stream_failure(in);
  }
  std::unordered_set<std::string> keys;
  std::optional<std::string> repeated;  // the smallest key seen twice
  std::optional<Error> broken;
  std::vector<bool> seen(fields.size(), false);
  std::string key;
  while (!empty) {
    if (!in.read_key(key)) {
      return stream_failure(in);
    }
    if (!keys.insert(key).second && (!repeated || key < *repeated)) {
      repeated = key;
    }
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const Field<T>& f) { return f.name == key; });
    if (repeated || broken || it == fields.end()) {
      if (!in.skip_value()) {  // an unknown key, or nothing more to keep
        return stream_failure(in);
      }
    } else {
      seen[static_cast<std::size_t>(it - fields.begin())] = true;
      if (auto s = read_field(*it, in, out); !s) {
        if (in.failed()) {
          return s;
        }
        broken = std::move(s.error());
      }
    }
    bool more = false;
    if (!in.next_member(more)) {
      return stream_failure(in);
    }
    empty = !more;
  }
  if (repeated) {
    return fail(fmt::format("duplicate field `{}`", key_text(*repeated)));
  }
  if (broken) {
    return fail(std::move(*broken));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) {
      return fail(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return {};
}

// The array form: the elements are the field values in declaration order.
template <typename T>
Status read_array_fields(JsonStream& in, std::span<const Field<T>> fields, T& out) {
  bool empty = false;
  if (!in.begin_array(empty)) {
    return stream_failure(in);
  }
  std::size_t count = 0;
  std::optional<Error> broken;
  while (!empty) {
    if (!broken && count == fields.size()) {
      broken = Error(fmt::format("invalid length: more than {} elements", fields.size()));
    }
    if (broken) {
      if (!in.skip_value()) {
        return stream_failure(in);
      }
    } else if (auto s = read_field(fields[count], in, out); !s) {
      if (in.failed()) {
        return s;
      }
      broken = std::move(s.error());
    } else {
      ++count;
    }
    bool more = false;
    if (!in.next_element(more)) {
      return stream_failure(in);
    }
    empty = !more;
  }
  if (broken) {
    return fail(std::move(*broken));
  }
  for (std::size_t i = count; i < fields.size(); ++i) {
    if (fields[i].required_in_array) {
      return fail(fmt::format("invalid length {}: missing element `{}`", count, fields[i].name));
    }
  }
  return {};
}

template <typename T>
Result<T> read_record(JsonStream& in, std::span<const Field<T>> fields, std::string_view what) {
  JsonKind kind{};
  if (!in.peek_kind(kind)) {
    return stream_failure(in);
  }
  T out{};
  Status status;
  if (kind == JsonKind::Object) {
    status = read_object_fields(in, fields, out);
  } else if (kind == JsonKind::Array) {
    status = read_array_fields(in, fields, out);
  } else {
    return invalid_type(in, kind, what);
  }
  if (!status) {
    return fail(std::move(status.error()));
  }
  return out;
}

// null stands for an absent optional record.
template <typename T>
Status read_optional_record(JsonStream& in, std::span<const Field<T>> fields, std::string_view what,
                            std::optional<T>& out) {
  JsonKind kind{};
  if (!in.peek_kind(kind)) {
    return stream_failure(in);
  }
  if (kind == JsonKind::Null) {
    out.reset();
    return in.read_literal() ? Status{} : stream_failure(in);
  }
  Result<T> value = read_record(in, fields, what);
  if (!value) {
    return fail(std::move(value.error()));
  }
  out = std::move(*value);
  return {};
}

Result<std::vector<std::string>> read_text_list(JsonStream& in) {
  return read_list<std::string>(in, read_text);
}

const Field<DocFreq> DOC_FREQ_FIELDS[] = {
    {"doc_id", true, true,
     [](JsonStream& in, DocFreq& r) { return assign(read_text(in), r.doc_id); }},
    {"count", true, true, [](JsonStream& in, DocFreq& r) { return assign(read_u64(in), r.count); }},
};

Result<DocFreq> read_doc_freq(JsonStream& in) {
  return read_record<DocFreq>(in, DOC_FREQ_FIELDS, "a document count record");
}

const Field<SimSummary> SIM_SUMMARY_FIELDS[] = {
    {"queries", true, true,
     [](JsonStream& in, SimSummary& r) { return assign(read_u64(in), r.queries); }},
    {"avg_top1_similarity", true, true,
     [](JsonStream& in, SimSummary& r) { return assign(read_f32(in), r.avg_top1_similarity); }},
    {"low_similarity_queries", true, true,
     [](JsonStream& in, SimSummary& r) { return assign(read_u64(in), r.low_similarity_queries); }},
    {"no_match_queries", true, true,
     [](JsonStream& in, SimSummary& r) { return assign(read_u64(in), r.no_match_queries); }},
    {"top1_freq", false, false,
     [](JsonStream& in, SimSummary& r) {
       return assign(read_list<DocFreq>(in, read_doc_freq), r.top1_freq);
     }},
    {"low_similarity_query_ids", false, false,
     [](JsonStream& in, SimSummary& r) {
       return assign(read_text_list(in), r.low_similarity_query_ids);
     }},
    {"no_match_query_ids", false, false,
     [](JsonStream& in, SimSummary& r) {
       return assign(read_text_list(in), r.no_match_query_ids);
     }},
};

const Field<RankedChunk> RANKED_CHUNK_FIELDS[] = {
    {"chunk_id", true, true,
     [](JsonStream& in, RankedChunk& r) { return assign(read_text(in), r.chunk_id); }},
    {"score", true, true,
     [](JsonStream& in, RankedChunk& r) { return assign(read_f32(in), r.score); }},
};

Result<RankedChunk> read_ranked_chunk(JsonStream& in) {
  return read_record<RankedChunk>(in, RANKED_CHUNK_FIELDS, "a ranked chunk record");
}

const Field<RetrievalResult> RETRIEVAL_RESULT_FIELDS[] = {
    {"ranked", true, true,
     [](JsonStream& in, RetrievalResult& r) {
       return assign(read_list<RankedChunk>(in, read_ranked_chunk), r.ranked);
     }},
};

Result<RetrievalResult> read_retrieval_result(JsonStream& in) {
  return read_record<RetrievalResult>(in, RETRIEVAL_RESULT_FIELDS, "a retrieval record");
}

const Field<ReportConfig> REPORT_CONFIG_FIELDS[] = {
    {"low_sim_threshold", false, false,
     [](JsonStream& in, ReportConfig& r) { return assign(read_f32(in), r.low_sim_threshold); }},
    {"no_match_threshold", false, false,
     [](JsonStream& in, ReportConfig& r) { return assign(read_f32(in), r.no_match_threshold); }},
};

// sim_summary may be left out of an object but is the required first element of the array form.
const Field<JsonReport> JSON_REPORT_FIELDS[] = {
    {"sim_summary", false, true,
     [](JsonStream& in, JsonReport& r) {
       return read_optional_record<SimSummary>(in, SIM_SUMMARY_FIELDS, "a summary record",
                                               r.sim_summary);
     }},
    {"retrievals", false, false,
     [](JsonStream& in, JsonReport& r) {
       return assign(read_list<RetrievalResult>(in, read_retrieval_result), r.retrievals);
     }},
    {"config", false, false,
     [](JsonStream& in, JsonReport& r) {
       return read_optional_record<ReportConfig>(in, REPORT_CONFIG_FIELDS, "a configuration record",
                                                 r.config);
     }},
};

// The whole text as one report. Malformed JSON (or a read error) anywhere wins over a broken
// value rule, which is only given once the text has been read to its end.
Result<JsonReport> read_stream(JsonStream& in) {
  try {
    Result<JsonReport> report = read_record<JsonReport>(in, JSON_REPORT_FIELDS, "a report record");
    if (!in.failed()) {
      in.finish();
    }
    if (in.failed()) {
      in.drain();
      return fail(in.error());
    }
    return report;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

Result<JsonReport> parse_report(std::string_view json_text, std::size_t buffer_size) {
  JsonStream in(json_text, buffer_size);
  return read_stream(in);
}

Result<JsonReport> read_report(const std::filesystem::path& path, std::size_t buffer_size) {
  const std::string shown = util::path_text(path);
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return fail(os_error(errno).with_context("opening " + shown));
  }
  try {
    JsonStream in(file.get(), buffer_size);
    return with_context(read_stream(in), "parsing " + shown);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).with_context("parsing " + shown));
  }
}

}  // namespace kelvane::compare_runs
