#!/usr/bin/env bash
# Installs the Debian packages obxtool needs: scripts/setup.sh --build for building
# obxtool and kovad only (the quick start), without arguments also what the tests and
# the package test use; further arguments name more packages. Quick and silent when
# everything is already there; otherwise refreshes the package lists first.
set -euo pipefail

packages=(g++ cmake make libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libboost-dev
          ca-certificates)
if [[ "${1:-}" == "--build" ]]; then
  shift
else
  # Tests: GoogleTest, pytest with xdist (the e2e suite in parallel), openssl for the test
  # CA; man-db checks the manual pages; the package stage needs dpkg-dev (dpkg-shlibdeps,
  # dpkg-buildflags), file (cpack) and lintian; strace (the order of syncs and answers) and
  # nginx (kovad behind a pooling proxy) for the e2e suite.
  packages+=(libgtest-dev python3 python3-pytest python3-pytest-xdist openssl curl man-db
             dpkg-dev file lintian strace nginx)
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: ${missing[*]} missing; run this as root (su -), or install sudo first"
    exit 1
  fi
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
