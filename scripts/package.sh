#!/usr/bin/env bash
# Builds the Debian package of the agent with Debian's own tools:
#   scripts/package.sh [--build-dir DIR] [--out DIR]
# Without --build-dir it runs scripts/setup.sh, then builds a release of the
# agent (build/release, JOBS parallel jobs, default: one a core); with it, it
# packages the agent already built there (CI packages its optimised `plain`
# build). Writes ferrand-pellworth_<version>_<arch>.deb into --out (default:
# build/) and prints its path.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD_DIR=""
OUT_DIR="$ROOT/build"
while [ "$#" -gt 0 ]; do
  case "$1" in
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    --out) OUT_DIR="$2"; shift 2 ;;
    *) echo "usage: scripts/package.sh [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

# Building from the checkout: what the build and the packaging need first, as
# run.sh and test.sh do (the tools, and ONNX Runtime, which no Debian package
# has). Its messages go to stderr: the one line on stdout is the package.
if [ -z "$BUILD_DIR" ]; then bash scripts/setup.sh >&2; fi

for tool in dpkg-deb dpkg-shlibdeps cmake; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

if [ -z "$BUILD_DIR" ]; then
  BUILD_DIR="$ROOT/build/release"
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${JOBS:-$(nproc)}" --target ferrand-pellworth
fi
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
[ -x "$BUILD_DIR/src/app/ferrand-pellworth" ] || [ -x "$BUILD_DIR/pkg/app/ferrand-pellworth" ] ||
  { echo "package: no agent built in $BUILD_DIR" >&2; exit 1; }
# The package's paths (/usr, /etc) whatever prefix the build was set up with.
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null

VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")"
[ -n "$VERSION" ] || { echo "package: no project version in $BUILD_DIR/CMakeCache.txt" >&2; exit 1; }
ARCH="$(dpkg --print-architecture)"
NAME=ferrand-pellworth
MAINTAINER="ferrand-pellworth developers <maintainers@ferrand-pellworth.invalid>"

umask 022
STAGE="$(mktemp -d)"
trap 'rm -rf "$STAGE"' EXIT
PKG="$STAGE/$NAME"
DESTDIR="$PKG" cmake --install "$BUILD_DIR" --prefix /usr --strip >/dev/null

# The prebuilt runtime library, stripped the way Debian strips its own.
for so in "$PKG"/usr/lib/$NAME/*.so*; do
  [ -L "$so" ] && continue
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$so"
  chmod 0644 "$so"
done

# Manual pages compressed, as Debian ships them.
find "$PKG/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +

DOC="$PKG/usr/share/doc/$NAME"
install -d "$DOC"
install -m 0644 packaging/debian/copyright "$DOC/copyright"
{
  echo "$NAME ($VERSION) stable; urgency=medium"
  echo
  echo "  * Release $VERSION."
  echo
  echo " -- $MAINTAINER  $(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$DOC/changelog.gz"
chmod 0644 "$DOC/changelog.gz"
install -D -m 0644 packaging/debian/lintian-overrides "$PKG/usr/share/lintian/overrides/$NAME"

# Shared-library dependencies of what the package ships, from the system's
# symbols files (dpkg-shlibdeps reads them through a minimal source tree).
mkdir -p "$STAGE/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$NAME" "$NAME" >"$STAGE/src/debian/control"
objects=("$PKG/usr/bin/$NAME")
for so in "$PKG"/usr/lib/$NAME/*.so*; do [ -L "$so" ] || objects+=("$so"); done
install -d -m 0755 "$PKG/DEBIAN"
if ! SHLIBS="$(cd "$STAGE/src" && dpkg-shlibdeps -O --ignore-missing-info "${objects[@]/#/-e}" 2>"$STAGE/shlibdeps.log")"; then
  cat "$STAGE/shlibdeps.log" >&2
  echo "package: dpkg-shlibdeps failed" >&2
  exit 1
fi
SHLIBS="$(sed -n 's/^shlibs:Depends=//p' <<<"$SHLIBS")"
[ -n "$SHLIBS" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
SIZE="$(du -sk --exclude=DEBIAN "$PKG" | cut -f1)"
sed -e "s/@MAINTAINER@/$MAINTAINER/" -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$ARCH/" -e "s/@SIZE@/$SIZE/" -e "s/@SHLIBS@/$SHLIBS/" \
  packaging/debian/control.in >"$PKG/DEBIAN/control"
for s in postinst prerm postrm; do install -m 0755 "packaging/debian/$s" "$PKG/DEBIAN/$s"; done
(cd "$PKG" && find etc -type f -printf '/%p\n' | sort) >"$PKG/DEBIAN/conffiles"
(cd "$PKG" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$PKG/DEBIAN/md5sums"
chmod 0644 "$PKG/DEBIAN/control" "$PKG/DEBIAN/conffiles" "$PKG/DEBIAN/md5sums"

mkdir -p "$OUT_DIR"
DEB="$OUT_DIR/${NAME}_${VERSION}_${ARCH}.deb"
dpkg-deb --root-owner-group -Zxz -z1 --build "$PKG" "$DEB" >/dev/null
echo "$DEB"
