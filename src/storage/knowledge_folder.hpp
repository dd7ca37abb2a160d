#pragma once
// The rule for a chat's `knowledgeBasePath`: the real path (links resolved) of an
// existing directory other than the file-system root. Storing the real path keeps the
// folder's meaning fixed even when a link on the way is changed later.
#include <string>
#include <string_view>

namespace zv::storage {

struct KnowledgeFolderCheck {
  std::string path;   // the form to store, when `error` is empty
  std::string error;  // why the path cannot be a knowledge folder
  bool ok() const { return error.empty(); }
};

KnowledgeFolderCheck checkKnowledgeFolder(std::string_view path);

}  // namespace zv::storage
