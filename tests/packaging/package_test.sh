#!/usr/bin/env bash
# The package as a user gets it: built with CPack from the built tree, unpacked anywhere, its host
# run from there with neither the source nor the build tree reachable.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1") source=$(realpath "$2")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
deb=$(echo "$tmp"/out/delvix_*.deb)
[ -f "$deb" ] || fail "no package in $tmp/out"

# Exactly the shipped files: nothing of the tests, benchmarks or fuzz targets.
expected="./usr/bin/delvix-host
./usr/lib/delvix/libPluginDelvixSrv.so
./usr/lib/delvix/libTamsa.so
./usr/lib/delvix/libWemloLogUtl.so
./usr/lib/systemd/system/delvix.service
./usr/share/doc/delvix/changelog.gz
./usr/share/doc/delvix/copyright
./usr/share/man/man1/delvix-host.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$files" = "$expected" ] || fail "package files differ:$(diff <(echo "$expected") <(echo "$files"))"
# Dependencies come from dpkg-shlibdeps, with versions from the libraries' symbols files.
depends=$(dpkg-deb -f "$deb" Depends)
for want in 'libqt6core6 (>= ' 'libsqlite3-0 (>= ' 'libc6 (>= ' libqt6sql6-sqlite adduser; do
  [[ $depends == *"$want"* ]] || fail "Depends lacks '$want': $depends"
done

root=$tmp/root
dpkg-deb -x "$deb" "$root"
host=$root/usr/bin/delvix-host
# Run paths: only ones relative to the file itself; and every library resolves to the unpacked
# tree or to the system, never to the build or source tree.
for elf in "$host" "$root"/usr/lib/delvix/*.so; do
  ! readelf -d "$elf" | grep -q '(RPATH)' || fail "$elf has an RPATH"
  for path in $(readelf -d "$elf" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' | tr : ' '); do
    [[ $path == '$ORIGIN'* ]] || fail "$elf: run path $path"
  done
  resolved=$(env -u LD_LIBRARY_PATH ldd "$elf")
  ! grep -qE "not found|$build|$source" <<<"$resolved" || fail "$elf resolves badly:"$'\n'"$resolved"
  tamsa=$(sed -n 's/.*libTamsa.so => \(.*\) (0x.*/\1/p' <<<"$resolved")
  [ -z "$tamsa" ] || [ "$(realpath "$tamsa")" = "$root/usr/lib/delvix/libTamsa.so" ] || fail "$elf uses $tamsa"
done

# The demo from elsewhere; the log it writes shows the packaged log library was found and loaded.
mkdir "$tmp/work"
(cd "$tmp/work" && env -u LD_LIBRARY_PATH WEMLO_LOG_FILE="$tmp/wemlo.log" WEMLO_LOG_LEVEL=5 \
  "$host" demo >"$tmp/demo.log" 2>&1) || { cat "$tmp/demo.log"; fail "the unpacked demo failed"; }
[ -s "$tmp/wemlo.log" ] || fail "nothing logged: the packaged log library was not loaded"
[ -f "$tmp/work/delvix-data/database/PluginDelvix/CaseVault.db" ] || fail "no case vault in the working folder"

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" ||
    fail "lintian reports errors"
fi
if command -v systemd-analyze >/dev/null; then
  # The unit as shipped, but starting the unpacked program (verify wants the command to exist).
  mkdir "$tmp/unit"
  sed "s|/usr/bin/delvix-host|$host|" "$root/usr/lib/systemd/system/delvix.service" >"$tmp/unit/delvix.service"
  systemd-analyze verify --man=no "$tmp/unit/delvix.service" || fail "systemd-analyze verify failed"
fi
echo "package test: $(basename "$deb") passed"
