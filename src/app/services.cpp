/*
 * Builds every subsystem of the running program in one Impl over a single database connection,
 * then registers each one's RPC methods on the bridge. Two adapters turn the key-value store and
 * the settings store into the narrow interfaces that storage and providers read and write. The
 * engine and the memory generator get bundles of callbacks that fetch settings and providers when
 * asked and create a model client for each request. Failures while opening storage, providers or
 * the tool registry are logged, and startup goes on. runMigrations settles answers left unfinished
 * by an earlier process once the migrations end.
 */
#include "app/services.hpp"

#include "app/import_rpc.hpp"
#include "app/import_service.hpp"
#include "app/kv_store.hpp"
#include "app/paths.hpp"
#include "app/remote_images.hpp"
#include "app/settings_store.hpp"
#include "engine/chat_engine.hpp"
#include "engine/engine_rpc.hpp"
#include "engine/image_lookup.hpp"
#include "engine/memory_generator.hpp"
#include "engine/memory_state.hpp"
#include "providers/http_client.hpp"
#include "providers/model_catalogue.hpp"
#include "providers/model_client.hpp"
#include "providers/provider_rpc.hpp"
#include "providers/provider_service.hpp"
#include "providers/retry.hpp"
#include "storage/prompt_rpc.hpp"
#include "storage/prompt_store.hpp"
#include "storage/storage.hpp"
#include "storage/storage_rpc.hpp"
#include "tools/chat_history_tools.hpp"
#include "tools/knowledge_tools.hpp"
#include "tools/fetch_web_tool.hpp"
#include "tools/mcp_client_service.hpp"
#include "tools/mcp_database.hpp"
#include "tools/mcp_http_transport.hpp"
#include "tools/mcp_rpc.hpp"
#include "tools/mcp_stdio_transport.hpp"
#include "tools/tool_registry.hpp"
#include "util/busy_marks.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"
#include "util/worker_pool.hpp"

namespace zv::app {

namespace {
const log::Logger logger("App");

// The key-value store as the subsystems see it.
class KvAdapter : public storage::KvAccess, public providers::LegacyKv {
 public:
  explicit KvAdapter(KvStore& kv) : kv_(kv) {}
  std::optional<std::string> get(const std::string& key) override { return kv_.get(key); }
  void set(const std::string& key, const std::string& value) override { kv_.set(key, value); }
  // Removal is a set with no value, the same form SettingsStore uses to clear the summary key.
  void remove(const std::string& key) override { kv_.set(key, std::nullopt); }

 private:
  KvStore& kv_;
};

// Provider selection lives in the settings record, so reads and writes go through SettingsStore.
class SelectionAdapter : public providers::SelectionSettings {
 public:
  explicit SelectionAdapter(SettingsStore& settings) : settings_(settings) {}
  // An absent key or one holding a non-string reads as "", so a stray number in the record counts
  // as unset.
  std::string get(std::string_view key) const override {
    auto it = settings_.record().find(std::string(key));
    return it != settings_.record().end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  // The write passes SettingsStore::set, so kind checks apply; a refused or failed write is only
  // logged, and the caller is not told.
  void set(std::string_view key, const std::string& value) override {
    auto result = settings_.set(std::string(key), value);
    if (!result.success) logger.warn("selection not saved:", result.error);
  }

 private:
  SettingsStore& settings_;
};
}  // namespace

struct Services::Impl {
  Impl(Loop& loop, Rpc& rpc, sql::Database& db, KvStore& kvStore, SettingsStore& settings, const SecretStore& secrets,
       BusyMarks& busy, const DataPaths& paths)
      : kv(kvStore),
        selection(settings),
        storage(loop, db, {paths.dataDir, paths.tempDir}, kv),
        http(loop),
        scheduler(loop),
        workers(loop),
        providerService(storage.store, kv, selection, &secrets),
        catalogue(providerService, clientContext()),
        ollama(providerService, http),
        toolDb(storage.store),
        mcpDb(storage.store, &secrets),
        mcp(loop, mcpDb, mcpTransports(loop), mcpTimeouts(settings)),
        memory(kv),
        engine(engineDeps(loop, busy, settings)),
        memoryGenerator(memoryGeneratorDeps(loop, settings)),
        prompts(storage.store),
        promptStore(prompts),
        remoteImages(http, storage.images.cache),
        imports(ImportDeps{loop, storage, providerService, workers, paths.tempDir}) {
    // Both front doors serve data-directory files under this path on the page's origin.
    storage.images.files.setUrlPrefix("/local-file/data/");
    // Neither failure stops construction: the other subsystems are still built and their methods
    // are still registered.
    if (!storage.open()) logger.error("database unavailable:", storage.openError()->message);
    if (!providerService.init()) logger.error("providers unavailable:", providerService.initError().value_or(""));
    // ensureDefaults may throw; catching here keeps a broken tool registry from aborting the whole
    // Impl.
    try {
      toolDb.ensureDefaults();
    } catch (const std::exception& e) {
      logger.error("tool registry unavailable:", e);
    }
    storage::registerStorageMethods(rpc, loop, storage);
    providers::registerProviderMethods(rpc, providerService, catalogue, ollama);
    engine::registerEngineMethods(rpc, engine, &toolDb, &memory);
    engine::registerChatFolderMethods(rpc, storage.chats);
    // Cleared before the generation methods are registered, so no bridge call can arrive before
    // it.
    memoryGenerator.clearStaleFlag();
    engine::registerMemoryGenerationMethods(rpc, memoryGenerator);
    storage::registerPromptMethods(rpc, promptStore);
    tools::registerMcpMethods(rpc, mcpDb, mcp);
    registerRemoteImageMethods(rpc, remoteImages, paths.tempDir);
    registerImportMethods(rpc, imports);
  }

  // Built fresh on each call from references to http and scheduler; catalogue uses it during
  // construction, after both of those exist.
  providers::ModelClientContext clientContext() { return providers::ModelClientContext{http, scheduler}; }

  // Command servers get a stdio transport and all others an HTTP transport on the shared client;
  // the lambda captures this, so it must not outlive the Impl.
  tools::McpClientService::TransportFactory mcpTransports(Loop& loop) {
    return [this, &loop](const tools::McpServerConfig& server) -> std::unique_ptr<tools::McpTransport> {
      if (server.isCommand()) return std::make_unique<tools::McpStdioTransport>(loop, server);
      return std::make_unique<tools::McpHttpTransport>(http, server.url, server.headers);
    };
  }

  // Returns a function, not values, so the settings are read again each time MCP asks for limits.
  // A missing, non-numeric or non-positive value uses the fallback: 0 gives 15000 ms and 2.5 gives
  // 2500 ms.
  static std::function<tools::McpTimeouts()> mcpTimeouts(SettingsStore& settings) {
    return [&settings] {
      auto seconds = [&](const char* key, double fallback) {
        auto it = settings.record().find(key);
        double v = it != settings.record().end() && it->is_number() ? it->get<double>() : fallback;
        return std::chrono::milliseconds(static_cast<long long>((v > 0 ? v : fallback) * 1000));
      };
      return tools::McpTimeouts{seconds("mcpConnectTimeoutSeconds", 15), seconds("mcpToolCallTimeoutSeconds", 120)};
    };
  }

  // Runs once, inside the engine's initialiser, and registers the built-in tools as a side effect;
  // builtIns is declared before engine, so it already exists.
  engine::EngineDeps engineDeps(Loop& loop, BusyMarks& busy, SettingsStore& settings) {
    tools::registerChatHistoryTools(builtIns, storage.chats, storage.messages);
    tools::registerKnowledgeBaseTools(builtIns, storage.chats, workers);
    // The reader address is looked up on each tool call; a missing or non-string value yields "".
    tools::registerFetchWebTool(builtIns, http, [&settings] {
      auto it = settings.record().find("webReaderUrl");
      return it != settings.record().end() && it->is_string() ? it->get<std::string>() : std::string();
    });
    engine::EngineDeps deps{loop, storage.chats, storage.messages, storage.chatData, storage.messageData, busy,
                            storage.versions, storage.trash};
    deps.settings = [&settings] { return settings.record(); };
    // Hands back a copy, so the engine holds no pointer into the provider service.
    deps.providers = [this](const std::string& key) -> std::optional<providers::ProviderRecord> {
      if (const auto* record = providerService.getProvider(key)) {
        providers::ProviderRecord copy = *record;
        return copy;
      }
      return std::nullopt;
    };
    // Each call creates its own client; the returned starter captures the shared_ptr, so the
    // client lives as long as the starter.
    deps.streams = [this](const providers::ModelClientConfig& config) -> engine::StreamStarter {
      std::shared_ptr<providers::ModelClient> client = providers::createModelClient(clientContext(), config);
      return [client](providers::ModelRequest request, providers::EventSink onEvent, std::function<void()> onClose) {
        return client->stream(std::move(request), std::move(onEvent), std::move(onClose));
      };
    };
    deps.generate = [this](const providers::ModelClientConfig& config, providers::ModelRequest request,
                           std::function<void(providers::GenerateOutcome)> done) {
      std::shared_ptr<providers::ModelClient> client = providers::createModelClient(clientContext(), config);
      // The client lives until its answer arrives or the call is cancelled.
      return client->generate(std::move(request), [client, done = std::move(done)](providers::GenerateOutcome outcome) {
        done(std::move(outcome));
      });
    };
    deps.memory = &memory;
    deps.toolRegistry = &toolDb;
    deps.builtIns = &builtIns;
    // MCP tool sets are gathered asynchronously per chat; done may receive no set.
    deps.mcpTools = [this](const std::string& chatId, std::function<void(std::optional<tools::ToolSet>)> done) {
      tools::chatMcpTools(mcpDb, mcp, chatId, std::move(done));
    };
    deps.images = engine::imageLookupFor(storage.images);
    return deps;
  }

  engine::MemoryGeneratorDeps memoryGeneratorDeps(Loop& loop, SettingsStore& settings) {
    engine::MemoryGeneratorDeps deps{loop, storage.chatData, storage.messageData, memory};
    deps.settings = [&settings] { return settings.record(); };
    deps.providers = [this](const std::string& key) -> std::optional<providers::ProviderRecord> {
      if (const auto* record = providerService.getProvider(key)) return *record;
      return std::nullopt;
    };
    deps.request = [this](const providers::ModelClientConfig& config, providers::ModelRequest request,
                          std::function<void(providers::GenerateOutcome)> done) {
      std::shared_ptr<providers::ModelClient> client = providers::createModelClient(clientContext(), config);
      // The client lives until its answer arrives or the call is cancelled.
      return client->generate(std::move(request), [client, done = std::move(done)](providers::GenerateOutcome outcome) {
        done(std::move(outcome));
      });
    };
    return deps;
  }

  // Declaration order is construction order: each initialiser above uses only fields declared
  // before it, and destruction runs in reverse.
  KvAdapter kv;
  SelectionAdapter selection;
  storage::StorageServices storage;
  HttpClient http;
  providers::LoopScheduler scheduler;
  WorkerPool workers;  // knowledge-folder reads and searches
  providers::ProviderService providerService;
  providers::ModelCatalogue catalogue;
  providers::OllamaModelManager ollama;
  tools::ToolDatabase toolDb;
  tools::McpDatabase mcpDb;
  tools::McpClientService mcp;  // before the engine: its runs' tools call into it
  tools::BuiltInTools builtIns;
  engine::MemoryStateStore memory;
  engine::ChatEngine engine;
  engine::MemoryGenerator memoryGenerator;
  storage::PromptRepository prompts;
  storage::PromptStore promptStore;
  RemoteImageLoader remoteImages;
  ImportService imports;
};

Services::Services(Loop& loop, Rpc& rpc, sql::Database& db, KvStore& kv, SettingsStore& settings,
                   const SecretStore& secrets, BusyMarks& busy, const DataPaths& paths)
    : impl_(std::make_unique<Impl>(loop, rpc, db, kv, settings, secrets, busy, paths)) {}

Services::~Services() = default;

HttpClient& Services::http() { return impl_->http; }

// The callback runs after all migrations; a failure is logged, and the answers are still settled
// and done is still called, so startup goes on.
void Services::runMigrations(std::function<void()> done) {
  impl_->storage.migrations.runAll([this, done = std::move(done)](const auto& result) {
    if (!result) logger.error("migrations failed:", result.error().message);
    // Answers cut off by a killed process end before any window can show them spinning.
    impl_->engine.runs().settleInterruptedAnswers();
    done();
  });
}

}  // namespace zv::app
