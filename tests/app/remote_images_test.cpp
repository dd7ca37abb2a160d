// Remote images: cache first, one download per address, refusals, and the two bridge
// methods, against a fake image server on loopback.
#include "app/remote_images.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/system_opener.hpp"
#include "providers/http_client.hpp"
#include "storage/image_store.hpp"
#include "storage/storage_fixture.hpp"
#include "storage/text.hpp"
#include "support/fake_http_server.hpp"
#include "util/rpc.hpp"

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::ScriptedResponse;

// Byte strings are built with explicit lengths because they contain bytes that would end or change
// a plain literal.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "pixels";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jfif-body";
// An XML declaration and a comment come before the svg element, so the sniffer must look past
// them.
const std::string kSvg = "<?xml version=\"1.0\"?>\n<!-- drawn -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// A 200 response whose body is the given bytes. The content type defaults to image/png.
ScriptedResponse image(std::string bytes, std::string type = "image/png") {
  return ScriptedResponse::text(200, std::move(bytes), std::move(type));
}

TEST(SniffImageType, KnowsImagesByTheirBytes) {
  // Every type is judged from the bytes alone. An empty result means not an image.
  struct Case {
    std::string bytes;
    std::string type;
  } cases[] = {
      {kPng, "image/png"},
      {kJpeg, "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {std::string("\0\0\0\x1c" "ftypavif", 12), "image/avif"},
      {kSvg, "image/svg+xml"},
      {"\xEF\xBB\xBF  <svg width=\"1\"/>", "image/svg+xml"},
      // not images
      {"<!doctype html><html><svg></svg></html>", ""},
      {"<svgfoo>", ""},
      {"plain text", ""},
      {"", ""},
      {std::string("\x89PN", 3), ""},
  };
  // The bytes are printed with a failing case to show which one broke.
  for (const auto& c : cases) EXPECT_EQ(sniffImageType(c.bytes), c.type) << c.bytes;
}

// The scheme is matched without regard to case, and a host is required. Empty hosts, spaces, line
// breaks and scheme-relative addresses are all refused.
TEST(RemoteImageAddress, OnlyWebAddressesWithAHost) {
  for (const char* ok : {"http://a.example/x.png", "HTTPS://a.example", "https://u@a.example:8443/p?q#f"})
    EXPECT_TRUE(isRemoteImageAddress(ok)) << ok;
  for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "data:image/png;base64,AAAA", "ftp://a/x.png",
                          "https://", "https:///x.png", "http://a b/x.png", "http://a.example/\nx", "//a.example/x.png"})
    EXPECT_FALSE(isRemoteImageAddress(bad)) << bad;
}

// The name comes from the path's last segment, then the alt text, then the title, then a numbered
// fallback. Percent escapes are decoded and unusable characters become "_". That is how
// "a%2F..%2Fb.png" stays a single name, "a_.._b.png". Query and fragment are dropped. An extension
// that matches the type in any case is kept, as "photo.JPEG" is.
TEST(RemoteImageFileName, NamesFromTheAddressThenAltThenTitle) {
  struct Case {
    std::string url, alt, title, type, expected;
  } cases[] = {
      {"https://x.example/a/photo%20one.png?size=2#top", "", "", "image/png", "photo_one.png"},
      {"https://x.example/pics/cat", "", "", "image/jpeg", "cat.jpg"},
      {"https://x.example/", "My cat", "", "image/jpeg", "My_cat.jpg"},
      {"https://x.example", "", "Title", "image/svg+xml", "Title.svg"},
      {"https://x.example/", "", "", "image/png", "zentrova_image_42.png"},
      {"https://x.example/photo.JPEG", "", "", "image/jpeg", "photo.JPEG"},
      // a name whose extension is not the image's type gets the type's extension
      {"https://x.example/render.php?id=1", "", "", "image/png", "render.php.png"},
      {"https://x.example/page.html", "", "", "image/gif", "page.html.gif"},
      {"https://x.example/a%2F..%2Fb.png", "", "", "image/png", "a_.._b.png"},
  };
  // 42 is the number the fallback name carries, as in "zentrova_image_42.png".
  for (const auto& c : cases) EXPECT_EQ(remoteImageFileName(c.url, c.alt, c.title, c.type, 42), c.expected) << c.url;
}

class RemoteImagesTest : public storage::test::StoreFixture {
 protected:
  struct Outcome {
    std::optional<RemoteImage> image;
    std::string error;
    bool done = false;
  };

  // Starts one load and runs the loop up to five seconds for its callback. The address is printed
  // on a timeout.
  Outcome load(const std::string& url, RemoteImageLoader& with) {
    Outcome out;
    with.load(url, "", "", [&out](std::optional<RemoteImage> image, std::string error) {
      out = Outcome{std::move(image), std::move(error), true};
    });
    EXPECT_TRUE(loop.runUntil([&] { return out.done; }, 5s)) << url;
    return out;
  }
  // Uses the fixture's loader, which accepts loopback addresses.
  Outcome load(const std::string& url) { return load(url, *loader); }
  // The fake image server listens on loopback, which the program's own loader refuses.
  static RemoteImageLimits loopbackAllowed() {
    RemoteImageLimits limits;
    limits.allowPrivateAddresses = true;
    return limits;
  }

  // The store exists only after StoreFixture::SetUp, so the cache and loader are built here rather
  // than as plain members.
  void SetUp() override {
    StoreFixture::SetUp();
    cache.emplace(*store);
    loader.emplace(http, *cache, loopbackAllowed());
  }

  HttpClient http{loop};
  FakeHttpServer server;
  std::optional<storage::ImageCacheService> cache;
  std::optional<RemoteImageLoader> loader;
};

// A cache entry keeps its image as a JSON binary value.
std::string bytesOfEntry(const Json& entry) {
  const auto& b = entry["data"].get_binary();
  return std::string(b.begin(), b.end());
}

// The first load downloads and stores the image. The second must come from the cache with no new
// request, and must raise lastAccessed.
TEST_F(RemoteImagesTest, SecondLoadReadsTheCache) {
  server.setHandler([](const auto&) { return image(kPng); });
  auto first = load(server.url("/img/dot.png"));
  ASSERT_TRUE(first.image) << first.error;
  EXPECT_FALSE(first.image->fromCache);
  EXPECT_EQ(first.image->bytes, kPng);
  EXPECT_EQ(first.image->mimeType, "image/png");
  EXPECT_EQ(first.image->fileName, "dot.png");
  auto stored = cache->getCachedImage(server.url("/img/dot.png"));
  ASSERT_TRUE(stored);
  std::int64_t accessed = (*stored)["lastAccessed"].get<std::int64_t>();

  // The pause puts the second access at a later time, so lastAccessed can be strictly greater.
  std::this_thread::sleep_for(5ms);
  auto second = load(server.url("/img/dot.png"));
  ASSERT_TRUE(second.image) << second.error;
  EXPECT_TRUE(second.image->fromCache);
  EXPECT_EQ(second.image->bytes, kPng);
  EXPECT_EQ(second.image->fileName, "dot.png");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_GT((*cache->getCachedImage(server.url("/img/dot.png")))["lastAccessed"].get<std::int64_t>(), accessed);
  auto request = server.requests().front();
  // The request carries a User-Agent but no Referer.
  EXPECT_FALSE(request.header("Referer"));
  EXPECT_TRUE(request.header("User-Agent"));
}

// Three loads of one address start before any answer. Only one response is queued, and the server
// must see exactly one request.
TEST_F(RemoteImagesTest, OverlappingLoadsShareOneDownload) {
  ScriptedResponse slow = image(kJpeg, "image/jpeg");
  // The 200 ms delay keeps the single download running while the other two loads join it.
  slow.chunks = {{kJpeg, 200ms}};
  server.enqueue(slow);
  int answered = 0;
  for (int i = 0; i < 3; ++i)
    loader->load(server.url("/a.jpg"), "", "", [&](std::optional<RemoteImage> img, std::string error) {
      EXPECT_TRUE(img) << error;
      if (img) { EXPECT_EQ(img->bytes, kJpeg); }
      ++answered;
    });
  ASSERT_TRUE(loop.runUntil([&] { return answered == 3; }, 5s));
  EXPECT_EQ(server.requestCount(), 1u);
  // No download is left open once all three callbacks have run.
  EXPECT_EQ(loader->downloadsRunning(), 0u);
}

// The bytes show a PNG, so the generic declared type is replaced. The name gains the matching
// extension, "blob.png".
TEST_F(RemoteImagesTest, TrustsTheBytesOverAGenericType) {
  server.enqueue(image(kPng, "application/octet-stream"));
  auto out = load(server.url("/blob"));
  ASSERT_TRUE(out.image) << out.error;
  EXPECT_EQ(out.image->mimeType, "image/png");
  EXPECT_EQ(out.image->fileName, "blob.png");
}

TEST_F(RemoteImagesTest, RefusesWhatIsNotAnImage) {
  // Small limits, so the oversize and silent-server cases fail quickly.
  RemoteImageLoader small{http, *cache, RemoteImageLimits{64, 400ms, true}};
  // Sent in 16-byte pieces, so the size is known only while reading.
  ScriptedResponse streamedTooLarge = ScriptedResponse::stream(kPng + std::string(100, 'x'), "image/png", 16);
  ScriptedResponse silent = image(kPng);
  // Chunked with no chunks, the server stalls 3 s, longer than this loader waits.
  silent.chunks = {};
  silent.chunked = true;
  silent.stallFor = 3s;
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string error;
  } cases[] = {
      {"html page", ScriptedResponse::text(200, "<html>hi</html>", "text/html; charset=utf-8"),
       "The address did not return an image (text/html)"},
      {"image type, html bytes", image("<html><script>x()</script></html>"), "The address did not return an image (image/png)"},
      {"not found", ScriptedResponse::text(404, "nope"), "Failed to fetch image: 404 Not Found"},
      {"declared too large", image(kPng + std::string(100, 'x')), "The image is larger than 1 MB"},
      {"streamed too large", streamedTooLarge, "The image is larger than 1 MB"},
      {"silent server", silent, "The image download timed out"},
  };
  int n = 0;
  for (auto& c : cases) {
    server.enqueue(c.response);
    // Each case has its own address, so one case's cache entry cannot answer the next.
    auto url = server.url("/case" + std::to_string(n++) + ".png");
    auto out = load(url, small);
    EXPECT_FALSE(out.image) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_FALSE(cache->getCachedImage(url)) << c.name << ": a refused answer is not cached";
  }
  // Every refused download has ended.
  EXPECT_EQ(small.downloadsRunning(), 0u);
}

// Answers are untrusted: their images may not point the program at this computer or its
// network (checked on every connection the download makes, redirects included).
TEST_F(RemoteImagesTest, TheProgramsLoaderRefusesLocalAddresses) {
  // Default limits, so the loopback fake server is off limits.
  RemoteImageLoader guarded{http, *cache};
  server.setHandler([](const auto&) { return image(kPng); });
  auto out = load(server.url("/x.png"), guarded);
  EXPECT_FALSE(out.image);
  EXPECT_EQ(out.error, "Images on this computer or its local network are not loaded from answers");
  // The refusal comes before any connection, so the server sees no request.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(PublicAddress, OnlyThePublicInternet) {
  struct Case {
    const char* address;
    bool isPublic;
  };
  // Each address is judged alone. The two ::ffff forms show that a mapped address follows the IPv4
  // address inside it.
  for (const auto& c : std::vector<Case>{{"93.184.216.34", true}, {"8.8.8.8", true}, {"2606:4700::1111", true},
                                         {"127.0.0.1", false}, {"10.1.2.3", false}, {"172.16.0.1", false},
                                         {"172.32.0.1", true}, {"192.168.1.1", false}, {"169.254.169.254", false},
                                         {"100.64.0.1", false}, {"0.0.0.0", false}, {"224.0.0.1", false},
                                         {"::1", false}, {"::", false}, {"fe80::1", false}, {"fd00::1", false},
                                         {"::ffff:127.0.0.1", false}, {"::ffff:93.184.216.34", true},
                                         {"64:ff9b::a00:1", false}, {"not an address", false}}) {
    EXPECT_EQ(isPublicAddress(c.address), c.isPublic) << c.address;
  }
}

TEST_F(RemoteImagesTest, RefusesOtherSchemesWithoutARequest) {
  // The ftp address points at loopback yet gets the scheme error, so the scheme is checked before
  // the address.
  for (const char* url : {"file:///etc/passwd", "data:image/png;base64,iVBORw0KGgo=", "javascript:alert(1)", "ftp://127.0.0.1/x.png"}) {
    auto out = load(url);
    EXPECT_FALSE(out.image) << url;
    EXPECT_EQ(out.error, "Only http and https image addresses can be loaded") << url;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RemoteImagesTest, ACachedEntryThatIsNoImageIsFetchedAgain) {
  std::string url = server.url("/old.png");
  // A non-image entry is planted under the address before any download.
  cache->cacheImage(url, "<html>not an image</html>", "application/octet-stream", "old.png");
  server.enqueue(image(kPng));
  auto out = load(url);
  ASSERT_TRUE(out.image) << out.error;
  EXPECT_FALSE(out.image->fromCache);
  EXPECT_EQ(server.requestCount(), 1u);
  // The fresh download replaces the bad entry in the cache.
  EXPECT_EQ(bytesOfEntry(*cache->getCachedImage(url)), kPng);
}

// ---- bridge ----

class RemoteImageMethodsTest : public RemoteImagesTest {
 protected:
  // Opened images are written under tempDir. Every frame for this client is collected.
  void SetUp() override {
    RemoteImagesTest::SetUp();
    registerRemoteImageMethods(rpc, *loader, tempDir.path.string());
    client = rpc.connect([this](std::string frame) { frames.push_back(Json::parse(frame)); });
  }
  // The system opener is process-wide, so it is cleared after each test.
  void TearDown() override { setSystemOpener({}, {}); }

  // The id keeps rising across calls and tests. Frames pile up, so the answer is picked out by its
  // id.
  Json call(const std::string& method, const Json& params) {
    static int id = 0;
    int mine = ++id;
    rpc.handleMessage(client, Json{{"jsonrpc", "2.0"}, {"id", mine}, {"method", method}, {"params", params}}.dump());
    Json answer;
    EXPECT_TRUE(loop.runUntil(
        [&] {
          for (const auto& f : frames)
            if (f.value("id", -1) == mine) {
              answer = f;
              return true;
            }
          return false;
        },
        5s))
        << method;
    return answer;
  }

  // Records each opened path and reports success with an empty error. Only this test's client
  // counts as having a desktop.
  void installOpener() {
    setSystemOpener(
        [this](ClientId, std::string path, std::function<void(std::string)> done) {
          opened.push_back(path);
          done("");
        },
        [this](ClientId c) { return c == client; });
  }

  storage::test::TempDir tempDir;
  Rpc rpc;
  ClientId client = 0;
  std::vector<Json> frames;
  std::vector<std::string> opened;
};

TEST_F(RemoteImageMethodsTest, LoadAnswersADataAddress) {
  server.setHandler([](const auto&) { return image(kSvg, "image/svg+xml"); });
  Json answer = call("imageCache.load", {{"url", server.url("/logo")}});
  ASSERT_TRUE(answer["result"]["success"].get<bool>()) << answer.dump();
  EXPECT_EQ(answer["result"]["mimeType"], "image/svg+xml");
  // The data address is the type plus the base64 of the exact bytes served.
  EXPECT_EQ(answer["result"]["dataUrl"], "data:image/svg+xml;base64," + storage::base64Encode(kSvg));

  Json refused = call("imageCache.load", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(refused["result"]["success"].get<bool>());
  EXPECT_EQ(refused["result"]["error"], "Only http and https image addresses can be loaded");
  // A number where a string url is expected is rejected as invalid params.
  EXPECT_EQ(call("imageCache.load", {{"url", 5}})["error"]["code"], -32602);
}

TEST_F(RemoteImageMethodsTest, OpenTwiceDownloadsOnceAndOpensATemporaryFile) {
  installOpener();
  server.setHandler([](const auto&) { return image(kJpeg, "image/jpeg"); });
  // The path gives the name, so alt is not used.
  Json params{{"url", server.url("/gallery/view.php?id=7")}, {"alt", "A view"}, {"title", ""}};
  for (int i = 0; i < 2; ++i) {
    Json answer = call("images.openRemote", params);
    ASSERT_TRUE(answer["result"]["success"].get<bool>()) << answer.dump();
  }
  EXPECT_EQ(server.requestCount(), 1u);
  ASSERT_EQ(opened.size(), 2u);
  for (const auto& path : opened) {
    std::filesystem::path p(path);
    // "view.php" does not end in the image's extension, so ".jpg" is added.
    EXPECT_EQ(p.filename(), "view.php.jpg");
    EXPECT_EQ(p.parent_path().parent_path(), tempDir.path);
    EXPECT_TRUE(p.parent_path().filename().string().starts_with("zentrova-image-"));
    std::ifstream in(p, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kJpeg);
  }
  // Each open writes into its own "zentrova-image-" folder, so the two paths differ even though
  // the second load comes from the cache.
  EXPECT_NE(opened[0], opened[1]);
}

TEST_F(RemoteImageMethodsTest, AnSvgIsNeverHandedToTheSystemViewer) {
  installOpener();
  server.setHandler([](const auto&) { return image(kSvg, "image/svg+xml"); });
  Json answer = call("images.openRemote", {{"url", server.url("/logo.svg")}});
  EXPECT_FALSE(answer["result"]["success"].get<bool>());
  // The SVG is refused before the opener is called.
  EXPECT_EQ(answer["result"]["error"], "SVG images are shown in the answer only; they are not opened outside");
  EXPECT_TRUE(opened.empty());
}

TEST_F(RemoteImageMethodsTest, OpenOutsideTheDesktopDownloadsNothing) {
  server.setHandler([](const auto&) { return image(kPng); });
  // No opener is installed, so nothing is downloaded and the page is told to open the image
  // itself.
  Json answer = call("images.openRemote", {{"url", server.url("/x.png")}});
  EXPECT_FALSE(answer["result"]["success"].get<bool>());
  EXPECT_TRUE(answer["result"]["openInPage"].get<bool>());
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(RemoteImageMethodsTest, OpenReportsDownloadAndOpenerFailures) {
  installOpener();
  server.enqueue(ScriptedResponse::text(500, "boom"));
  Json failed = call("images.openRemote", {{"url", server.url("/x.png")}});
  // The server's status and reason are passed into the error, and the opener is never called.
  EXPECT_EQ(failed["result"]["error"], "Failed to fetch image: 500 Internal Server Error");
  EXPECT_TRUE(opened.empty());

  setSystemOpener([](ClientId, std::string, std::function<void(std::string)> done) { done("no viewer"); },
                  [](ClientId) { return true; });
  server.enqueue(image(kPng));
  Json refused = call("images.openRemote", {{"url", server.url("/y.png")}});
  EXPECT_FALSE(refused["result"]["success"].get<bool>());
  // The opener's error text becomes the method's error unchanged.
  EXPECT_EQ(refused["result"]["error"], "no viewer");
}

}  // namespace
}  // namespace zv::app
