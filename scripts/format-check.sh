#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format, as Debian's clang-format (14) reads it: a dry
# run that changes nothing and fails on any difference.
#
#   bash scripts/format-check.sh [FILE...]      # default: every tracked .cpp and .h
#
# Prints each place that differs, then how many files and places. To fix a file:
# clang-format -i FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || bash scripts/setup.sh >&2
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi

differing=0
places=0
for file in "${files[@]}"; do
    report=$(clang-format --dry-run "$file" 2>&1) || { echo "$report" >&2; exit 2; }
    count=$(grep -c ': warning: code should be clang-formatted' <<<"$report" || true)
    if [ "$count" -gt 0 ]; then
        echo "$report"
        differing=$((differing + 1))
        places=$((places + count))
    fi
done
echo "format-check: $differing of ${#files[@]} files differ from .clang-format in $places places ($(clang-format --version))"
[ $differing -eq 0 ]
