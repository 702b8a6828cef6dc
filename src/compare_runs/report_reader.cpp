// Reading a stored report into the read-side records. simdjson gives the DOM with exact number
// kinds (signed, unsigned, double) and refuses malformed JSON, invalid UTF-8 and trailing text;
// the value rules (what each field accepts, null, repeated keys, records written as arrays) are
// ours. Only the fixed record structure is walked, so the recursion here is bounded by it;
// unknown values are skipped without being visited.

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <span>

#include "compare_runs/compare_runs.h"
#include "util/files.h"

namespace kelvane::compare_runs {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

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
  simdjson::dom::array array = e.get_array().value_unsafe();
  return array;
}

simdjson::dom::object as_object(element e) {
  simdjson::dom::object object = e.get_object().value_unsafe();
  return object;
}

tl::unexpected<Error> invalid_type(element e, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", kind_name(e.type()), expected));
}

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

Result<std::string> read_text(element e) {
  if (e.type() != element_type::STRING) {
    return invalid_type(e, "a string");
  }
  return std::string(e.get_string().value_unsafe());
}

template <typename T>
Status assign(Result<T> value, T& out) {
  if (!value) {
    return fail(std::move(value.error()));
  }
  out = std::move(*value);
  return {};
}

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
  bool required;
  bool required_in_array;
  Status (*read)(element, T&);
};

template <typename T>
Status read_field(const Field<T>& field, element value, T& out) {
  if (auto s = field.read(value, out); !s) {
    return fail(std::move(s.error()).with_context(fmt::format("field `{}`", field.name)));
  }
  return {};
}

// Every key of the object once; a repeated key fails whatever its values are.
Status check_unique_keys(simdjson::dom::object object) {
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
  if (auto s = check_unique_keys(object); !s) {
    return s;
  }
  std::vector<bool> seen(fields.size(), false);
  for (simdjson::dom::key_value_pair member : object) {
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
  for (std::size_t i = count; i < fields.size(); ++i) {
    if (fields[i].required_in_array) {
      return fail(fmt::format("invalid length {}: missing element `{}`", count, fields[i].name));
    }
  }
  return {};
}

template <typename T>
Result<T> read_record(element e, std::span<const Field<T>> fields, std::string_view what) {
  T out{};
  Status status;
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

const Field<DocFreq> DOC_FREQ_FIELDS[] = {
    {"doc_id", true, true, [](element e, DocFreq& r) { return assign(read_text(e), r.doc_id); }},
    {"count", true, true, [](element e, DocFreq& r) { return assign(read_u64(e), r.count); }},
};

Result<DocFreq> read_doc_freq(element e) {
  return read_record<DocFreq>(e, DOC_FREQ_FIELDS, "a document count record");
}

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

const Field<RetrievalResult> RETRIEVAL_RESULT_FIELDS[] = {
    {"ranked", true, true,
     [](element e, RetrievalResult& r) {
       return assign(read_list<RankedChunk>(e, read_ranked_chunk), r.ranked);
     }},
};

Result<RetrievalResult> read_retrieval_result(element e) {
  return read_record<RetrievalResult>(e, RETRIEVAL_RESULT_FIELDS, "a retrieval record");
}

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
Result<JsonReport> parse_padded(const char* data, std::size_t length) {
  try {
    simdjson::dom::parser parser;
    element root;
    auto error = parser.parse(data, length, false).get(root);
    if (error) {
      return fail(simdjson::error_message(error));
    }
    return read_record<JsonReport>(root, JSON_REPORT_FIELDS, "a report record");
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

// Reads the open file to its end in blocks, leaving SIMDJSON_PADDING zero bytes after the
// content. A text beyond the parser's capacity is refused as soon as it is seen.
Status read_padded(int fd, std::string& buffer, std::size_t& length) {
  constexpr std::size_t READ_BLOCK = 1 << 16;
  length = 0;
  while (true) {
    if (length > simdjson::SIMDJSON_MAXSIZE_BYTES) {
      return fail(fmt::format("report larger than {} bytes", simdjson::SIMDJSON_MAXSIZE_BYTES));
    }
    if (buffer.size() < length + READ_BLOCK) {
      buffer.resize(std::max(buffer.size() * 2, length + READ_BLOCK));
    }
    ssize_t n = ::read(fd, buffer.data() + length, READ_BLOCK);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(os_error(errno));
    }
    if (n == 0) {
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  buffer.resize(length);
  buffer.resize(length + simdjson::SIMDJSON_PADDING, '\0');
  return {};
}

}  // namespace

Result<JsonReport> parse_report(std::string_view json_text) {
  try {
    simdjson::padded_string padded(json_text);
    return parse_padded(padded.data(), padded.size());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<JsonReport> read_report(const std::filesystem::path& path) {
  const std::string shown = util::path_text(path);
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return fail(os_error(errno).with_context("opening " + shown));
  }
  try {
    std::string buffer;
    std::size_t length = 0;
    Result<JsonReport> report = [&]() -> Result<JsonReport> {
      if (auto s = read_padded(file.get(), buffer, length); !s) {
        return fail(std::move(s.error()));
      }
      return parse_padded(buffer.data(), length);
    }();
    return with_context(std::move(report), "parsing " + shown);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).with_context("parsing " + shown));
  }
}

}  // namespace kelvane::compare_runs
