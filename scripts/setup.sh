#!/usr/bin/env bash
# Installs the Debian packages obxtool needs to build and test. Quick and silent when
# everything is already there; otherwise refreshes the package lists first.
set -euo pipefail

packages=(g++ cmake make libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtest-dev
          libboost-dev python3 python3-pytest openssl ca-certificates curl)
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
