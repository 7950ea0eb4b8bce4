#!/usr/bin/env bash
# Brisquel's LV2 parameter ports in Ardour 7, headless: what its controls and automation lanes
# read, against what the plug-in itself saves; and a session saved before the parameters were
# ports (tests/fixtures/ardour-lv2-session-1.0.0) reopening with its values, learned state
# included. Run by scripts/ardour-session-test.sh for the LV2 bundle, in its HOME (Ardour's
# configuration with the dummy backend, the test signal among the user's scripts), and usable
# alone the same way:
#
#   bash tests/daw/lv2-ports.sh path/to/Brisquel.lv2 WORK_DIR
#
# Prints "ok - ..." / "FAIL - ..." per check; exits 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
bundle=$(realpath "$1") work=$2
mkdir -p "$work"
export LV2_PATH=$(dirname "$bundle")
python=/usr/bin/python3
failed=0
note() { echo "$@"; }
check() {   # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok - $what"; else echo "FAIL - $what"; failed=1; fi
}
# One phase of tests/daw/brisquel-lv2-ports.lua; a run that Ardour itself hangs or crashes in is
# tried once more, as the session test does.
phase() {   # phase NAME DIR
    local log=$work/lv2-ports-$1.out status
    timeout 120 ardour7-lua tests/daw/brisquel-lv2-ports.lua "$1" "$2" >"$log" 2>&1
    status=$?
    if [ $status -eq 124 ] || [ $status -gt 128 ]; then
        note "note - ardour7-lua brisquel-lv2-ports.lua $1 hung or crashed (status $status); running it once more"
        [ "$1" = create ] && rm -rf "$2"
        timeout 120 ardour7-lua tests/daw/brisquel-lv2-ports.lua "$1" "$2" >"$log" 2>&1
        status=$?
    fi
    sed '/^plugin:/d; /^lua\//d' "$log" | grep -E '^(ok|FAIL|note) - |^   '
    grep -q '^FAIL - ' "$log" && failed=1
    [ $status -eq 0 ] || { echo "FAIL - ardour7-lua brisquel-lv2-ports.lua $1 ended with status $status"; failed=1; }
}
controls() { grep '^controls:' "$work/lv2-ports-$1.out" | tail -1 | cut -d' ' -f2-; }
# The controls read what the plug-in saved in SNAPSHOT: each id=value the same number.
controls_match() {   # controls_match PHASE SNAPSHOT.ardour
    local shown saved
    shown=$(controls "$1")
    saved=$("$python" tests/daw/learned.py "$2" --settings | head -1 | cut -d' ' -f2-)
    echo "   controls: $shown"
    echo "   saved:    $saved"
    "$python" - "$shown" "$saved" <<'EOF'
import sys
shown, saved = (dict(p.split("=", 1) for p in s.split()) for s in sys.argv[1:3])
sys.exit(0 if shown and all(k in saved and float(v) == float(saved[k]) for k, v in shown.items()) else 1)
EOF
}
learned_of() { "$python" tests/daw/learned.py "$1" --learned | head -1 | cut -d' ' -f2-; }

# ---- a session made now: the controls are the plug-in's ports ---------------------------------
session=$work/ports-session
phase create "$session"
check "the controls read what the plug-in saved (its defaults, and Range, Stereo and Hold as set)" \
    controls_match create "$session/ports.ardour"
phase reopen "$session"
check "reopened, the controls read what the plug-in saved (Range +/-20 ms, R to L, Hold on)" \
    controls_match reopen "$session/reopened.ardour"
check "reopened, the plug-in keeps what it learned" \
    test "$(learned_of "$session/ports.ardour")" = "$(learned_of "$session/reopened.ardour")"

# ---- a session saved before the ports existed ----------------------------------------------------
fixture=$work/session-1.0.0
rm -rf "$fixture"
cp -r tests/fixtures/ardour-lv2-session-1.0.0 "$fixture"
phase fixture "$fixture"
original=tests/fixtures/ardour-lv2-session-1.0.0/brisquel.ardour
echo "   its controls, for which it holds no values: $(controls fixture)"
echo "   saved by 1.0.0: $("$python" tests/daw/learned.py "$original" --settings)"
echo "   reopened now:   $("$python" tests/daw/learned.py "$fixture/reopened.ardour" --settings)"
# Long Range came after 1.0.0: the reopened state holds it, Off, beside what 1.0.0 saved.
check "the 1.0.0 session reopens with its settings (Time + Spectral, +/-20 ms, R to L, Hold on; Long Range Off)" \
    test "$("$python" tests/daw/learned.py "$original" --settings)" = "$("$python" tests/daw/learned.py "$fixture/reopened.ardour" --settings | sed 's/ longrange=0 / /')"
check "the 1.0.0 session reopens with what it learned (offset, polarity, band phases)" \
    test "$(learned_of "$original")" = "$(learned_of "$fixture/reopened.ardour")"
exit $failed
