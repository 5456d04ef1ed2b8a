#!/usr/bin/env bash
# Packaging checks, one per CTest test: packaging_test.sh CHECK BUILD_DIR SOURCE_DIR
#   install   the install tree holds the server, its manual page and the unit
#   manual    the manual page renders without a warning
#   unit      systemd-analyze verifies the unit and rates its exposure 2.0 or lower
#   package   the Debian package has the right files and metadata, and its binary, unpacked
#             into a scratch root, serves a file to curl in private namespaces
set -euo pipefail
check=$1 build=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

install_tree() {
    DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null
    for file in usr/sbin/sorvel usr/share/man/man8/sorvel.8.gz \
        usr/lib/systemd/system/sorvel.service; do
        [ -f "$scratch/root/$file" ] || fail "install tree lacks $file"
    done
    [ -x "$scratch/root/usr/sbin/sorvel" ] || fail "sorvel is not executable"
}

case $check in
install)
    install_tree
    ;;
manual)
    install_tree
    page=$scratch/sorvel.8
    gzip -dc "$scratch/root/usr/share/man/man8/sorvel.8.gz" >"$page"
    warnings=$(groff -ww -man -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff: $warnings"
    if command -v mandoc >/dev/null; then
        mandoc -T lint -W warning "$page" || fail "mandoc lint"
    fi
    MANWIDTH=80 man -l "$page" 2>"$scratch/man.err" | grep -q 'read-only TFTP server' ||
        fail "man -l did not render the page"
    [ ! -s "$scratch/man.err" ] || fail "man -l: $(cat "$scratch/man.err")"
    ;;
unit)
    install_tree
    unit=$scratch/sorvel.service
    # Verified against the installed binary and manual page of the scratch tree.
    sed "s|/usr/sbin/sorvel|$scratch/root/usr/sbin/sorvel|" \
        "$scratch/root/usr/lib/systemd/system/sorvel.service" >"$unit"
    MANPATH=$scratch/root/usr/share/man systemd-analyze verify "$unit" ||
        fail "systemd-analyze verify"
    exposure=$(systemd-analyze security --offline=yes "$unit" |
        sed -n 's/.*Overall exposure level for sorvel.service: \([0-9.]*\).*/\1/p')
    echo "exposure: $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' || fail "exposure $exposure > 2.0"
    ;;
package)
    cpack -G DEB -B "$scratch/cpack" --config "$build/CPackConfig.cmake" >/dev/null
    deb=$(ls "$scratch"/cpack/sorvel_*_"$(dpkg --print-architecture)".deb)
    dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$scratch/files"
    for file in ./usr/sbin/sorvel ./usr/share/man/man8/sorvel.8.gz \
        ./usr/lib/systemd/system/sorvel.service; do
        grep -qx "$file" "$scratch/files" || fail "package lacks $file"
    done
    [ "$(dpkg-deb -f "$deb" Package)" = sorvel ] || fail "package name"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "arch"
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no shared library dependencies"
    dpkg-deb -x "$deb" "$scratch/installed"
    mkdir -p "$scratch/served" "$scratch/fetched"
    head -c 100000 /dev/urandom >"$scratch/served/boot.img"
    unshare -Urn "$source/tests/packaging/serve_one_file.sh" \
        "$scratch/installed/usr/sbin/sorvel" "$scratch/served" boot.img \
        "$scratch/fetched/boot.img"
    cmp "$scratch/served/boot.img" "$scratch/fetched/boot.img" || fail "file differs"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo "$check: ok"
