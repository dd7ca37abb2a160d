/*
 * Builds the three knowledge-folder tools on one shared call path. Each tool's execute reads and
 * cleans its input on the calling thread, then hands a closure to Call::run. Call::run looks up
 * the chat's folder through the repository, runs the closure on the worker pool, masks the answer
 * and passes it to done unless the returned cancel function ran first. Each closure checks
 * containment by spelling before calling the file functions. Repository failures are logged and
 * turned into answers or nothing, never thrown.
 */
#include "tools/knowledge_tools.hpp"

#include <atomic>
#include <filesystem>
#include <memory>

#include "storage/knowledge_folder.hpp"
#include "storage/repository.hpp"
#include "storage/text.hpp"
#include "tools/knowledge_paths.hpp"
#include "util/log.hpp"
#include "util/worker_pool.hpp"

namespace zv::tools {

namespace {

const log::Logger logger;  // the texts carry their own tags

constexpr const char* kNoContext = "无法获取当前会话上下文。";
constexpr const char* kNoFolder = "知识库未配置，请先选择知识库文件夹。";

// A missing field, or one holding a number or null, reads as "", the same as an omitted one.
std::string text(const Json& input, const char* field) {
  auto it = input.find(field);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json schema(Json properties, std::vector<std::string> required) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  // Without required fields the schema has no "required" key, as with the list tool.
  if (!required.empty()) s["required"] = required;
  return s;
}

// One tool call: the folder is looked up, then `work(folder)` runs on the pool; its
// answer (masked) comes back unless the call was abandoned.
struct Call {
  const char* logTag;
  const char* failurePrefix;
  // References: every copy of Call captured by a tool's execute shares one repository and one
  // pool.
  storage::ChatRepository& chats;
  WorkerPool& pool;

  ToolCancel run(const ToolExecutionContext& context, ToolDone done,
                 std::function<std::string(const std::string& folder, const std::atomic<bool>& stop)> work) const {
    // Shared so the job, the completion closure and the returned cancel function all see one flag,
    // which lives as long as the last of them.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::string chatId = context.chatId;
    // Early failures answer synchronously and return an empty cancel; nothing is queued.
    if (chatId.empty()) {
      done(kNoContext);
      return {};
    }
    // The closures capture these plain values rather than this, so the running job does not depend
    // on the Call object.
    const char* tag = logTag;
    const char* prefix = failurePrefix;
    WorkerPool* workers = &pool;
    // The repository lookup happens on the calling thread, before the job is queued.
    auto folder = getCurrentChatKnowledgeBasePath(chats, chatId);
    if (!folder) {
      done(kNoFolder);
      return {};
    }
    workers->run(
        [tag, prefix, folder = *folder, stop, work]() -> std::string {
          try {
            return maskKnowledgeBaseAnswer(work(folder, *stop), folder);
          } catch (const std::exception& e) {
            logger.error(std::string(tag) + " 执行失败:", e.what());
            std::string message = e.what();
            return maskKnowledgeBaseAnswer(prefix + (message.empty() ? std::string("未知错误") : message), folder);
          }
        },
        [stop, done](std::string answer) {
          // A cancelled call drops its answer. The work itself runs on unless it watches stop, and
          // only the search passes stop on.
          if (!stop->load()) done(std::move(answer));
        });
    return [stop] { stop->store(true); };
  }
};

}  // namespace

std::string maskKnowledgeBaseAnswer(const std::string& answer, const std::string& folder) {
  // The stored spelling is masked first, then the canonical location when it differs, e.g. a
  // folder reached through a symbolic link. If canonical fails, only the first pass applies.
  std::string out = maskKnowledgeBasePath(answer, folder);
  std::error_code ec;
  auto real = std::filesystem::canonical(std::filesystem::path(folder), ec);
  if (!ec && slashForm(real.string()) != slashForm(folder)) out = maskKnowledgeBasePath(out, real.string());
  return out;
}

std::optional<std::string> getCurrentChatKnowledgeBasePath(storage::ChatRepository& chats, const std::string& chatId) {
  // "0" counts as no chat, like "".
  if (chatId.empty() || chatId == "0") return std::nullopt;
  auto result = chats.getChatById(chatId);
  if (!result) {
    logger.error("[getCurrentChatKnowledgeBasePath] 获取会话知识库路径失败:", result.message());
    return std::nullopt;
  }
  const auto& chat = result.value();
  // A missing chat, a non-object record or a non-string field all give "", which becomes nothing.
  std::string path = chat && chat->is_object() ? text(*chat, "knowledgeBasePath") : std::string();
  return path.empty() ? std::nullopt : std::optional<std::string>(path);
}

void savePendingKnowledgeBasePath(storage::ChatRepository& chats, const std::string& chatId,
                                  const std::string& pending) {
  if (pending.empty()) return;
  auto folder = storage::checkKnowledgeFolder(pending);
  if (!folder.ok()) {
    logger.error("[savePendingKnowledgeBasePath] 保存待定知识库路径失败:", folder.error);
    return;
  }
  // The path from the check is stored, not the raw pending text.
  auto r = chats.updateChat(chatId, Json{{"knowledgeBasePath", folder.path}});
  if (!r) logger.error("[savePendingKnowledgeBasePath] 保存待定知识库路径失败:", r.message());
}

ToolDefinition knowledgeBaseListTool(storage::ChatRepository& chats, WorkerPool& pool) {
  ToolDefinition t;
  t.title = "Knowledge Base · List";
  t.description = "列出当前会话绑定知识库中的文件和目录，可选指定子目录。";
  t.inputSchema = schema(
      {{"folder", {{"type", "string"}, {"description", "可选子目录，例如 \"docs\" 或 \"docs/guides\"。省略时列出知识库根目录。"}}}},
      {});
  Call call{"[knowledgeBaseListTool]", "知识库目录读取失败：", chats, pool};
  t.execute = [call](const Json& input, const ToolExecutionContext& context, ToolDone done) -> ToolCancel {
    // An empty or fully cancelled path such as ".." becomes "", which lists the folder's root.
    std::string relative = normalizeRelativePath(storage::trimText(text(input, "folder")));
    return call.run(context, std::move(done), [relative](const std::string& folder, const std::atomic<bool>&) {
      std::string target = joinKnowledgeBasePath(folder, relative);
      if (!isInsideKnowledgeBase(folder, target)) return std::string(kOutsideKnowledgeBase);
      return listDirectory(folder, target, knowledgeBaseDisplayPath(relative));
    });
  };
  return t;
}

ToolDefinition knowledgeBaseReadTool(storage::ChatRepository& chats, WorkerPool& pool) {
  ToolDefinition t;
  t.title = "Knowledge Base · Read";
  t.description = "读取当前知识库中的文件内容。请先通过目录工具确认文件名。";
  t.inputSchema = schema(
      {{"file",
        {{"type", "string"}, {"minLength", 1}, {"description", "要读取的文件名或相对路径，例如 \"docs/intro.md\"。"}}}},
      {"file"});
  t.validationTexts["file"] = "请输入要读取的文件名。";
  Call call{"[knowledgeBaseReadTool]", "知识库文件读取失败：", chats, pool};
  t.execute = [call](const Json& input, const ToolExecutionContext& context, ToolDone done) -> ToolCancel {
    std::string relative = normalizeRelativePath(text(input, "file"));
    return call.run(context, std::move(done), [relative](const std::string& folder, const std::atomic<bool>&) {
      // Checked inside the job, so a chat without a folder gets kNoFolder before this text.
      if (relative.empty()) return std::string("读取未执行：请输入要读取的文件名。");
      std::string target = joinKnowledgeBasePath(folder, relative);
      if (!isInsideKnowledgeBase(folder, target)) return std::string(kOutsideKnowledgeBase);
      return readFile(folder, target, knowledgeBaseDisplayPath(relative));
    });
  };
  return t;
}

ToolDefinition knowledgeBaseSearchTool(storage::ChatRepository& chats, WorkerPool& pool, SearchLimits limits) {
  ToolDefinition t;
  t.title = "Knowledge Base · Search";
  t.description =
      "在绑定的知识库目录中搜索文本内容，默认搜索整个知识库，可选限定子目录。注意：该搜索为精确匹配，行为类似 grep，"
      "不进行模糊匹配，支持标准正则表达式（复杂正则可能因性能限制而超时）。";
  t.inputSchema = schema(
      {{"query",
        {{"type", "string"},
         {"minLength", 1},
         {"description", "要搜索的关键词或正则表达式（精确匹配，类似 grep；复杂正则可能导致超时）。"}}},
       {"folder", {{"type", "string"}, {"description", "可选子目录，用于限制搜索范围，例如 \"docs/reference\"。"}}}},
      {"query"});
  t.validationTexts["query"] = "请输入要搜索的关键词。";
  Call call{"[knowledgeBaseSearchTool]", "知识库搜索失败：", chats, pool};
  limits.budget = std::chrono::milliseconds(5000);
  t.execute = [call, limits](const Json& input, const ToolExecutionContext& context, ToolDone done) -> ToolCancel {
    // The query is trimmed, so leading and trailing spaces of a pattern are dropped. An empty
    // query is refused synchronously, before any folder lookup.
    std::string query = storage::trimText(text(input, "query"));
    if (query.empty()) {
      done("搜索未执行：请输入要搜索的关键词。");
      return {};
    }
    std::string relative = normalizeRelativePath(storage::trimText(text(input, "folder")));
    return call.run(context, std::move(done),
                    [relative, query, limits](const std::string& folder, const std::atomic<bool>& stop) {
                      std::string target = joinKnowledgeBasePath(folder, relative);
                      if (!isInsideKnowledgeBase(folder, target)) return std::string(kOutsideKnowledgeBase);
                      // The shared stop flag is passed by address, so cancelling abandons the
                      // walk.
                      return findString(folder, target, query, knowledgeBaseDisplayPath(relative), limits, &stop);
                    });
  };
  return t;
}

void registerKnowledgeBaseTools(BuiltInTools& tools, storage::ChatRepository& chats, WorkerPool& pool,
                                SearchLimits searchLimits) {
  // These names are the registry keys; only the search tool receives searchLimits.
  tools.add("knowledgeBase_list", knowledgeBaseListTool(chats, pool));
  tools.add("knowledgeBase_read", knowledgeBaseReadTool(chats, pool));
  tools.add("knowledgeBase_search", knowledgeBaseSearchTool(chats, pool, searchLimits));
}

}  // namespace zv::tools
