#!/usr/bin/env bash
# Packaging checks, one per CTest test: packaging_test.sh CHECK BUILD_DIR SOURCE_DIR
#   install   the install tree holds the server, its manual page and the unit
#   manual    the manual page renders without a warning
#   unit      systemd-analyze verifies the service and its socket and rates the service's
#             exposure 1.4 or lower, with no capability
#   package   the Debian package has the right files, metadata and documents, and its
#             binary, unpacked into a scratch root, serves a file to curl in private namespaces
#   lintian   lintian finds no error and no warning in the package
#   dpkg      dpkg installs, removes and purges the package in a throwaway copy of the
#             system (as root only: exits 77, skipped, otherwise)
#   serve     the README's first command, scripts/serve DIR, builds and serves from a fresh
#             copy of the tree with GoogleTest hidden, and stops with status 0 on Ctrl-C
set -euo pipefail
check=$1 build=$2 source=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

install_tree() {
    DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null
    for file in usr/sbin/sorvel usr/share/man/man8/sorvel.8.gz \
        usr/lib/systemd/system/sorvel.service usr/lib/systemd/system/sorvel.socket; do
        [ -f "$scratch/root/$file" ] || fail "install tree lacks $file"
    done
    [ -x "$scratch/root/usr/sbin/sorvel" ] || fail "sorvel is not executable"
}

build_package() {
    cpack -G DEB -B "$scratch/cpack" --config "$build/CPackConfig.cmake" >/dev/null
    deb=$(ls "$scratch"/cpack/sorvel_*_"$(dpkg --print-architecture)".deb)
}

# The changelog's newest entry is the package's version; the copyright carries LICENSE.
check_documents() {
    dpkg-deb -x "$deb" "$scratch/docs"
    local doc=$scratch/docs/usr/share/doc/sorvel
    gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
    local logged
    logged=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
    [ "$logged" = "$(dpkg-deb -f "$deb" Version)" ] ||
        fail "changelog names $logged, the package is $(dpkg-deb -f "$deb" Version)"
    # The text of the last License paragraph, its indent and its dots for blank lines undone.
    awk '/^License:/ { text = ""; inside = 1; next }
         inside && /^ / { line = substr($0, 2); text = text (line == "." ? "" : line) "\n"; next }
         { inside = 0 }
         END { printf "%s", text }' "$doc/copyright" >"$scratch/licence"
    cmp -s "$scratch/licence" "$source/LICENSE" || fail "copyright does not carry LICENSE"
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
    # Verified against the installed binary and manual page of the scratch tree, beside the
    # socket unit the service requires.
    sed "s|/usr/sbin/sorvel|$scratch/root/usr/sbin/sorvel|" \
        "$scratch/root/usr/lib/systemd/system/sorvel.service" >"$unit"
    cp "$scratch/root/usr/lib/systemd/system/sorvel.socket" "$scratch/sorvel.socket"
    MANPATH=$scratch/root/usr/share/man systemd-analyze verify "$unit" "$scratch/sorvel.socket" ||
        fail "systemd-analyze verify"
    grep -q '^ListenDatagram=69$' "$scratch/sorvel.socket" || fail "the socket is not 69/udp"
    # One socket for every worker, sharing the port: a socket without a worker would hold its
    # share of the clients' datagrams unread.
    sockets=$(grep -c '^ListenDatagram=69$' "$scratch/sorvel.socket")
    workers=$(sed -n 's/^ExecStart=.* -workers \([0-9]*\).*/\1/p' "$unit")
    [ "$sockets" = "${workers:-1}" ] || fail "$sockets sockets for ${workers:-1} workers"
    [ "$sockets" = 1 ] || grep -q '^ReusePort=yes$' "$scratch/sorvel.socket" ||
        fail "several sockets on one port without ReusePort=yes"
    ! grep -q 'CAP_NET_BIND_SERVICE' "$unit" || fail "the service still binds the port itself"
    exposure=$(systemd-analyze security --offline=yes "$unit" |
        sed -n 's/.*Overall exposure level for sorvel.service: \([0-9.]*\).*/\1/p')
    echo "exposure: $exposure"
    # 1.4 with the capability to bind port 69; it can only have gone down without it.
    awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.4) }' || fail "exposure $exposure > 1.4"
    ;;
package)
    build_package
    dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$scratch/files"
    for file in ./usr/sbin/sorvel ./usr/share/man/man8/sorvel.8.gz \
        ./usr/lib/systemd/system/sorvel.service ./usr/lib/systemd/system/sorvel.socket \
        ./usr/share/doc/sorvel/copyright \
        ./usr/share/doc/sorvel/changelog.gz; do
        grep -qx "$file" "$scratch/files" || fail "package lacks $file"
    done
    [ "$(dpkg-deb -f "$deb" Package)" = sorvel ] || fail "package name"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "arch"
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no shared library dependencies"
    check_documents
    dpkg-deb -x "$deb" "$scratch/installed"
    mkdir -p "$scratch/served" "$scratch/fetched"
    head -c 100000 /dev/urandom >"$scratch/served/boot.img"
    unshare -Urn "$source/tests/packaging/serve_one_file.sh" \
        "$scratch/installed/usr/sbin/sorvel" "$scratch/served" boot.img \
        "$scratch/fetched/boot.img"
    cmp "$scratch/served/boot.img" "$scratch/fetched/boot.img" || fail "file differs"
    ;;
lintian)
    build_package
    # Informational tags are shown; errors and warnings fail the check.
    status=0
    lintian --pedantic --display-info --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 ||
        status=$?
    grep -v 'running with root privileges' "$scratch/lintian" || true
    [ $status -eq 0 ] && ! grep -q '^[EW]: ' "$scratch/lintian" ||
        fail "lintian: errors or warnings (exit $status)"
    ;;
dpkg)
    [ "$(id -u)" -eq 0 ] || { echo "dpkg: skipped, needs root"; exit 77; }
    build_package
    unshare -m --propagation private "$source/tests/packaging/dpkg_cycle.sh" "$deb" "$scratch/cycle"
    ;;
serve)
    # The files a commit of this tree would hold: no build tree, as in a clean clone.
    mkdir -p "$scratch/tree" "$scratch/served"
    git -C "$source" ls-files -z --cached --others --exclude-standard | (cd "$source" && xargs -0 cp --parents -t "$scratch/tree")
    head -c 100000 /dev/urandom >"$scratch/served/boot.img"
    isolate=(unshare -mn --propagation private)
    [ "$(id -u)" -eq 0 ] || isolate=(unshare -Urmn --propagation private)
    "${isolate[@]}" "$source/tests/packaging/serve_fresh.sh" "$scratch/tree" \
        "$scratch/served" boot.img "$scratch/boot.img"
    cmp "$scratch/served/boot.img" "$scratch/boot.img" || fail "file differs"
    ;;
*)
    fail "unknown check $check"
    ;;
esac
echo "$check: ok"
