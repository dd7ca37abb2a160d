#pragma once
// Helpers for the update tests: a temporary folder, bundles written entry by entry (so
// hostile ones can be made too) and minisign keys and signatures made by Debian's
// `minisign`, exactly as a release would be signed.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zv::test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zv-update-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A gzip-compressed ustar archive written entry by entry.
class TarBuilder {
 public:
  TarBuilder& dir(const std::string& name) { return add(name, '5', "", "", 0755); }
  TarBuilder& file(const std::string& name, const std::string& data, unsigned mode = 0644) {
    return add(name, '0', data, "", mode);
  }
  TarBuilder& symlink(const std::string& name, const std::string& target) { return add(name, '2', "", target, 0777); }
  TarBuilder& hardlink(const std::string& name, const std::string& target) { return add(name, '1', "", target, 0644); }
  TarBuilder& device(const std::string& name) { return add(name, '3', "", "", 0644); }
  // A pax record carrying a long path for the next entry.
  TarBuilder& paxPath(const std::string& path) {
    std::string record = " path=" + path + "\n";
    std::size_t length = record.size();
    while (std::to_string(length).size() + record.size() != length) length = std::to_string(length).size() + record.size();
    return add("PaxHeaders/x", 'x', std::to_string(length) + record, "", 0644);
  }

  void write(const fs::path& out) const {
    std::string all = data_ + std::string(1024, '\0');
    gzFile gz = gzopen(out.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, all.data(), static_cast<unsigned>(all.size()));
    gzclose(gz);
  }

 private:
  TarBuilder& add(const std::string& name, char type, const std::string& data, const std::string& link, unsigned mode) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::snprintf(h + 157, 100, "%s", link.c_str());
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    data_.append(h, 512);
    data_ += data;
    data_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  std::string data_;
};

// The tree of an installed program as a bundle carries it.
inline TarBuilder programBundle(const std::string& top, const std::string& marker) {
  TarBuilder t;
  t.dir(top + "/")
      .dir(top + "/bin/")
      .symlink(top + "/bin/zentrova", "../lib/zentrova/zentrova")
      .dir(top + "/lib/")
      .dir(top + "/lib/zentrova/")
      .file(top + "/lib/zentrova/zentrova", "#!/bin/sh\necho " + marker + "\n", 0755)
      .file(top + "/lib/zentrova/libzentrova_desktop.so", "module " + marker)
      .dir(top + "/share/applications/")
      .file(top + "/share/applications/com.zentrova.app.desktop", "[Desktop Entry]\n");
  return t;
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A minisign key pair made in `dir` without a password.
struct SigningKey {
  fs::path secretKey;
  std::string publicKeyFile;  // the key file's text

  explicit SigningKey(const fs::path& dir) {
    fs::create_directories(dir);
    secretKey = dir / "key.sec";
    fs::path pub = dir / "key.pub";
    int rc = run("minisign -G -W -f -p '" + pub.string() + "' -s '" + secretKey.string() + "'");
    EXPECT_EQ(rc, 0) << "minisign is needed (scripts/install-deps.sh installs it)";
    publicKeyFile = readFile(pub);
  }

  // The public key as the build setting carries it: the key file, Base64-encoded.
  std::string base64() const {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const std::string& in = publicKeyFile;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      unsigned n = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
      out += table[(n >> 18) & 63];
      out += table[(n >> 12) & 63];
      out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? table[n & 63] : '=';
    }
    return out;
  }

  // The signature file's text for `file`, with `trustedComment`.
  std::string sign(const fs::path& file, const std::string& trustedComment) const {
    fs::path sig = file;
    sig += ".minisig";
    int rc = run("minisign -S -s '" + secretKey.string() + "' -m '" + file.string() + "' -x '" + sig.string() + "' -t '" +
                 trustedComment + "'");
    EXPECT_EQ(rc, 0);
    return readFile(sig);
  }
};

}  // namespace zv::test
