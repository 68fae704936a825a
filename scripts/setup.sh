#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test Kavelin ZIP.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-format git
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # codec and crypto libraries
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libssl-dev libgcrypt20-dev
  libarchive-dev libmspack-dev libwavpack-dev
  # 7-Zip library and fixture tools
  p7zip-full zip unzip arj arc nomarch jlha-utils lhasa cabextract gcab unace
  sharutils uudeview mpack libarchive-tools tar gzip bzip2 xz-utils zstd python3 openssl unar
  # the WebDAV server and client of the cloud tests
  lighttpd lighttpd-mod-webdav curl
  # the jar tool for JAR fixtures
  openjdk-17-jdk-headless
  # benchmark peers
  pigz
  # the program
  qt6-base-dev qt6-base-dev-tools libgl-dev xdg-utils adwaita-icon-theme
  # the preview pane: image formats, audio and video on GStreamer, PDF pages; its fixture tools
  qt6-image-formats-plugins qt6-multimedia-dev qt6-pdf-dev gstreamer1.0-plugins-good imagemagick sox
  # a private session bus for the taskbar-progress test
  dbus-daemon dbus-bin
  # the desktop's checkers of the associations: desktop entries, the MIME database, mimetype
  desktop-file-utils shared-mime-info libfile-mimeinfo-perl python3-gi gir1.2-glib-2.0
  # the file-manager hooks' tests: the extension bindings with their typelibs, and a real Thunar
  # on a private X server
  python3-nautilus thunarx-python gir1.2-thunarx-3.0 thunar xvfb xauth xdotool
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
