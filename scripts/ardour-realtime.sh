#!/usr/bin/env bash
# What Brisquel costs in a real-time Ardour 7 session: 24 instances in three groups of eight on
# the dummy backend at 48 kHz and a 64-sample buffer, rolled for SECONDS (20 by default) with every
# instance active and then deactivated. Prints the xruns and the process's CPU time of each roll
# and their ratio; fails on an xrun or a ratio above 1.3. A measurement, not part of CI: its
# figures move with the machine's load.
#
#   bash scripts/ardour-realtime.sh [path/to/Brisquel.vst3 | path/to/Brisquel.lv2] [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
bundle=$(realpath "${1:-build/Brisquel_artefacts/Release/VST3/Brisquel.vst3}")
seconds=${2:-20}
[ -d "$bundle" ] || { echo "no bundle at $bundle (build it first: bash scripts/test.sh)" >&2; exit 1; }
case $bundle in *.lv2) format=lv2 ;; *) format=vst3 ;; esac

missing=()
for p in ardour; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq || exit 1
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || exit 1
fi

work=$(mktemp -d /tmp/brisquel-realtime.XXXXXX)
export HOME=$work/home
. tests/daw/ardour-home.sh
ardour_home
if [ $format = vst3 ]; then
    export VST3_PATH=$(dirname "$bundle")
    scan_vst3 "$bundle" || exit 1
else
    export LV2_PATH=$(dirname "$bundle")
fi

timeout $((seconds * 2 + 240)) ardour7-lua tests/daw/brisquel-realtime.lua run "$work/session" $format "$seconds" >"$work/run.out" 2>&1
grep -E '^   |^roll ' "$work/run.out"
grep -q '^done$' "$work/run.out" || { echo "ardour-realtime: the run did not finish (log in $work)"; exit 1; }
awk '
    /^roll active:/ { active = $4; xruns += $NF }
    /^roll deactivated:/ { idle = $4; xruns += $NF }
    END {
        ratio = idle > 0 ? active / idle : 0
        printf "ardour-realtime: process CPU %.2f x the session with the instances deactivated, %d xruns\n", ratio, xruns
        exit !(xruns == 0 && ratio > 0 && ratio <= 1.3)
    }' "$work/run.out"
status=$?
[ $status -eq 0 ] && rm -rf "$work" || echo "ardour-realtime: log kept in $work"
exit $status
