#pragma once
// The core's own failure texts and their catalogue codes. A failure record keeps its text
// (logs and older pages read it) and gains `errorKey`, so the page shows the text in the
// interface language. Texts that come from elsewhere (a server's answer, the system) have
// no code and reach the page as they are.
#include <string_view>

#include "util/json.hpp"

namespace zv {

// The code of one of the core's failure texts; nullptr when it has none.
const char* failureKeyFor(std::string_view error);

// Adds `errorKey` to a failure record ({ success: false, error }) that has none and whose
// text has a code. A text of the form "<own text>: <detail>" gets the code of its own text and
// `errorParams.detail`, so the page shows the detail after the text in its language.
// Anything else stays as it is.
void addFailureKey(Json& result);

// The failure record of one of the core's own texts (`text`) whose cause said `detail`:
// `error` is the cause's own words (or `text` without any), `errorKey` the code of `text` and
// `errorParams.detail` the cause.
Json failureWithDetail(std::string_view text, std::string_view detail);

}  // namespace zv
