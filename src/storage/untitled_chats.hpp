#pragma once
// Untitled chats show the start of their first question. Chats written before that was
// kept on the chat record (`firstQuestion`) would show the untitled text until their next
// send; one pass at open fills it in for them.
#include <cstddef>

namespace zv::storage {

class ObjectStore;

// Gives every chat without a title and without `firstQuestion` the start of its first
// shown question. One transaction; leaves `updated` and the list order alone. Yields the
// number of chats filled; throws StoreError on a store failure.
std::size_t fillFirstQuestions(ObjectStore& store);

}  // namespace zv::storage
