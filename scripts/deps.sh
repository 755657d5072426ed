# Installs the Debian packages that building, running and testing need.
# Sourced by scripts/run and scripts/test.
HUB_PACKAGES=(
  cmake ninja-build g++ pkg-config python3 clang-format
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-declarative-dev-tools qt6-image-formats-plugins
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qttest qml6-module-qtqml
  libasio-dev libcurl4-openssl-dev libcurl4 libsodium-dev libssl-dev libplist-dev libplist-utils
  nlohmann-json3-dev libfmt-dev libarchive-dev libarchive-tools libxml2-dev libxcb1-dev libxcb-xfixes0-dev libpng-dev
  7zip genisoimage xorriso dmg2img zip unzip openssl curl
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev python3-sentry-sdk binutils
  xvfb xauth dbus dbus-x11 fonts-dejavu-core trayer
  haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
)

hub_install_deps() {
  hub_install_packages "${HUB_PACKAGES[@]}"
}

# Installs those of the named Debian packages that are missing.
hub_install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
