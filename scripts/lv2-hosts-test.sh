#!/usr/bin/env bash
# Brisquel.lv2 in the Linux hosts other than Ardour (scripts/ardour-session-test.sh), headless:
#
#   bash scripts/lv2-hosts-test.sh [path/to/Brisquel.lv2]
#
# Default bundle: build/Brisquel_artefacts/Release/LV2/Brisquel.lv2 (scripts/test.sh builds it).
# Installs what it needs (Debian's jalv, jackd2, python3-jack-client, audacity, ecasound;
# root or sudo), then:
#   1. tests/lv2/hosts/jalv.py: jalv on a JACK server of its own on the dummy backend; its console
#      lists the parameters, sets Stereo and Range, which change what comes out; and it loads a
#      state saved before the parameters were ports, which keeps its settings and learned offset;
#   2. tests/lv2/hosts/audacity.py: Audacity 3.2 under Xvfb, through its scripting pipe: the scan
#      takes the plug-in, presets set its parameters, and a stereo clip whose right channel is
#      late comes out lined up in "R to L" and "L to R";
#   3. ecasound: noted only, it does not host the plug-in (README, host table).
# Prints "ok - ..." / "FAIL - ..." per check and a summary; exits 1 if any check failed. A host
# that does not start or stops answering is tried once more, then noted, not failed.
set -uo pipefail    # no -e: every check runs and is counted
cd "$(dirname "$0")/.." || exit 1

bash scripts/setup.sh jalv jackd2 python3-jack-client python3-numpy audacity ecasound || exit 1
bundle=$(bash scripts/lv2-bundle.sh "${1:-}") || exit 1
export LV2_PATH=$(dirname "$bundle")
python=/usr/bin/python3   # Debian's, with python3-numpy and python3-jack-client
work=$(mktemp -d /tmp/brisquel-lv2-hosts.XXXXXX)
passed=0 failed=0 noted=0

# run NAME HOST_FAULT_STATUS COMMAND...: its "ok"/"FAIL" lines count as checks; the status it
# gives when the host itself did not run means one more try, then a note.
run() {
    local name=$1 fault=$2 status try start=$SECONDS
    shift 2
    for try in 1 2; do
        "$@" >"$work/$name.log" 2>&1
        status=$?
        [ $status -ne "$fault" ] && break
        echo "note - $name: $(tail -1 "$work/$name.log")$([ $try -eq 1 ] && echo "; running it once more")"
    done
    if [ $status -eq "$fault" ]; then
        noted=$((noted + 1))
    else
        cat "$work/$name.log"
        passed=$((passed + $(grep -c '^ok - ' "$work/$name.log")))
        failed=$((failed + $(grep -c '^FAIL - ' "$work/$name.log")))
        if [ $status -ne 0 ] && ! grep -q '^FAIL - ' "$work/$name.log"; then
            echo "FAIL - $name ended with status $status"
            failed=$((failed + 1))
        fi
    fi
    echo "   $name: $((SECONDS - start)) s"
}

# ---- jalv on JACK's dummy backend, a server of our own ------------------------------------------
export JACK_DEFAULT_SERVER=brisquel-$$ JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
if timeout 10 jack_wait -w >/dev/null 2>&1; then
    run jalv 2 "$python" tests/lv2/hosts/jalv.py
else
    echo "note - jalv: JACK's dummy server did not start ($(tail -1 "$work/jackd.log"))"
    noted=$((noted + 1))
fi
kill "$jackd_pid" 2>/dev/null
wait "$jackd_pid" 2>/dev/null

# ---- Audacity 3.2 under Xvfb, through its scripting pipe ----------------------------------------
run audacity 3 "$python" tests/lv2/hosts/audacity.py "$work"

# ---- ecasound --------------------------------------------------------------------------------------
# It gives an LV2 plug-in no host feature at all (no URID map, no options, no block length) and
# skips every plug-in with a required port that is neither audio nor control: here its own words.
answer=$(ecasound -f:f32_le,2,48000 -i:null -o:null -t:0.1 "-elv2:urn:dunmoor:brisquel" 2>&1 | grep -m1 "Unable to find")
echo "note - ecasound does not host the plug-in (README): ${answer:-it gave no answer}"

echo "lv2 hosts: $passed passed, $failed failed, $noted not run"
if [ "$failed" -eq 0 ]; then rm -rf "$work"; else echo "logs kept in $work"; exit 1; fi
