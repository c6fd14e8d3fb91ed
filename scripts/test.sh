#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests (also under
# AddressSanitizer and UBSan), the end-to-end suite against the local storage service,
# the multipart upload tests again with a ThreadSanitizer build of obxtool, and last the
# Debian package: built, installed, used and purged.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# A free port, so that two runs at once (or anything else listening on 8480) never meet;
# obxtool reads OBXTOOL_SERVICE_HOST at run time, so the build keeps its default host.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
host=kova.localhost:$port

scripts/setup.sh

# The test build trusts the CA that the e2e suite generates for the service's HTTPS mode,
# and gives up on a stalled connection after 5 s so that the stall can be tested.
test_options=(-DOBXTOOL_WERROR=ON
              -DOBXTOOL_CA_BUNDLE=$root/build-test/test-ca/ca.pem -DOBXTOOL_STALL_TIMEOUT_S=5)
scripts/build.sh build-test "${test_options[@]}"
(cd build-test && ctest -L unit --output-on-failure -j"$(nproc)")

export OBXTOOL_SERVICE_HOST=$host
export KOVAD_BIN=$root/build-test/service/kovad
export OBXTOOL_TEST_CA_DIR=$root/build-test/test-ca
OBXTOOL_BIN=$root/build-test/obxtool /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e

echo "== unit tests under AddressSanitizer and UBSan"
scripts/build.sh build-asan -DOBXTOOL_SANITIZE=address,undefined -DOBXTOOL_SERVICE=OFF \
  -DOBXTOOL_WERROR=ON
(cd build-asan && ctest -L unit --output-on-failure -j"$(nproc)")

echo "== multipart upload and pipeline tests with a ThreadSanitizer build"
scripts/build.sh build-tsan -DOBXTOOL_SANITIZE=thread -DOBXTOOL_TESTS=OFF -DOBXTOOL_SERVICE=OFF \
  "${test_options[@]}"
OBXTOOL_BIN=$root/build-tsan/obxtool TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -m "multipart or pipeline" tests/e2e

echo "== the Debian package: build, install, use, purge"
scripts/package_test.sh
