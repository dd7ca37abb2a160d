#include "util/failure_keys.hpp"

#include <string>
#include <utility>

#include "util/result.hpp"

namespace zv {

namespace {

struct Entry {
  std::string_view text;
  const char* key;
};

// Whole texts. The interface catalogue holds each key in both languages, the Chinese text
// exactly as written here (a page test reads this table to check that).
constexpr Entry kExact[] = {
    {"会话不存在", "errors.chatNotFound"},
    {"获取会话配置失败", "errors.chatConfigReadFailed"},
    {"会话配置无效", "errors.chatConfigInvalid"},
    {"创建用户消息失败", "errors.createUserMessageFailed"},
    {"创建助手消息失败", "errors.createAssistantMessageFailed"},
    {"发送消息失败", "errors.sendFailed"},
    {"删除消息失败", "errors.deleteMessageFailed"},
    {"正在编辑其他消息，请稍后再试", "errors.editBusy"},
    {"消息内容不能为空", "errors.emptyMessage"},
    {"编辑消息失败", "errors.editFailed"},
    {"指定的消息不存在", "errors.messageNotFound"},
    {"获取消息失败", "errors.messageReadFailed"},
    {"获取聊天消息失败", "errors.chatMessagesReadFailed"},
    {"消息不属于指定会话", "errors.messageOfOtherChat"},
    {"未找到对应的用户消息", "errors.questionNotFound"},
    {"版本不存在", "errors.versionNotFound"},
    {"创建聊天失败", "errors.createChatFailed"},
    {"删除聊天失败", "errors.deleteChatFailed"},
    {"更新聊天失败", "errors.updateChatFailed"},
    {"查找下一个激活聊天失败", "errors.findNextChatFailed"},
    {"获取聊天列表失败", "errors.chatListFailed"},
    {"加载聊天失败", "errors.loadChatsFailed"},
    {"获取聊天失败", "errors.chatReadFailed"},
    {"获取聊天信息失败", "errors.chatInfoFailed"},
    {"检查聊天存在失败", "errors.chatCheckFailed"},
    {"图片不存在", "errors.imageNotFound"},
    {"读取图片失败", "errors.imageReadFailed"},
    {"打开图片失败", "errors.imageOpenFailed"},
    {"添加图片失败", "errors.addImageFailed"},
    {"删除图片失败", "errors.deleteImageFailed"},
    {"获取图片 URL 失败", "errors.imageUrlFailed"},
    {"获取图片记录失败", "errors.imageRecordFailed"},
    {"写入临时图片失败", "errors.tempImageFailed"},
    {"缓存图片失败", "errors.imageCacheFailed"},
    {"该会话正在处理消息，请稍后再试", "chat.processing"},
    // An answer's own error text (`errorMsg`) when nothing came back.
    {"已停止生成", "errors.stopped"},
    {"处理失败", "errors.processingFailed"},
};

// Between one of the texts above and the detail that follows it.
constexpr std::string_view kDetailSeparator = ": ";

// Texts followed by a detail (an id) that the page's text leaves out.
constexpr Entry kPrefixed[] = {
    {"聊天不存在: ", "errors.chatMissing"},
};

}  // namespace

const char* failureKeyFor(std::string_view error) {
  for (const auto& e : kExact)
    if (error == e.text) return e.key;
  for (const auto& e : kPrefixed)
    if (error.substr(0, e.text.size()) == e.text) return e.key;
  return nullptr;
}

namespace {

// "<own text>: <detail>": the code of the own text and the detail; no code otherwise.
std::pair<const char*, std::string_view> keyWithDetail(std::string_view error) {
  for (const auto& e : kExact) {
    if (error.size() <= e.text.size() + kDetailSeparator.size() || error.substr(0, e.text.size()) != e.text) continue;
    if (error.substr(e.text.size(), kDetailSeparator.size()) != kDetailSeparator) continue;
    return {e.key, error.substr(e.text.size() + kDetailSeparator.size())};
  }
  return {nullptr, {}};
}

}  // namespace

void addFailureKey(Json& result) {
  if (!result.is_object() || result.contains("errorKey")) return;
  auto success = result.find("success");
  auto error = result.find("error");
  if (success == result.end() || *success != false || error == result.end() || !error->is_string()) return;
  const auto& text = error->get_ref<const std::string&>();
  if (const char* key = failureKeyFor(text)) {
    result["errorKey"] = key;
  } else if (auto [detailKey, detail] = keyWithDetail(text); detailKey) {
    // `detail` points into the error text, which adding a field may move: copy it first.
    Json params{{"detail", detail}};
    result["errorKey"] = detailKey;
    result["errorParams"] = std::move(params);
  }
}

Json failureWithDetail(std::string_view text, std::string_view detail) { return toJson(Failure::withDetail(text, detail)); }

}  // namespace zv
