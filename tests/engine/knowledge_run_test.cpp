// A run whose model lists, reads and searches the chat's knowledge folder, one step each,
// against a scripted model server: every answer reaches the model, none shows the folder.
#include <fstream>

#include "engine/engine_fixture.hpp"
#include "tools/knowledge_tools.hpp"
#include "util/worker_pool.hpp"

using namespace zv::engine::test;
using zv::Json;
namespace fs = std::filesystem;

class KnowledgeRunTest : public EngineFixture {};

TEST_F(KnowledgeRunTest, ListReadAndSearchReachTheModelMasked) {
  fs::path kb = fs::canonical(dir) / "My Notes";
  fs::create_directories(kb / "docs");
  std::ofstream(kb / "docs/intro.md") << "Welcome\nTODO: finish the intro\n";
  zv::WorkerPool pool(loop, 2);
  zv::tools::registerKnowledgeBaseTools(builtIns, storage->chats, pool);
  toolDb->setToolsEnabled(zv::tools::knowledgeBaseToolIds(), true);

  server.enqueue(paced({toolChunk("call_1", "knowledgeBase_list", R"({"folder":"docs"})"), finishChunk("tool_calls")}));
  server.enqueue(paced({toolChunk("call_2", "knowledgeBase_read", R"({"file":"../docs/intro.md"})"), finishChunk("tool_calls")}));
  server.enqueue(paced({toolChunk("call_3", "knowledgeBase_search", R"({"query":"todo"})"), finishChunk("tool_calls")}));
  // An error text from the file system names the missing file inside the folder.
  server.enqueue(paced({toolChunk("call_4", "knowledgeBase_read", R"({"file":"gone.md"})"), finishChunk("tool_calls")}));
  server.enqueue(paced({textChunk("done"), finishChunk("stop")}));

  Json created = engine->createChat("", kb.string());
  ASSERT_TRUE(created.value("success", false)) << created.dump();
  std::string chat = created["chat"]["id"];
  EXPECT_EQ(chatOf(chat)["knowledgeBasePath"], kb.string());
  send(chat, "look at my notes");
  ASSERT_TRUE(waitIdle(chat, std::chrono::seconds(60)));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The offered tools and the system notice name the folder only by its name.
  Json first = requests[0].json();
  std::vector<std::string> offered;
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"knowledgeBase_list", "knowledgeBase_read", "knowledgeBase_search"}));
  EXPECT_NE(first["messages"][0]["content"].get<std::string>().find("当前会话已关联名为 \"My Notes\" 的本地知识库文件夹"),
            std::string::npos);

  auto lastToolResult = [](const Json& body) {
    std::string out;
    for (const auto& m : body["messages"])
      if (m["role"] == "tool") out = m["content"];
    return out;
  };
  EXPECT_EQ(lastToolResult(requests[1].json()), "目录 \"知识库/docs\" 的内容：\n📄 intro.md");
  EXPECT_EQ(lastToolResult(requests[2].json()), "文件 \"知识库/docs/intro.md\" 内容：\n\nWelcome\nTODO: finish the intro\n");
  EXPECT_EQ(lastToolResult(requests[3].json()),
            "在目录 \"知识库根目录\" 中搜索 \"todo\" 的结果（找到 1 个匹配）：\n\ndocs/intro.md:2: TODO: finish the intro");
  EXPECT_EQ(lastToolResult(requests[4].json()), "文件读取失败：cannot read file '知识库/gone.md': No such file or directory");
  for (const auto& r : requests) EXPECT_EQ(r.body.find(kb.string()), std::string::npos);

  auto msgs = messagesOf(chat);
  EXPECT_EQ(msgs.back()["content"], "done");
}
