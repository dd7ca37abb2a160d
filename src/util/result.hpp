#pragma once
// The one shape of an operation's answer at the bridge:
//   { success: true, ...fields }  or  { success: false, error, errorKey, ...details }.
// Handlers build answers with `success()` and `Failure`; nothing else writes `success`.
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace zv {

// One failed operation. `error` is the text logs and older pages read; `code` is the
// interface catalogue code (sent as `errorKey`) the page words in its own language. With
// no code, the code of a known core text is filled in; a text from elsewhere (a server's
// answer, the system) goes without. A failure with no text (a cancelled dialog, work the
// page must do itself) carries only its details.
struct Failure {
  Failure(std::string errorText, std::string catalogueCode = {}, Json namedDetails = Json::object())
      : error(std::move(errorText)), code(std::move(catalogueCode)), details(std::move(namedDetails)) {}
  // Not done, with nothing to say but the details (the user cancelled, the page must act).
  static Failure withoutText(Json namedDetails) { return Failure({}, {}, std::move(namedDetails)); }
  // One of the core's own texts (`text`) whose cause said `detail`: `error` is the cause's
  // words (`text` without any), the code is that of `text` and `errorParams.detail` the
  // cause, so the page shows "<text>: <detail>" in its language.
  static Failure withDetail(std::string_view text, std::string_view detail);

  std::string error;
  std::string code;
  Json details;  // further named fields, written after the error
};

// The wire record of a failure, fields in the order above.
Json toJson(const Failure& failure);
// Lets a Failure stand wherever a Json answer is returned.
void to_json(Json& out, const Failure& failure);

// { success: true, ...fields }; `fields` must be an object (or null for none).
Json success(Json fields = nullptr);

// Whether a result record reports success.
bool succeeded(const Json& result);

}  // namespace zv
