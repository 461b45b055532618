#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine (run as root).
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ clang cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
              nlohmann-json3-dev libcurl4-openssl-dev libssl-dev clang-format iproute2)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# tftpd-hpa only for the interoperability test, which runs in.tftpd itself on loopback:
# its system service must never start (it would listen on every interface).
if ! dpkg-query -W -f='${Status}' tftpd-hpa 2>/dev/null | grep -q "install ok installed"; then
  echo "setup: installing tftpd-hpa (service not started)"
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  saved=""
  if [ -e "$policy" ]; then saved=$(mktemp); cp -p "$policy" "$saved"; fi
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  apt-get install -y -qq tftpd-hpa >/dev/null || echo "setup: tftpd-hpa could not be installed"
  if [ -n "$saved" ]; then mv "$saved" "$policy"; else rm -f "$policy"; fi
fi

PY=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore
PIP_PACKAGES=("scikit-build-core>=0.10" "pybind11>=3.0" "pytest>=7" "cmake>=3.20" "ninja"
              "numpy" "mypy>=1.10")
if ! "$PY" - <<'PYEOF' 2>/dev/null
import importlib.metadata as m, sys
need = {"scikit_build_core": (0, 10), "pybind11": (3, 0), "pytest": (7, 0), "numpy": (1, 0),
        "mypy": (1, 10)}
for name, low in need.items():
    v = tuple(int(x) for x in m.version(name).split(".")[:2])
    if v < low:
        sys.exit(1)
PYEOF
then
  echo "setup: installing Python build and test tools"
  "$PY" -m pip install -q "${PIP_PACKAGES[@]}"
fi

# Build and install the package itself (incremental: the build tree is kept in build/).
"$PY" -m pip install -q --no-build-isolation .
