#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Plimo needs,
# and the page's npm packages (pinned in ui/package-lock.json) with `npm ci`.
# This is the only place a dependency is named for installation. Idempotent:
# when everything is present it only runs one dpkg query and one comparison
# of the lockfile with the installed one.
#   scripts/install-deps.sh           what the build, the program and the tests need
#   scripts/install-deps.sh --bench   also what the benchmark scripts need
set -euo pipefail

PACKAGES=(
  # build tools
  build-essential cmake ninja-build ccache pkg-config git
  # the compiler, its sanitizer and libFuzzer runtimes, its linker
  clang-16 libclang-rt-16-dev lld-16
  # libraries of the backend
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libbrotli-dev
  libspdlog-dev libfmt-dev libcli11-dev libpcre2-dev libutf8proc-dev
  # the ZIP containers of office documents and their XML parts
  libzip-dev libpugixml-dev libdeflate-dev
  # IDNA forms of the web tools' host names
  libidn2-dev
  # PDF and SVG documents (the document worker): MuPDF's static library and
  # the libraries its link needs, which its package does not declare
  libmupdf-dev libjbig2dec0-dev libopenjp2-7-dev libgumbo-dev libmujs-dev
  libfreetype-dev libharfbuzz-dev libjpeg-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 procps curl
  # the HTTP benchmarks' load generator and reference server: the test
  # command runs the benchmark scripts once too
  wrk nginx-light
  # the web tools' tests on a private loopback (ip in a network namespace)
  iproute2
  # an independent reader of the DOCX files the writer saves
  python3-docx
  # an independent validator of the notebooks the notebook writer saves
  python3-nbformat
  # the throwaway SSH server of the SSH transport tests
  openssh-server
  # throwaway TLS certificates of the client and stand-in tests
  openssl
  # the credential store (Secret Service) and its throwaway daemon in tests
  libsecret-1-dev gnome-keyring dbus libsecret-tools
  # programs the backend runs
  ripgrep
  # the page's build (Node.js runs esbuild) and its tests in a real browser
  nodejs chromium
  # the extension-to-media-type table carried into the program at build time
  media-types
  # the speech tests: their models (written with Debian's python3-onnx) and
  # their audio (espeak-ng, sox)
  python3-onnx python3-numpy espeak-ng sox
  # the desktop shell's window and web view, and its tests on a virtual display
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils imagemagick
  # the window tests' right clicks and key presses (XTest)
  libxtst-dev
  # the check of the installed menu entry
  desktop-file-utils
  # the web view's sandbox: its web process runs under bubblewrap, its D-Bus
  # through a filtering proxy
  bubblewrap xdg-dbus-proxy
  # the streaming reader of spreadsheet sheets, and an independent reader of
  # the workbooks the cell writer saves
  libexpat1-dev python3-openpyxl
)
if [[ "${1:-}" == --bench ]]; then
  # scripts/startup-order.sh: the functions a start runs, under callgrind
  PACKAGES+=(valgrind)
  # bench/doc_worker_bench.cpp: MuPDF's own command-line reader as baseline
  PACKAGES+=(mupdf-tools)
  # the office documents' producers (scripts/make-doc-fixtures.sh, the
  # office round-trip tests) and the DOCX benchmark's reference converter
  PACKAGES+=(libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui pandoc)
fi

# One dpkg query for all of them (one per package cost over a second): the
# installed ones are the names whose status reads "install ok installed";
# a name dpkg has never heard of is only left out of its answer.
declare -A installed=()
while read -r name want ok state; do
  if [[ "$want $ok $state" == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if [[ -z "${installed[$p]:-}" ]]; then missing+=("$p"); fi
done
# Some Node.js builds carry npm themselves; Debian's own needs the npm package.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -q
  "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page's libraries and tools, exactly as locked; skipped when the tree
# was installed from this very lockfile (a copy of it is kept beside the tree).
ui="$(dirname "$0")/../ui"
if ! cmp -s "$ui/package-lock.json" "$ui/node_modules/.plimo-installed-lock.json" 2>/dev/null; then
  (cd "$ui" && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.plimo-installed-lock.json)
fi

# The speech engine the backend loads at run time (sherpa-onnx, pinned in
# deps/sherpa-onnx/package-lock.json); the build copies its two libraries
# beside vyn-backend.
engine="$(dirname "$0")/../deps/sherpa-onnx"
if ! cmp -s "$engine/package-lock.json" "$engine/node_modules/.plimo-installed-lock.json" 2>/dev/null; then
  (cd "$engine" && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.plimo-installed-lock.json)
fi
