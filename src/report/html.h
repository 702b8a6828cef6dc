#pragma once
// The self-contained HTML pages of explain and compare-query. A page is built as one line of
// markup; every text that comes from the corpus or the user (query, chunk ids, document ids)
// passes through html_escape, so no input can open or close an element or an attribute.

#include <string>
#include <string_view>
#include <vector>

#include "retrieval/run.h"

namespace kelvane::report {

// The text with "&" replaced first (so later entities are not escaped again), then "<", ">",
// the double quote and the apostrophe replaced by &lt; &gt; &quot; &#39;.
std::string html_escape(std::string_view text);

// The explain page: every hit with its total score, similarity, keyword overlap (with its
// normalised value), phrase match (yes/no) and token count.
std::string explain_page(std::string_view query, const std::vector<retrieval::ExplainedHit>& hits);

// The compare page: every given hit with its ranking score, similarity and keyword overlap.
std::string compare_page(std::string_view query, const std::vector<retrieval::ExplainedHit>& hits);

}  // namespace kelvane::report
