#!/usr/bin/env bash
# Installs every Debian package that building and testing the project needs. Safe to run again:
# it asks apt only for what is missing.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # foundation
  nlohmann-json3-dev libssl-dev
  # credential store and its private test service
  libsecret-1-dev gnome-keyring dbus-daemon dbus-x11 libsecret-tools
  # audio server client and private servers for tests: PulseAudio, and PipeWire with its PulseAudio
  # server and session manager
  libpulse-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
  # display server for tests
  xvfb x11-utils
  # USB transport
  libusb-1.0-0-dev
  # display capture and input on X11 (xrandr defines the test monitors; xdotool plays a user)
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-damage0-dev
  libxcb-xtest0-dev libxcb-xinput-dev libxcb-xkb-dev libx11-dev libx11-xcb-dev libxtst-dev libxi-dev
  libxcursor-dev libxfixes-dev libxrandr-dev x11-xserver-utils xdotool libpng-dev adwaita-icon-theme
  # H.264 video (ffmpeg for the side-by-side benchmark)
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libyuv-dev libx264-dev ffmpeg
  # application shell and windows
  qt6-base-dev libcurl4-openssl-dev libzip-dev libqrencode-dev zbar-tools fonts-noto-core fonts-dejavu-core
  # the windows open links, downloaded installers and folders with xdg-open
  xdg-utils
  # web mirror window
  qt6-webengine-dev qt6-webchannel-dev
  # measuring sound and pictures in tests
  sox imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
