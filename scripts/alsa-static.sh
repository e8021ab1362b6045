#!/usr/bin/env bash
# Builds alsa-lib as a static aarch64 library from Debian's own source package,
# for the static board build (the aarch64-static preset). Run by deps.sh as
# root; cached in build/alsa-static/ (remove that directory to build again).
#
# The result: build/alsa-static/aarch64/{include,lib/libasound.a,lib/pkgconfig}.
# Its configuration directory is the board's /usr/share/alsa. It is built
# without dynamic loading (--with-libdl=no): a plugin that the board's
# configuration names in a shared object fails to open, and the static programs
# never load a shared object at run time (the C library a loaded plugin brings
# would share the process with the static one: two heaps, two sets of locks).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=${CORVALITH_ALSA_STATIC_DIR:-$top/build/alsa-static}
prefix=$dir/aarch64
triplet=aarch64-linux-gnu

say() { echo "alsa-static: $*" >&2; }

# Debian's source entries: the same archives and suites as the binary ones.
add_source_entries() {
    local list=/etc/apt/sources.list.d/corvalith-deb-src.sources
    [ -f "$list" ] && return 1
    local f found=0
    : >"$list.tmp"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] && [ "$f" != "$list" ] || continue
        grep -q 'debian' "$f" || continue
        # One deb822 stanza per paragraph: keep those of type deb, as deb-src.
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*deb([ \n]|$)/ && !/deb-src/ {
                 sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$list.tmp"
        found=1
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb \(.*debian.*\)/deb-src \1/p' /etc/apt/sources.list |
            grep -v cloud >/etc/apt/sources.list.d/corvalith-deb-src.list || true
        [ -s /etc/apt/sources.list.d/corvalith-deb-src.list ] && found=1
    fi
    [ $found = 1 ] || { rm -f "$list.tmp"; say "no Debian package sources configured"; exit 1; }
    if [ -s "$list.tmp" ]; then mv "$list.tmp" "$list"; else rm -f "$list.tmp"; fi
    return 0
}

# The configure options are part of the cache key: changing them builds again.
configure_options=(--host=$triplet --prefix="$prefix" --enable-static --disable-shared
    --with-configdir=/usr/share/alsa --with-plugindir=/usr/lib/$triplet/alsa-lib
    --with-libdl=no --disable-python --disable-topology --disable-ucm --without-debug)
cflags="-O2 -fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=2 -mbranch-protection=standard"

version=$(dpkg-query -W -f='${source:Version}' libasound2-dev:arm64 2>/dev/null || true)
[ -n "$version" ] || { say "libasound2-dev:arm64 is not installed (deps.sh installs it)"; exit 1; }
stamp="$version ${configure_options[*]} CFLAGS=$cflags"
if [ -f "$prefix/lib/libasound.a" ] && [ "$(cat "$dir/version" 2>/dev/null)" = "$stamp" ]; then
    exit 0
fi

if ! apt-get source --print-uris -q "alsa-lib=$version" >/dev/null 2>&1; then
    add_source_entries || true
    say "fetching the package lists with source entries"
    apt-get update -q >/dev/null
fi

say "building alsa-lib $version statically for $triplet"
started=$SECONDS
rm -rf "$dir"
mkdir -p "$dir/src"
(cd "$dir/src" && apt-get source -q --only-source "alsa-lib=$version") >"$dir/fetch.log" 2>&1 ||
    { cat "$dir/fetch.log" >&2; say "apt-get source alsa-lib=$version failed"; exit 1; }
src=$(find "$dir/src" -maxdepth 1 -mindepth 1 -type d -name 'alsa-lib-*' | head -n 1)
[ -n "$src" ] || { say "the source package did not unpack"; exit 1; }
(
    cd "$src"
    ./configure "${configure_options[@]}" CFLAGS="$cflags"
    # Nothing of the loader may be left in the library.
    grep -q '^#define HAVE_LIBDL' include/config.h && { echo "dynamic loading still on"; exit 1; }
    make -j"$(nproc)"
    make install
) >"$dir/build.log" 2>&1 || { tail -n 40 "$dir/build.log" >&2; say "the build failed (log: $dir/build.log)"; exit 1; }
rm -rf "$dir/src"
echo "$stamp" >"$dir/version"
say "done in $((SECONDS - started)) s: $prefix/lib/libasound.a"
