#!/usr/bin/env bash
# Main job of `make demo` (placeholder until the host command lands).
set -euo pipefail
echo "halvorn demo: nothing to run yet in $1"
