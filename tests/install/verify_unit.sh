#!/usr/bin/env bash
# The ktserver unit as systemd reads it: systemd-analyze verify on a copy whose ExecStart
# names this build's ktserver. Skipped (exit 77) where systemd-analyze is not installed.
set -euo pipefail
unit="$1"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found (Debian: systemd); the unit is not verified"
  exit 77
fi
# verify prints its findings and fails on any of them; a unit it has nothing to say about
# passes silently. The man page it names comes with the package, not with the build.
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "$unit: verified"
