#pragma once
// What the page needs for its first paint, handed over inside the document itself: the
// key-value entries, the settings and whether the core has finished its migrations. The
// page then draws its shell at once instead of asking for each over the bridge first.
#include <string>

#include "util/json.hpp"

namespace zv {
class Rpc;
}

namespace zv::host {

// Gathers { entries, settings, ready } through the bridge's own methods, as a page would
// ask for them. Call on the app thread.
Json firstDocumentData(Rpc& rpc);

// `html` with `data` as an inert JSON block (id "zv-first-document") at the end of its
// head, written so that no text in the data can end the block.
std::string withFirstDocumentData(std::string html, const Json& data);

}  // namespace zv::host
