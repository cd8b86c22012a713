#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   tools/dev.sh run    install what is missing, build, start the program
#   tools/dev.sh test   install what is missing, build, run every test (CTest)
#   tools/dev.sh demo   build, start the program on a simulated BMS (no hardware)
#   tools/dev.sh package  build the Debian package (build/package/bmstool_*.deb)
#   tools/dev.sh setup  only install what is missing
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PRESET="${BMSTOOL_PRESET:-default}"

# Everything the build, the program and the tests need from Debian.
PACKAGES=(
    cmake ninja-build make g++ pkg-config tzdata
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-serialport-dev
    qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-translations-l10n
    libgl-dev libxcb1-dev
    fonts-font-awesome fonts-wqy-microhei
    python3 python3-fonttools python3-serial
    xvfb xdotool x11-utils imagemagick
    clang libclang-rt-14-dev
    util-linux mount strace curl
    libmosquitto-dev mosquitto mosquitto-clients openssl
    libsqlite3-dev sqlite3 libjs-dygraphs
    zlib1g-dev libyaml-cpp-dev libcrypt-dev libssl-dev prometheus victoria-metrics python3-yaml iproute2
    chromium chromium-driver python3-selenium nginx apache2-utils
    dpkg-dev file lintian desktop-file-utils appstream systemd man-db bash-completion
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "dev.sh: missing packages need root: run this as root, or install sudo" >&2
        exit 1
    fi
}

setup() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$p")
    done
    # npm (axe-core for the dashboard's tests) may come with another Node.js than Debian's.
    command -v npm >/dev/null || missing+=(npm)
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

build() {
    cmake --preset "$PRESET" -S "$ROOT" >/dev/null
    cmake --build --preset "$PRESET" --parallel
}

case "${1:-}" in
setup) setup ;;
run)
    setup
    build
    exec "$ROOT/build/$PRESET/bmstool"
    ;;
test)
    setup
    build
    cd "$ROOT"
    ctest --preset "$PRESET" "${@:2}"
    ;;
package)
    setup
    # A release build of its own, installed under /usr, without the tests.
    cmake --preset package -S "$ROOT" >/dev/null
    cmake --build --preset package --parallel
    cd "$ROOT"
    cpack --preset package
    ;;
demo)
    setup
    # The demo builds the two programs it starts itself.
    exec "$ROOT/tools/virtual-adapter/demo" "${@:2}"
    ;;
*)
    echo "usage: $0 run|test|demo|package|setup" >&2
    exit 2
    ;;
esac
