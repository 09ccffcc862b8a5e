#!/bin/sh
# Runs the end-to-end tests of the workbench window. Skips (exit 77) with a reason when a tool
# they need is missing; scripts/setup installs all of them.
# Usage: run.sh <app> <artefact dir> <fixture> [test files...]
# LINVO_E2E_TIMEOUT (seconds, default 120) bounds the whole run.
set -u
app=$1; out=$2; fixture=$3; shift 3
for tool in node WebKitWebDriver xvfb-run; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || set -- "$here/workbench.test.mjs"
mkdir -p "$out"
LINVO_APP=$app LINVO_E2E_OUT=$out LINVO_E2E_FIXTURE=$fixture \
  exec timeout "${LINVO_E2E_TIMEOUT:-120}" xvfb-run -a -s '-screen 0 1280x900x24' node --test --test-reporter=tap "$@"
