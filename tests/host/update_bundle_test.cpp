// Signature checks, version order, manifest reading, bundle entry checks and the
// install swap, each against files made the way a release makes them.
#include <gtest/gtest.h>

#include "host/bundle_archive.hpp"
#include "host/minisign.hpp"
#include "host/update_install.hpp"
#include "host/update_manifest.hpp"
#include "host/update_service.hpp"
#include "update_fixture.hpp"

namespace {

using namespace zv::host;
using namespace zv::test;
namespace fs = std::filesystem;

// Tests the update path piece by piece: version order and the version named in a trusted comment,
// manifest reading per platform, minisign key and signature parsing and verification, tar bundle
// checks, and the swap of the installed program folder. errorOf runs a callable and returns the
// what() of any std::exception it throws, or an empty string when nothing is thrown. Each refusal
// is therefore asserted by a fragment of its message, and each success by an empty result. Keys,
// bundles and signatures come from SigningKey, TarBuilder and programBundle, built in a temporary
// folder for each test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(UpdateVersions, OrderAndValidity) {
  struct Case {
    const char* a;
    const char* b;
    // nullopt means at least one side is not a version; otherwise -1, 0 or 1 as a ranks below,
    // equal to or above b.
    std::optional<int> order;
  };
  // Missing parts count as zero, so 3.0 equals 3.0.0, and numeric pre-release parts compare as
  // numbers, so rc.2 ranks below rc.10.
  const Case cases[] = {
      {"3.1.0", "3.0.0", 1},
      {"3.0.0", "3.0.0", 0},
      {"v3.0.1", "3.0.0", 1},
      {"3.10.0", "3.9.9", 1},  // numeric, not text order
      {"3.0", "3.0.0", 0},
      {"3.1.0", "3.1.0-rc.1", 1},  // a release ranks above its pre-releases
      {"3.1.0-rc.2", "3.1.0-rc.10", -1},
      {"3.1.0-beta", "3.1.0-alpha", 1},
      {"2.9.9", "3.0.0", -1},
      // not versions
      {"", "3.0.0", std::nullopt},
      {"latest", "3.0.0", std::nullopt},
      {"3.1.0-../../x", "3.0.0", std::nullopt},  // becomes part of a file name: no paths
      {"3..1", "3.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  // isNewerVersion answers false, not an error, when either side is invalid.
  EXPECT_FALSE(isNewerVersion("garbage", "3.0.0"));
  // signedVersion takes the word after version: in a trusted comment, or an empty string when
  // there is none.
  EXPECT_EQ(signedVersion("timestamp:1700000000 version:3.1.0 file:x.tar.gz"), "3.1.0");
  EXPECT_EQ(signedVersion("timestamp:1700000000 file:x.tar.gz"), "");
}

TEST(UpdateManifest, ReadsThePlatformsBundleAndRefusesBadManifests) {
  // The second argument picks the platform entry: asking for linux-aarch64 yields the b bundle and
  // sig2, while version, notes and date are shared.
  auto m = parseUpdateManifest(
      R"({"version":"3.1.0","notes":"Faster","date":"2026-12-01","platforms":{
          "linux-x86_64":{"url":"https://u.example/a.tar.gz","signature":"sig"},
          "linux-aarch64":{"url":"https://u.example/b.tar.gz","signature":"sig2"}}})",
      "linux-aarch64");
  EXPECT_EQ(m.version, "3.1.0");
  EXPECT_EQ(m.notes, "Faster");
  EXPECT_EQ(m.date, "2026-12-01");
  EXPECT_EQ(m.url, "https://u.example/b.tar.gz");
  EXPECT_EQ(m.signature, "sig2");

  struct Case {
    const char* body;
    const char* error;
  };
  // Every body is read for linux-x86_64; a file-scheme address and an entry without a signature
  // are refused as well as a missing entry.
  const Case bad[] = {
      {"not json", "not a JSON object"},
      {R"({"version":"x","platforms":{}})", "no valid version"},
      {R"({"version":"3.1.0","platforms":{}})", "no bundle for linux-x86_64"},
      {R"({"version":"3.1.0","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
       "not an http(s) address"},
      {R"({"version":"3.1.0","platforms":{"linux-x86_64":{"url":"https://u.example/a"}}})", "no signature"},
  };
  for (const auto& c : bad) {
    // A manifest that parses gives an empty error whose find returns npos, so accepting a bad body
    // fails the check.
    EXPECT_NE(errorOf([&] { parseUpdateManifest(c.body, "linux-x86_64"); }).find(c.error), std::string::npos) << c.body;
  }
}

class SignedFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are built in declaration order, so tmp exists before either key is made inside it.
  SigningKey maker{tmp.path / "maker"};
  SigningKey stranger{tmp.path / "stranger"};
};

TEST_F(SignedFiles, MinisignSignaturesVerifyOnlyWithTheRightKeyAndContent) {
  fs::path file = tmp.path / "bundle.tar.gz";
  writeFile(file, "the bundle's bytes");
  // The trusted comment is signed with the file, and verifyMinisign hands it back on success.
  std::string signature = maker.sign(file, "version:3.1.0");
  auto key = parseMinisignPublicKey(maker.base64());
  EXPECT_EQ(maker.base64().size(), 152u);

  // Every form of the key reads the same; the signature may come Base64-encoded too.
  auto keyLine = maker.publicKeyFile.substr(maker.publicKeyFile.find('\n') + 1);
  EXPECT_EQ(parseMinisignPublicKey(maker.publicKeyFile).key, key.key);
  EXPECT_EQ(parseMinisignPublicKey(keyLine).keyId, key.keyId);
  // The signature is checked against the file's BLAKE2b-512 hash, not against its bytes.
  EXPECT_EQ(verifyMinisign(key, parseMinisignSignature(signature), blake2b512File(file)), "version:3.1.0");

  EXPECT_NE(errorOf([&] { verifyMinisign(parseMinisignPublicKey(stranger.publicKeyFile), parseMinisignSignature(signature),
                                         blake2b512File(file)); })
                .find("another key"),
            std::string::npos);
  EXPECT_NE(errorOf([&] { verifyMinisign(key, parseMinisignSignature(signature), blake2b512("tampered")); })
                .find("does not verify"),
            std::string::npos);

  // Rewriting the trusted comment (to claim a newer version) breaks the global signature.
  std::string forged = signature;
  // Both strings are 13 characters, so only the version digits change and the file's own signature
  // still matches.
  forged.replace(forged.find("version:3.1.0"), 13, "version:9.9.9");
  EXPECT_NE(errorOf([&] { verifyMinisign(key, parseMinisignSignature(forged), blake2b512File(file)); })
                .find("trusted comment does not verify"),
            std::string::npos);

  // Garbage in either slot is a clear error, not a crash.
  EXPECT_NE(errorOf([&] { parseMinisignPublicKey("not a key"); }), "");
  EXPECT_NE(errorOf([&] { parseMinisignSignature("untrusted comment: x\nAAAA\n"); }), "");
}

TEST_F(SignedFiles, LegacyUnhashedSignaturesAreRefused) {
  fs::path file = tmp.path / "small.txt";
  writeFile(file, "x");
  // minisign -l signs the file itself ("Ed"), not its hash.
  fs::path sig = tmp.path / "small.minisig";
  // run invokes the minisign tool, which must be installed and must report 0.
  ASSERT_EQ(run("minisign -S -l -s '" + maker.secretKey.string() + "' -m '" + file.string() + "' -x '" + sig.string() + "'"), 0);
  // Only prehashed signatures are accepted, so the legacy form fails while parsing, before any key
  // is involved.
  EXPECT_NE(errorOf([&] { parseMinisignSignature(readFile(sig)); }).find("prehashed"), std::string::npos);
}

TEST_F(SignedFiles, VerifyBundleWantsTheSignedVersionToBeTheNewOne) {
  fs::path file = tmp.path / "b.tar.gz";
  programBundle("zentrova-3.1.0", "new").write(file);
  auto key = parseMinisignPublicKey(maker.base64());
  std::string good = maker.sign(file, "timestamp:1 version:3.1.0");
  // The fourth argument is the version offered and the fifth the running one; the signed version
  // must equal the fourth and be newer than the fifth.
  EXPECT_EQ(errorOf([&] { verifyBundle(file, good, key, "3.1.0", "3.0.0"); }), "");
  // An older signed bundle passed off as the new version (a replay).
  EXPECT_NE(errorOf([&] { verifyBundle(file, good, key, "3.2.0", "3.0.0"); }).find("signed for version \"3.1.0\""),
            std::string::npos);
  // The same or an older version never installs.
  EXPECT_NE(errorOf([&] { verifyBundle(file, good, key, "3.1.0", "3.1.0"); }).find("not newer"), std::string::npos);
  // A trusted comment that names no version cannot vouch for any version.
  std::string unnamed = maker.sign(file, "timestamp:1");
  EXPECT_NE(errorOf([&] { verifyBundle(file, unnamed, key, "3.1.0", "3.0.0"); }).find("signed for version"),
            std::string::npos);
}

// programBundle gives a valid tree under its top folder; each case adds entries, and an empty
// error means the archive must be accepted.
TEST(BundleArchive, ChecksEveryEntryBeforeAnythingIsWritten) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(TarBuilder&)> add;
    const char* error;  // empty: accepted
  };
  // Links that stay inside the tree pass, but any entry that could reach outside the top folder,
  // sits behind a link or is a special file is refused; the 150-character name can only be read
  // through a pax header.
  const Case cases[] = {
      {"a plain tree", [](TarBuilder&) {}, ""},
      {"a link inside the tree", [](TarBuilder& t) { t.symlink("top/lib/zentrova/alias", "zentrova"); }, ""},
      {"a long name through pax",
       [](TarBuilder& t) { t.paxPath("top/share/" + std::string(150, 'n')).file("top/short", "x"); }, ""},
      {"an absolute path", [](TarBuilder& t) { t.file("/etc/evil", "x"); }, "absolute path"},
      {"'..' in a path", [](TarBuilder& t) { t.file("top/../../evil", "x"); }, "'..'"},
      {"'..' through pax", [](TarBuilder& t) { t.paxPath("top/../evil").file("top/innocent", "x"); }, "'..'"},
      {"a link out of the tree", [](TarBuilder& t) { t.symlink("top/lib/out", "../../../etc/passwd"); }, "points out"},
      {"an absolute link", [](TarBuilder& t) { t.symlink("top/lib/abs", "/etc/passwd"); }, "points out"},
      {"an entry behind a link",
       [](TarBuilder& t) { t.symlink("top/lib/sub", "zentrova").file("top/lib/sub/x", "x"); }, "behind a link"},
      {"a device file", [](TarBuilder& t) { t.device("top/lib/dev"); }, "device"},
      {"a hard link", [](TarBuilder& t) { t.hardlink("top/lib/h", "top/lib/zentrova/zentrova"); }, "hard link"},
      {"a second top folder", [](TarBuilder& t) { t.file("other/x", "x"); }, "top folder"},
  };
  for (const auto& c : cases) {
    TarBuilder t = programBundle("top", "v");
    c.add(t);
    fs::path archive = tmp.path / "case.tar.gz";
    t.write(archive);
    std::string error = errorOf([&] { checkBundle(archive); });
    // An empty error string, with a zero first character, marks a case that must be accepted.
    if (*c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      // Unpacking refuses before it writes a single file.
      fs::path dest = tmp.path / "unpacked";
      // unpackBundle must check every entry before extracting, so no program file may appear in
      // dest.
      EXPECT_NE(errorOf([&] { unpackBundle(archive, "lib/zentrova", dest); }), "") << c.name;
      EXPECT_FALSE(fs::exists(dest / "zentrova")) << c.name;
      // Every case reuses the same archive and destination paths, so dest is cleared for the next
      // case.
      fs::remove_all(dest);
    } else {
      EXPECT_EQ(error, "") << c.name;
    }
  }
}

TEST(BundleArchive, DamagedArchivesAreErrors) {
  TempDir tmp;
  fs::path archive = tmp.path / "b.tar.gz";
  programBundle("top", "v").write(archive);
  std::string bytes = readFile(archive);
  // An archive cut in half must be reported, not read as a shorter tree.
  writeFile(archive, bytes.substr(0, bytes.size() / 2));
  EXPECT_NE(errorOf([&] { checkBundle(archive); }), "");
  writeFile(archive, "");
  EXPECT_NE(errorOf([&] { checkBundle(archive); }).find("empty"), std::string::npos);
}

// SignedFiles has no SetUp of its own, so this one only lays out an installed program folder with
// old contents for the swap to replace.
class InstallSwap : public SignedFiles {
 protected:
  void SetUp() override {
    programDir = tmp.path / "prefix/lib/zentrova";
    writeFile(programDir / "zentrova", "old program");
    writeFile(programDir / "libzentrova_desktop.so", "old module");
  }
  // Writes the tree as a versioned archive, records it in bundleFile for the next install, and
  // returns the maker's signature naming that version; call it before each installBundle.
  std::string bundle(const std::string& version, TarBuilder tree) {
    fs::path file = tmp.path / ("zentrova-" + version + ".tar.gz");
    tree.write(file);
    bundleFile = file;
    return maker.sign(file, "version:" + version);
  }
  fs::path programDir;
  fs::path bundleFile;
};

TEST_F(InstallSwap, UnpacksBesideTheProgramAndSwapsItInKeepingThePrevious) {
  // The bundle's top folder name differs from the installed one; only its lib/zentrova part is put
  // in place, as the share check below confirms.
  std::string sig = bundle("3.1.0", programBundle("zentrova-3.1.0-linux-x86_64", "new"));
  auto key = parseMinisignPublicKey(maker.base64());
  installBundle(bundleFile, sig, key, "3.1.0", "3.0.0", programDir);

  EXPECT_EQ(readFile(programDir / "zentrova"), "#!/bin/sh\necho new\n");
  // The swapped-in program must keep the owner execute bit.
  EXPECT_TRUE(fs::status(programDir / "zentrova").permissions() == (fs::status(programDir / "zentrova").permissions() | fs::perms::owner_exec));
  EXPECT_EQ(readFile(programDir / "libzentrova_desktop.so"), "module new");
  EXPECT_FALSE(fs::exists(programDir / "share")) << "only the program folder is swapped";
  EXPECT_EQ(readFile(previousProgramDir(programDir) / "zentrova"), "old program");
  // Nothing is left beside the folder but the one previous copy.
  std::vector<std::string> siblings;
  // No staging folder may remain beside the program after a successful swap.
  for (const auto& e : fs::directory_iterator(programDir.parent_path())) siblings.push_back(e.path().filename());
  std::sort(siblings.begin(), siblings.end());
  EXPECT_EQ(siblings, (std::vector<std::string>{"zentrova", "zentrova.previous"}));

  // The next update replaces the previous copy: one rollback is kept, not a history.
  std::string sig2 = bundle("3.2.0", programBundle("zentrova-3.2.0-linux-x86_64", "newer"));
  // The running version is now 3.1.0, so this swap moves 3.1.0's files into the previous folder
  // and drops the original ones.
  installBundle(bundleFile, sig2, key, "3.2.0", "3.1.0", programDir);
  EXPECT_EQ(readFile(programDir / "libzentrova_desktop.so"), "module newer");
  EXPECT_EQ(readFile(previousProgramDir(programDir) / "libzentrova_desktop.so"), "module new");
}

TEST_F(InstallSwap, ARefusedBundleLeavesTheInstalledProgramAlone) {
  auto key = parseMinisignPublicKey(maker.base64());
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the signature
    const char* error;
  };
  // All cases act on the same installed folder, so each refused install must leave it exactly as
  // SetUp made it for the next case to mean anything.
  const Case cases[] = {
      {"a link out of the tree",
       [&] {
         auto t = programBundle("z", "evil");
         // The link sits inside the program folder but resolves above the prefix.
         t.symlink("z/lib/zentrova/data", "../../../../home");
         return bundle("3.1.0", t);
       },
       "points out"},
      {"'..' in an entry",
       [&] {
         auto t = programBundle("z", "evil");
         t.file("z/lib/zentrova/../../../../evil", "x");
         return bundle("3.1.0", t);
       },
       "'..'"},
      {"a tree without the program",
       [&] {
         // Built without programBundle, this tree lacks lib/zentrova/zentrova, so there is no
         // program to install.
         TarBuilder t;
         t.dir("z/").file("z/lib/zentrova/readme", "x");
         return bundle("3.1.0", t);
       },
       "no program"},
      {"signed by another key",
       [&] {
         // bundle sets bundleFile, and its maker signature is discarded in favour of the
         // stranger's.
         bundle("3.1.0", programBundle("z", "evil"));
         return stranger.sign(bundleFile, "version:3.1.0");
       },
       "another key"},
  };
  for (const auto& c : cases) {
    std::string sig = c.make();
    std::string error = errorOf([&] { installBundle(bundleFile, sig, key, "3.1.0", "3.0.0", programDir); });
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(readFile(programDir / "zentrova"), "old program") << c.name;
    EXPECT_FALSE(fs::exists(previousProgramDir(programDir))) << c.name;
    // A refused install must also leave no staging folder behind.
    EXPECT_FALSE(fs::exists(programDir.parent_path() / ".zentrova.update")) << c.name;
  }
}

// A launcher link in prefix/bin is followed to its canonical lib/zentrova folder; a program in any
// other folder, such as a build folder, yields nullopt.
TEST(InstalledProgram, OnlyAProgramInLibZentrovaCountsAsInstalled) {
  TempDir tmp;
  writeFile(tmp.path / "prefix/lib/zentrova/zentrova", "p");
  writeFile(tmp.path / "build/zentrova", "p");
  fs::create_directories(tmp.path / "prefix/bin");
  fs::create_symlink("../lib/zentrova/zentrova", tmp.path / "prefix/bin/zentrova");
  EXPECT_EQ(installedProgramDir(tmp.path / "prefix/bin/zentrova"), fs::canonical(tmp.path / "prefix/lib/zentrova"));
  EXPECT_EQ(installedProgramDir(tmp.path / "build/zentrova"), std::nullopt);
}

}  // namespace

namespace {

TEST(BuiltInUpdateSettings, TheBuildsKeyReadsAndABuildFolderIsNoInstalledProgram) {
  // The data directory is only a path here and need not exist; the second argument comes back as
  // desktop, and downloads go to the updates folder under the data directory.
  auto config = zv::host::builtInUpdateConfig("/tmp/zv-data", true);
  EXPECT_NO_THROW(parseMinisignPublicKey(config.publicKey));
  EXPECT_TRUE(config.endpoint.starts_with("https://")) << config.endpoint;
  EXPECT_FALSE(config.programDir) << "the test binary runs from its build folder";
  EXPECT_EQ(config.downloadDir, fs::path("/tmp/zv-data/updates"));
  EXPECT_TRUE(config.desktop);
}

}  // namespace
