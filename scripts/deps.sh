# Installs the Debian packages that a step needs and that are missing. Sourced by the
# scripts beside it; `need_packages pkg...` does the work.

need_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# What building the server takes; netbase brings /etc/services with the tftp port, and
# PCRE2 the regular expressions of the rule file, found through pkg-config.
build_packages=(cmake g++ make netbase pkg-config libpcre2-dev)
# What the tests add: GoogleTest, the real TFTP clients, strace, clang-format and clang-tidy,
# valgrind, and what the packaging checks use (manual lint, systemd-analyze, dpkg-deb with
# shlibdeps, dpkg-parsechangelog, lintian, and deb-systemd-helper for the maintainer scripts).
test_packages=(googletest libgtest-dev libgmock-dev curl tftp-hpa atftp strace clang-format
               clang-tidy util-linux valgrind iproute2 python3 mandoc groff-base man-db systemd dpkg-dev
               lintian init-system-helpers)
# The network boots of real firmware under QEMU: x86 with SeaBIOS and iPXE's ROM, or OVMF
# and a GRUB image made at test time; arm64 with U-Boot; dnsmasq as their DHCP server.
boot_packages=(qemu-system-x86 seabios ipxe-qemu ovmf grub-efi-amd64-bin grub-common
               qemu-system-arm u-boot-qemu dnsmasq-base iproute2 util-linux python3)
# The fuzz targets: clang with its libFuzzer and sanitizer runtimes.
fuzz_packages=(clang libclang-rt-14-dev)
