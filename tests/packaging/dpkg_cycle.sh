#!/usr/bin/env bash
# Inside a private mount namespace, as root: installs, removes and purges a sorvel package
# with dpkg in a throwaway copy of this system (an overlay over /, so the maintainer
# scripts run for real and every change lands in a scratch layer), once per case of
# /srv/tftp. dpkg_cycle.sh DEB SCRATCH
set -euo pipefail
deb=$1 scratch=$2
root=$scratch/root upper=$scratch/layer/upper
unit_link=etc/systemd/system/multi-user.target.wants/sorvel.service
socket_link=etc/systemd/system/sockets.target.wants/sorvel.socket

fail() { echo "FAIL ($case): $*" >&2; exit 1; }

# The mounts below must never reach the system's own mount table: the caller runs this
# script through unshare -m, so its mount namespace is not its parent's.
case=setup
own=$(readlink /proc/self/ns/mnt) parent=$(readlink "/proc/$PPID/ns/mnt")
[ -n "$own" ] && [ -n "$parent" ] && [ "$own" != "$parent" ] ||
    fail "not in a private mount namespace"

# A fresh overlay over / with its own /run (no systemd runs there), /tmp, /dev and /proc.
# The manual index is left alone (man-db's own switch), which keeps each cycle short.
make_root() {
    mkdir -p "$scratch/layer" "$root"
    mount -t tmpfs tmpfs "$scratch/layer"
    mkdir "$upper" "$scratch/layer/work"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$scratch/layer/work" "$root"
    mount -t tmpfs tmpfs "$root/run"
    mount -t tmpfs tmpfs "$root/tmp"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    [ -f "$root/var/lib/dpkg/status" ] || fail "no dpkg database in the scratch root"
    rm -f "$root/var/lib/man-db/auto-update"
    cp "$deb" "$root/tmp/sorvel.deb"
    # A sorvel installed on this system is purged in the copy first.
    if in_root dpkg-query -W -f='${db:Status-Abbrev}' sorvel 2>/dev/null | grep -q '^.[ic]'; then
        in_root dpkg --purge sorvel >/dev/null
    fi
}

drop_root() {
    umount -R "$root"
    umount "$scratch/layer"
}

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# dpkg ACTION...: runs dpkg in the scratch root; it must succeed, and neither dpkg nor a
# maintainer script may warn or complain (deb-systemd-helper's notes on links are fine).
run_dpkg() {
    in_root dpkg "$@" >"$scratch/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$scratch/dpkg.out")"
    ! grep -Ei 'warn|error|not found|cannot|denied|fail' "$scratch/dpkg.out" ||
        fail "dpkg $* complained"
}

status() { in_root dpkg-query -W -f='${db:Status-Abbrev}' sorvel 2>/dev/null || true; }

# What the scratch layer holds, but for dpkg's own database and log and for /srv/tftp,
# whose fate each case checks itself: one line per entry, its type and link target.
layer_listing() {
    (cd "$upper" && find . -mindepth 1 -printf '%P %y %l\n') |
        { grep -Ev '^(var/lib/dpkg/|var/log/dpkg\.log |srv/tftp[/ ])' || true; } | sort
}

# Entries new since BEFORE that are not merely directories of the system copied up.
leftovers() {
    comm -13 "$1" <(layer_listing) | while read -r path type _; do
        [ "$type" = d ] && [ -d "/$path" ] && continue
        echo "$path ($type)"
    done
}

check_installed() {
    [ "$(status)" = "ii " ] || fail "status after install: $(status)"
    [ -d "$root/srv/tftp" ] || fail "/srv/tftp missing after install"
    [ -L "$root/$unit_link" ] || fail "the unit is not enabled: no $unit_link"
    [ "$(in_root readlink -f "/$unit_link")" = /usr/lib/systemd/system/sorvel.service ] ||
        fail "$unit_link points at $(readlink "$root/$unit_link")"
    [ -L "$root/$socket_link" ] || fail "the socket is not enabled: no $socket_link"
    [ "$(in_root readlink -f "/$socket_link")" = /usr/lib/systemd/system/sorvel.socket ] ||
        fail "$socket_link points at $(readlink "$root/$socket_link")"
    in_root test -x /usr/sbin/sorvel || fail "/usr/sbin/sorvel not installed"
}

check_removed() {
    [ "$(status)" = "rc " ] || fail "status after remove: $(status)"
    for file in usr/sbin/sorvel usr/lib/systemd/system/sorvel.service \
        usr/lib/systemd/system/sorvel.socket; do
        [ ! -e "$root/$file" ] || fail "$file left after remove"
    done
    [ -d "$root/srv/tftp" ] || fail "remove took /srv/tftp"
}

check_purged() {
    [ -z "$(status)" ] || [ "$(status)" = "un " ] || fail "status after purge: $(status)"
    local left
    left=$(leftovers "$scratch/before")
    [ -z "$left" ] || fail "left after purge: $left"
}

# One cycle. SERVED is the state of /srv/tftp before the install: absent, or empty (made by
# the administrator). FILL puts a file into it after the install. KEPT says whether purge
# must leave /srv/tftp in place.
cycle() {
    local served=$1 fill=$2 kept=$3
    make_root
    rm -rf "$root/srv/tftp"
    [ "$served" = absent ] || mkdir "$root/srv/tftp"
    layer_listing >"$scratch/before"

    run_dpkg --install /tmp/sorvel.deb
    check_installed
    [ "$fill" = no ] || echo boot >"$root/srv/tftp/boot.img"
    run_dpkg --remove sorvel
    check_removed
    run_dpkg --purge sorvel
    check_purged
    if [ "$kept" = yes ]; then
        [ -d "$root/srv/tftp" ] || fail "purge took /srv/tftp"
        [ "$fill" = no ] || [ "$(cat "$root/srv/tftp/boot.img")" = boot ] ||
            fail "purge touched the file in /srv/tftp"
    else
        [ ! -e "$root/srv/tftp" ] || fail "purge left /srv/tftp"
    fi
    drop_root
    echo "$case: ok"
}

#    case      /srv/tftp before  file added  kept after purge
cases=(
    "created   absent            no          no"
    "filled    absent            yes         yes"
    "existing  empty             no          yes"
)
for row in "${cases[@]}"; do
    read -r case served fill kept <<<"$row"
    cycle "$served" "$fill" "$kept"
done
