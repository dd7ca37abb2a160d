/*
 * Shows the app's page in a GTK window with a WebKit view and links it to the bridge, which runs
 * on its own app thread. Page messages reach the app thread as one bridge client per loaded
 * document. Replies return to the page as scripts, and a counter bumped on each committed load
 * drops traffic of replaced documents. A custom scheme serves embedded assets and allowed local
 * files. Dialogs, resizing and window state are services that hop to the GTK thread and answer on
 * the app thread. runDesktopWindow wires this up, runs gtk_main, then stops the app thread.
 */
#include "host/desktop_window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <future>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "host/assets.hpp"
#include "host/client_kind.hpp"
#include "host/desktop_policy.hpp"
#include "host/file_scope.hpp"
#include "host/first_document.hpp"
#include "host/front_doors.hpp"
#include "host/host_methods.hpp"
#include "host/restart.hpp"
#include "host/serve_auth.hpp"
#include "host/single_instance.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/rpc.hpp"

namespace zv::host {

namespace {

const log::Logger logger("Desktop");

// Runs `fn` on the GTK thread. GLib owns the closure and frees it after the call.
void onGtkThread(std::function<void()> fn) {
  // Callable from any thread; the function runs once, at default priority.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Owns a string that GLib allocated and g_frees it on scope exit. Copying is deleted so it is
// freed once, and a null pointer is accepted because g_free ignores it.
struct GFreeString {
  char* p;
  explicit GFreeString(char* s) : p(s) {}
  ~GFreeString() { g_free(p); }
  GFreeString(const GFreeString&) = delete;
  GFreeString& operator=(const GFreeString&) = delete;
};

// Declared ahead so Shared can point at the window.
class Window;

// What the app thread may touch: set once before the loop thread starts, then only read,
// except `alive`, which the GTK thread clears when the window is gone.
struct Shared {
  std::atomic<bool> alive{true};
  // Read only after checking alive, because queued tasks hold copies of Shared that can outlive
  // the window.
  Window* window = nullptr;
  // Guards windowState, which the GTK thread writes in recordWindowState and the app thread reads
  // through the windowState service.
  std::mutex stateMutex;
  Json windowState = Json::object();
  // Prepared on the app thread. serveScheme takes it for the index page, and deliverFromPage stops
  // it once a document speaks.
  std::unique_ptr<FirstDocumentAhead> firstDocument;
};

class Window final : public DesktopProbe {
 public:
  // Each service captures the shared state rather than this. Every one that touches GTK posts
  // itself to the GTK thread and returns at once if the window is gone, so its done is then never
  // called.
  Window(Loop& loop, Rpc& rpc, const Paths& paths, const DesktopOptions& options)
      : loop_(loop), rpc_(rpc), options_(options), localFiles_(paths), shared_(std::make_shared<Shared>()) {
    shared_->window = this;
    shared_->firstDocument = std::make_unique<FirstDocumentAhead>(rpc_);
    services_.openUri = [shared = shared_](std::string uri, std::function<void(std::string)> done) {
      onGtkThread([shared, uri = std::move(uri), done = std::move(done)] {
        if (!shared->alive) return;
        shared->window->openExternally(uri, std::move(done));
      });
    };
    services_.chooseSavePath = [shared = shared_](SaveRequest request, std::function<void(std::optional<std::string>)> done) {
      onGtkThread([shared, request = std::move(request), done = std::move(done)]() mutable {
        if (!shared->alive) return;
        shared->window->chooseSavePath(std::move(request), std::move(done));
      });
    };
    services_.chooseFolder = [shared = shared_](std::string title, std::function<void(std::optional<std::string>)> done) {
      onGtkThread([shared, title = std::move(title), done = std::move(done)]() mutable {
        if (!shared->alive) return;
        shared->window->chooseFolder(title, std::move(done));
      });
    };
    services_.chooseOpenFile = [shared = shared_](app::OpenFileRequest request, std::function<void(std::optional<std::string>)> done) {
      onGtkThread([shared, request = std::move(request), done = std::move(done)]() mutable {
        if (!shared->alive) return;
        shared->window->chooseOpenFile(std::move(request), std::move(done));
      });
    };
    services_.setWindowSize = [shared = shared_](int width, int height, std::function<void(std::string)> done) {
      onGtkThread([shared, width, height, done = std::move(done)]() mutable {
        if (!shared->alive) return;
        shared->window->resize(width, height, std::move(done));
      });
    };
    // Runs on the caller's thread under the lock, with no hop to GTK, and returns a copy of the
    // last recorded state.
    services_.windowState = [shared = shared_] {
      std::lock_guard lock(shared->stateMutex);
      return shared->windowState;
    };
  }

  // Queued tasks still hold Shared; clearing alive makes them skip the window pointer.
  ~Window() override { shared_->alive = false; }

  // The user's choice arrives once the core has started: read it there, apply it here.
  void followCompositingSetting() {
    loop_.post([&rpc = rpc_, shared = shared_] {
      std::string choice;
      // A temporary bridge client asks settings.get on the app thread. Only a reply with id
      // "compositing" whose hardwareAcceleration value is a string sets choice. choice is read
      // right after handleMessage and the client is then dropped, so a reply not delivered during
      // that call leaves it empty.
      ClientId reader = rpc.connect([&choice](const std::string& frame) {
        auto reply = parseJson(frame);
        if (!reply || !reply->is_object() || reply->value("id", Json()) != "compositing") return;
        Json value = reply->value("/result/settings/hardwareAcceleration"_json_pointer, Json());
        if (value.is_string()) choice = value.get<std::string>();
      });
      rpc.handleMessage(reader, R"({"jsonrpc":"2.0","id":"compositing","method":"settings.get"})");
      rpc.disconnect(reader);
      // Applied on the GTK thread only while the window exists; an empty choice is passed on as it
      // is.
      onGtkThread([shared, choice] {
        if (shared->alive) shared->window->applyCompositing(choice);
      });
    });
  }

  void applyCompositing(const std::string& setting) {
    const char* environment = g_getenv("ZENTROVA_HARDWARE_ACCELERATION");
    // An unset environment variable is passed as an empty string.
    bool accelerate = wantsAcceleratedCompositing(environment ? environment : "", setting, hardwareRenderer_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Captured on the first call, which build makes before changing anything, so later calls
    // compare against WebKit's own default.
    if (!defaultPolicy_) defaultPolicy_ = webkit_settings_get_hardware_acceleration_policy(settings);
    // "On" keeps the web view's own default unless that default is off.
    auto policy = !accelerate ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                  : *defaultPolicy_ == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                                 : *defaultPolicy_;
    // Returns early when the policy already matches, so a repeated setting neither resets WebKit
    // nor logs.
    if (webkit_settings_get_hardware_acceleration_policy(settings) == policy) return;
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
    logger.info("web view compositing:", accelerate ? "accelerated" : "software");
  }

  const DesktopServices& services() const { return services_; }
  std::shared_ptr<Shared> shared() const { return shared_; }

  // Expects setDataDir first, because the web view's data and cache folders sit under dataDir_.
  // Returns false only when the bridge channel cannot be registered, and the window is then never
  // shown.
  bool build() {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (std::filesystem::path(dataDir_) / "webview").c_str(), "base-cache-directory",
        (std::filesystem::path(dataDir_) / "webview-cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps the data manager, so the local reference is released.
    g_object_unref(data);
    // Requests for the app scheme go to serveScheme on this window. Marking the scheme secure lets
    // WebKit treat its pages as a secure origin.
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), &Window::onSchemeRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Messages the page posts on the zentrova channel reach onScriptMessage; the signal detail
    // matches the handler name registered next.
    g_signal_connect(content, "script-message-received::zentrova", G_CALLBACK(&Window::onScriptMessage), this);
    if (!webkit_user_content_manager_register_script_message_handler(content, "zentrova")) {
      logger.error("cannot register the bridge channel");
      return false;
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    // The view keeps the content manager, so the local reference is dropped.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("ZENTROVA_DEVTOOLS") != nullptr);
    // One document from memory: WebKit's page and resource caches would only hold copies.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // Set before the first applyCompositing, which reads it. The user's saved setting arrives
    // later through followCompositingSetting.
    hardwareRenderer_ = hasHardwareRenderer();
    applyCompositing("");
    // No content policy governs WebRTC: a previewed document's script could reach the
    // network through it. The app needs neither it nor the camera or microphone.
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Window::onCreate), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&Window::onContextMenu), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::onLoadChanged), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Window::onWebProcessGone), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, "main");
    gtk_window_set_role(GTK_WINDOW(window_), "main");
    gtk_window_set_title(GTK_WINDOW(window_), "Zentrova");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::onDestroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&Window::onConfigure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&Window::onWindowStateEvent), this);
    // Before gtk_widget_show_all the widget has no GdkWindow, so this first record has every state
    // flag false.
    recordWindowState();
    // Gathered while WebKit starts its processes, so the document is answered at once.
    loop_.post([shared = shared_] { shared->firstDocument->prepare(); });
    gtk_widget_show_all(window_);
    // The index page requested here reaches serveScheme, which uses the data gathered ahead when
    // it is ready.
    webkit_web_view_load_uri(view_, options_.startUri.c_str());
    return true;
  }

  void setDataDir(std::string dir) { dataDir_ = std::move(dir); }

  // DesktopProbe
  void callJavascript(std::string body, std::function<void(bool, std::string)> done) override {
    // done lives on the heap until the async call finishes, and the completion moves it into a
    // unique_ptr so it is deleted on both paths. Success passes the result as JSON text, or "null"
    // when it cannot be converted. Failure passes false and the error message.
    auto* heap = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool, std::string)>> cb(static_cast<std::function<void(bool, std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            (*cb)(false, message);
            return;
          }
          GFreeString json(jsc_value_to_json(value, 0));
          g_object_unref(value);
          (*cb)(true, json.p ? json.p : "null");
        },
        heap);
  }

  // Captures only the visible part of the view. done gets false when the snapshot fails; otherwise
  // it gets whether writing the PNG to pngPath succeeded. Job carries the path and done through
  // the async call and is deleted by the completion.
  void snapshot(std::string pngPath, std::function<void(bool)> done) override {
    struct Job {
      std::string path;
      std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            logger.warn("snapshot failed:", error ? error->message : "unknown error");
            if (error) g_error_free(error);
            job->done(false);
            return;
          }
          bool ok = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
          job->done(ok);
        },
        new Job{std::move(pngPath), std::move(done)});
  }

  void close() override {
    // Requests a close as the title-bar button would; once the window is destroyed, onDestroy
    // clears the pointers and ends gtk_main.
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }

  // A second start of the program asked for this window: bring it to the front.
  void present() {
    // Does nothing after onDestroy. Deiconifying first brings a minimised window back before it is
    // raised.
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    logger.info("window shown at the request of a second start");
  }

  // Called on the app thread when the window is gone: the page's client leaves the bridge.
  void disconnectClient() {
    // client_ 0 means no page client is connected.
    if (client_ == 0) return;
    rpc_.disconnect(client_);
    forgetClient(client_);
    client_ = 0;
  }

 private:
  // ---- bridge ----
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    // GTK thread. Strings are taken as sent, and any other value is serialised to JSON text. A
    // failed conversion gives an empty string.
    auto* w = static_cast<Window*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    if (jsc_value_is_string(value)) {
      GFreeString s(jsc_value_to_string(value));
      text = s.p ? s.p : "";
    } else {
      GFreeString s(jsc_value_to_json(value, 0));
      text = s.p ? s.p : "";
    }
    // Read now on the GTK thread, so the message is tied to the document that was current when it
    // arrived, not when the app thread handles it.
    std::uint64_t generation = w->generation_;
    // shared keeps the liveness flag reachable after the window is gone; w is used only while it
    // is set.
    w->loop_.post([w, shared = w->shared_, generation, text = std::move(text)] {
      if (!shared->alive) return;
      w->deliverFromPage(generation, text);
    });
  }

  // App thread. Each document of the page is one bridge client, connected when it first
  // speaks (its receiver exists by then) and dropped when another document replaces it.
  void deliverFromPage(std::uint64_t generation, const std::string& text) {
    if (generation < clientGeneration_) return;  // from a document that is already gone
    // Example: with clientGeneration_ at 2, a message of generation 2 reuses the client and one of
    // 3 replaces it. The very first message connects a client because client_ is still 0.
    if (generation != clientGeneration_ || client_ == 0) {
      // Once any document speaks, the data gathered ahead for the first document is no longer
      // wanted.
      shared_->firstDocument->stop();
      disconnectClient();
      clientGeneration_ = generation;
      // Replies carry this client's generation to the GTK thread, where sendToPage drops them if
      // the page has moved on.
      client_ = rpc_.connect([shared = shared_, generation](std::string frame) {
        onGtkThread([shared, generation, frame = std::move(frame)] {
          if (!shared->alive) return;
          shared->window->sendToPage(generation, frame);
        });
      });
      // Marked desktop so app.info and the host methods treat this client as the desktop window.
      setClientKind(client_, ClientKind::desktop);
    }
    rpc_.handleMessage(client_, text);
  }

  void sendToPage(std::uint64_t generation, const std::string& frame) {
    // Drops frames meant for an older document, and all frames after onDestroy cleared the view.
    // The script runs without waiting for a result.
    if (generation != generation_ || !view_) return;
    std::string script = receiveScript(frame);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // A commit means a new document owns the page. The posted task drops the old client unless the
    // new document has already connected, which means clientGeneration_ has reached this
    // generation.
    if (event == WEBKIT_LOAD_COMMITTED) {
      ++w->generation_;
      std::uint64_t generation = w->generation_;
      w->loop_.post([w, shared = w->shared_, generation] {
        if (!shared->alive || w->clientGeneration_ >= generation) return;
        w->disconnectClient();
      });
    } else if (event == WEBKIT_LOAD_FINISHED && !w->firstLoadDone_) {
      w->firstLoadDone_ = true;
      if (w->options_.onFirstLoad) w->options_.onFirstLoad(*w);
    }
  }

  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    // Any reason other than a crash is logged as out of memory; the reload brings the page back.
    logger.error("the page's process ended:", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    webkit_web_view_reload(view);
  }

  // ---- the app scheme ----
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Window*>(self)->serveScheme(request);
  }

  void serveScheme(WebKitURISchemeRequest* request) {
    auto path = appSchemePath(webkit_uri_scheme_request_get_uri(request));
    // Addresses that yield no app path are refused.
    if (!path) return failRequest(request, "not found");
    std::string body;
    std::string mime;
    // The preview document gets its own policy. Every other address starts from the default one,
    // which local files then replace.
    std::string policy = *path == kPreviewDocumentPath ? previewContentSecurityPolicy() : contentSecurityPolicy({});
    if (path->starts_with(kLocalFilePrefix)) {
      // Only paths that localFiles_ resolves, and only regular files, are served; anything else
      // answers not found.
      auto real = localFiles_.resolve(*path);
      std::error_code ec;
      if (!real || !std::filesystem::is_regular_file(*real, ec)) {
        logger.warn("local file refused:", *path);
        return failRequest(request, "not found");
      }
      std::ifstream in(*real, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // Reading to the end sets both fail and eof, so only a failure before the end counts as an
      // error.
      if (!in && !in.eof()) return failRequest(request, "cannot read");
      mime = std::string(localFileMime(*real));
      // Local files may use inline styles and data images but load nothing else, and the sandbox
      // directive isolates them.
      policy = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";
    } else {
      const EmbeddedAsset* asset = findAsset(*path);
      if (!asset) return failRequest(request, "not found");
      // Assets are stored gzipped; a failed unpack answers "corrupt embedded file".
      auto plain = gunzip(asset->gzip);
      if (!plain) return failRequest(request, "corrupt embedded file");
      body = std::move(*plain);
      mime = std::string(asset->mime);
      if (asset->path == "/index.html") {
        // The document carries what the page's first paint needs: gathered ahead for the
        // first document, otherwise on the app thread now.
        if (auto data = shared_->firstDocument->take()) {
          return finishRequest(request, withFirstDocumentData(std::move(body), *data), mime, policy);
        }
        // The request is held across both thread hops and released after it finishes or fails. If
        // the window closed meanwhile, it fails.
        g_object_ref(request);
        loop_.post([shared = shared_, &rpc = rpc_, request, body = std::move(body), mime, policy]() mutable {
          std::string html = withFirstDocumentData(std::move(body), firstDocumentData(rpc));
          onGtkThread([shared, request, html = std::move(html), mime, policy] {
            if (shared->alive) finishRequest(request, html, mime, policy);
            else failRequest(request, "window closed");
            g_object_unref(request);
          });
        });
        return;
      }
    }
    finishRequest(request, body, mime, policy);
  }

  static void finishRequest(WebKitURISchemeRequest* request, const std::string& body, const std::string& mime,
                            const std::string& policy) {
    gsize size = body.size();
    // g_malloc(0) returns NULL, so at least one byte is allocated. The memory stream frees the
    // buffer with g_free and reads exactly size bytes; for example, an empty body gives a 1-byte
    // buffer and a stream of length 0.
    char* bytes = static_cast<char*>(g_malloc(size ? size : 1));
    std::memcpy(bytes, body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    std::string contentType = mime;
    webkit_uri_scheme_response_set_content_type(response, contentType.c_str());
    // nosniff holds WebKit to the stated type, and no-referrer keeps this address out of requests
    // to other sites.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", contentType.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void failRequest(WebKitURISchemeRequest* request, const char* why) {
    // Every failure uses the not-found code, and why becomes the message.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // ---- navigation ----
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
    // Only navigations and new-window requests are decided here; returning TRUE for them tells
    // WebKit the decision was made.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: WebKit's default handling
    }
    auto* w = static_cast<Window*>(self);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    switch (decideNavigation(uri ? uri : "", gesture, newWindow)) {
      case NavigationAction::allow:
        webkit_policy_decision_use(decision);
        break;
      case NavigationAction::openExternally:
        webkit_policy_decision_ignore(decision);
        // Already on the GTK thread, so openExternally is called directly; its done runs on the
        // app thread and only logs failures.
        w->openExternally(uri, [](std::string error) {
          if (!error.empty()) logger.warn("cannot open address:", error);
        });
        break;
      case NavigationAction::refuse:
        logger.warn("navigation refused:", std::string(uri ? uri : "").substr(0, 200));
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // new windows were handed to the opener in decide-policy
  }

  // A native window offers no Back, Reload or Inspect: only the editing actions of text and
  // fields remain (the page shows menus of its own where it has any). TRUE shows nothing.
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Removing items changes the menu's own list, so the loop walks a copy.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
          break;
        default:
          webkit_context_menu_remove(menu, item);
      }
    }
    g_list_free(items);
    // Returns TRUE when nothing is left, so no empty menu appears; otherwise the remaining items
    // are shown.
    return webkit_context_menu_get_n_items(menu) == 0;
  }

  // GTK thread. `done` runs on the app thread.
  void openExternally(const std::string& uri, std::function<void(std::string)> done) {
    std::string error;
    if (!openerAllows(uri) && !uri.starts_with("file://")) {
      error = "address not allowed";
    } else {
      GError* gerror = nullptr;
      if (!gtk_show_uri_on_window(GTK_WINDOW(window_), uri.c_str(), GDK_CURRENT_TIME, &gerror)) {
        error = gerror ? gerror->message : "cannot open";
        if (gerror) g_error_free(gerror);
      }
    }
    // done is posted to the app thread in every case.
    loop_.post([done = std::move(done), error] { done(error); });
  }

  // ---- save dialog ----
  void chooseSavePath(SaveRequest request, std::function<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.suggestedName.empty()) {
      // Only the last path component is used; for example, "notes/report.pdf" becomes
      // "report.pdf".
      std::string name = std::filesystem::path(request.suggestedName).filename().string();
      gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    for (const auto& [name, extensions] : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      // Each extension becomes a glob; for example, a filter ("PDF", {"pdf"}) matches "*.pdf".
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    showChooser(dialog, std::move(done));
  }

  // Shows a native chooser; `done` gets the chosen path (nullopt when cancelled) on the app thread.
  void showChooser(GtkFileChooserNative* dialog, std::function<void(std::optional<std::string>)> done) {
    // Job carries the window and done into the response handler, and GLib deletes it through the
    // closure's destroy notify.
    struct Job {
      Window* window;
      std::function<void(std::optional<std::string>)> done;
    };
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* job = static_cast<Job*>(data);
          std::optional<std::string> path;
          // Any response other than accept, or a choice with no local filename, gives nullopt.
          if (response == GTK_RESPONSE_ACCEPT) {
            GFreeString file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
            if (file.p) path = std::string(file.p);
          }
          // done is moved out for posting and then cleared, so the job cannot call it again. The
          // unref releases the reference that gtk_file_chooser_native_new returned.
          job->window->loop_.post([done = std::move(job->done), path] { done(path); });
          job->done = nullptr;
          g_object_unref(d);
        }),
        new Job{this, std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<Job*>(data); }, GConnectFlags(0));
    // Modal over the main window given as its parent.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- open dialog ----
  void chooseOpenFile(app::OpenFileRequest request, std::function<void(std::optional<std::string>)> done) {
    // Falls back to "Open" when no title is given.
    const char* title = request.title.empty() ? "Open" : request.title.c_str();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const auto& [name, extensions] : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    showChooser(dialog, std::move(done));
  }

  // ---- folder chooser ----
  void chooseFolder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? "Choose Folder" : title.c_str(), GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    showChooser(dialog, std::move(done));
  }

  // ---- window state ----
  // GTK thread. Sizes are logical pixels (GTK scales them). A maximised or full-screen
  // window keeps its size until it returns to normal, as the window manager decides.
  void resize(int width, int height, std::function<void(std::string)> done) {
    std::string error;
    // window_ is null after onDestroy, so the request reports an error instead of resizing.
    if (!window_) {
      error = "the window is closed";
    } else {
      // Any resulting size change is reported later through onConfigure, not here.
      gtk_window_resize(GTK_WINDOW(window_), width, height);
    }
    loop_.post([done = std::move(done), error] { done(error); });
  }

  void recordWindowState() {
    // Called from build and on every configure and window-state event; only a change in size,
    // flags or scale is published.
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    Json state{{"fullscreen", (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0},
               {"maximized", (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0},
               {"width", width},
               {"height", height},
               {"scaleFactor", gtk_widget_get_scale_factor(window_)}};
    {
      std::lock_guard lock(shared_->stateMutex);
      // An equal state returns early, so repeated configure events send no notification.
      if (shared_->windowState == state) return;
      shared_->windowState = state;
    }
    // Sent on the app thread, and skipped if the window is gone by then.
    loop_.post([&rpc = rpc_, shared = shared_, state] {
      if (shared->alive) rpc.notify("host.window.changed", state);
    });
  }

  static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Window*>(self)->recordWindowState();
    // FALSE lets GTK go on with its own handling of the event.
    return FALSE;
  }
  static gboolean onWindowStateEvent(GtkWidget*, GdkEventWindowState*, gpointer self) {
    static_cast<Window*>(self)->recordWindowState();
    return FALSE;
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Later checks of window_ or view_ now see the window as gone, and gtk_main_quit makes
    // gtk_main return in runDesktopWindow.
    w->window_ = nullptr;
    w->view_ = nullptr;
    gtk_main_quit();
  }

  Loop& loop_;
  Rpc& rpc_;
  bool hardwareRenderer_ = false;
  // Set once, by the first applyCompositing.
  std::optional<WebKitHardwareAccelerationPolicy> defaultPolicy_;
  DesktopOptions options_;
  LocalFiles localFiles_;
  std::shared_ptr<Shared> shared_;
  DesktopServices services_;
  std::string dataDir_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool firstLoadDone_ = false;
  std::uint64_t generation_ = 0;  // GTK thread: the current document
  // App thread:
  ClientId client_ = 0;
  // Generation of the document that client_ belongs to.
  std::uint64_t clientGeneration_ = 0;
};

}  // namespace

// Returns 1 when GTK finds no display or build fails, and 0 after the window closes. The Window
// exists before registerHostMethods so the methods get its services, and the data directory is set
// before build reads it.
int runDesktopWindow(Loop& loop, Rpc& rpc, const Paths& paths, const DesktopOptions& options) {
  // Matches the desktop entry's name, so docks group the window under its icon.
  g_set_prgname("com.zentrova.app");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Zentrova: cannot open the window (no display); use `zentrova serve`" << std::endl;
    return 1;
  }
  auto window = std::make_unique<Window>(loop, rpc, paths, options);
  window->setDataDir(paths.dataDir);
  registerHostMethods(rpc, paths, &window->services());
  if (!window->build()) return 1;

  // An installed update asks the window to close before the new version starts.
  setQuitHandler([shared = window->shared()] {
    onGtkThread([shared] {
      if (shared->alive) shared->window->close();
    });
  });
  // A second start on this data directory hands its request to this window.
  int secondStarts = listenForSecondStarts(paths.dataDir);
  guint secondStartsSource = 0;
  // A negative descriptor means no listener. Otherwise each readable event answers one second
  // start and raises this window, and the source stays installed until gtk_main returns.
  if (secondStarts >= 0) {
    secondStartsSource = g_unix_fd_add(
        secondStarts, G_IO_IN,
        [](gint fd, GIOCondition, gpointer self) -> gboolean {
          if (answerSecondStart(fd)) static_cast<Window*>(self)->present();
          return G_SOURCE_CONTINUE;
        },
        window.get());
  }

  // Started before followCompositingSetting, whose task runs on this thread.
  std::thread appThread([&loop] { loop.run(); });
  window->followCompositingSetting();
  // Blocks until onDestroy calls gtk_main_quit.
  gtk_main();
  // Cleared so that a later quit request does not reach a window that has finished.
  setQuitHandler({});
  if (secondStartsSource) g_source_remove(secondStartsSource);
  stopListening(secondStarts, paths.dataDir);

  // The window is gone: let the page's client leave, then end the app thread.
  std::promise<void> done;
  // The cleanup runs on the app thread, where client_ belongs. The wait ends after at most 5
  // seconds, then the loop stops and the thread is joined.
  loop.post([&] {
    window->shared()->firstDocument->stop();
    window->disconnectClient();
    done.set_value();
  });
  done.get_future().wait_for(std::chrono::seconds(5));
  loop.stop();
  appThread.join();
  // The Window is destroyed on return, after the app thread has ended, and clears alive for any
  // Shared copies still held.
  return 0;
}

}  // namespace zv::host

// Entry point looked up by the program when it loads this module (see desktop_loader.cpp).
extern "C" __attribute__((visibility("default"))) int zv_desktop_run(zv::Loop* loop, zv::Rpc* rpc,
                                                                     const zv::host::Paths* paths) {
  // Runs the window with default options.
  return zv::host::runDesktopWindow(*loop, *rpc, *paths, zv::host::DesktopOptions{});
}
