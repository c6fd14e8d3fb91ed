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
  # Tests: GoogleTest, pytest, the test CA; man-db checks the manual pages; dpkg-dev's
  # dpkg-shlibdeps finds the .deb's dependencies.
  packages+=(libgtest-dev python3 python3-pytest openssl curl man-db dpkg-dev)
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
