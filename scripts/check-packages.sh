#!/usr/bin/env bash
# Makes both packages and checks them without installing anything: file lists, the Debian
# package's dependencies, the desktop entry and AppStream metadata, and the programs
# themselves started from the unpacked trees.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
export ZV_PACKAGE_DIR=$OUT/packages
scripts/package.sh >/dev/null
version=$(sed -n 's/^project(zentrova VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "package check: $*" >&2; exit 1; }

deb=$(ls "$ZV_PACKAGE_DIR"/zentrova_"$version"_*.deb)
contents=$(dpkg-deb -c "$deb")
files=$(awk '{print $6}' <<<"$contents")
for f in ./usr/bin/zentrova ./usr/lib/zentrova/zentrova ./usr/lib/zentrova/libzentrova_desktop.so \
         ./usr/share/applications/com.zentrova.app.desktop ./usr/share/metainfo/com.zentrova.app.metainfo.xml \
         ./usr/share/icons/hicolor/scalable/apps/com.zentrova.app.svg; do
  grep -qxF "$f" <<<"$files" || fail "$f is missing from $deb"
done
for size in 16 24 32 48 64 128 256 512; do
  grep -qxF "./usr/share/icons/hicolor/${size}x${size}/apps/com.zentrova.app.png" <<<"$files" || fail "no ${size}px icon"
done
outside=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$files" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
grep -qF 'usr/bin/zentrova -> ../lib/zentrova/zentrova' <<<"$contents" || fail "bin/zentrova is not a link to the program"

depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for p in libc6 libstdc++6 libpcre2-8-0 libcurl4 libsqlite3-0 libsodium23 libwebkit2gtk-4.1-0 libgtk-3-0; do
  grep -qxF "$p" <<<"$names" || fail "Depends lacks $p: $depends"
done

mkdir -p "$OUT/deb"
dpkg-deb -x "$deb" "$OUT/deb"
desktop-file-validate "$OUT/deb/usr/share/applications/com.zentrova.app.desktop" || fail "desktop entry"
appstreamcli validate --no-net --pedantic "$OUT/deb/usr/share/metainfo/com.zentrova.app.metainfo.xml" >/dev/null ||
  fail "AppStream metadata"
[ "$("$OUT/deb/usr/bin/zentrova" --version)" = "Zentrova $version" ] || fail "the packaged program does not start"
# The packaged program leaves updates to the package manager.
"$OUT/deb/usr/bin/zentrova" serve --port 0 --data-dir "$OUT/deb-data" >"$OUT/deb.log" 2>&1 &
serve=$!
said=no
for _ in $(seq 1 120); do
  if grep -q "\[Update\] Auto-update disabled via environment configuration" "$OUT/deb.log"; then said=yes; break; fi
  kill -0 "$serve" 2>/dev/null || break
  sleep 0.5
done
kill "$serve" 2>/dev/null || true
wait "$serve" 2>/dev/null || true
[ "$said" = yes ] || fail "the packaged program does not say that its updates are off: $(cat "$OUT/deb.log")"

bundle="$ZV_PACKAGE_DIR/zentrova-$version-linux-$(uname -m).tar.gz"
top=zentrova-$version-linux-$(uname -m)
listing=$(tar -tzf "$bundle")
for f in "$top/bin/zentrova" "$top/lib/zentrova/zentrova" "$top/lib/zentrova/libzentrova_desktop.so" \
         "$top/share/applications/com.zentrova.app.desktop"; do
  grep -qxF "$f" <<<"$listing" || fail "$f is missing from the bundle"
done
mkdir -p "$OUT/home/.local"
tar -xzf "$bundle" --strip-components=1 -C "$OUT/home/.local"
[ "$("$OUT/home/.local/bin/zentrova" --version)" = "Zentrova $version" ] || fail "the bundle's program does not start"
echo "packages ok: $(basename "$deb") ($depends), $(basename "$bundle")"
