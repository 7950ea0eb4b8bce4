#!/usr/bin/env bash
# Brisquel in a real Linux DAW: Ardour 7, headless, on its "None (Dummy)" audio backend.
#
#   bash scripts/ardour-session-test.sh [path/to/Brisquel.vst3 | path/to/Brisquel.lv2 ...]
#
# Default bundles: both of build/Brisquel_artefacts/Release/{VST3/Brisquel.vst3,LV2/Brisquel.lv2}
# (scripts/test.sh builds them). Installs Debian's ardour package if needed (root or sudo), then,
# in a temporary HOME, for each bundle:
#   1. VST3: Ardour's VST3 scanner indexes the bundle (headless Ardour only reads the scan cache);
#      LV2: lilv finds the plug-in's URI in the bundle's folder, which Ardour reads through LV2_PATH;
#   2. tests/daw/brisquel-session.lua creates a 48 kHz session with a stereo track playing a
#      test signal whose right channel is 1 ms late, inserts Brisquel, checks the latency it
#      reports for Range and Mode, lets it learn in Stereo "R to L", freezes it and saves;
#   3. the session is reopened: parameters, latency and the learned alignment must be intact;
#   4. ardour7-export renders it, and the rendered channels must line up from the first sample;
#   5. tests/daw/brisquel-groups.lua makes a session of mono tracks with regions of a known
#      misalignment: a group (a Reference, a member late by a fraction, one early and inverted with
#      another Range), a second group whose member is 64.6 ms late at +/-100 ms, two side-chain aligners fed by a send and an aligner with nothing to align
#      to; they learn while it plays, are frozen with HOLD and saved; each aligned track, rendered
#      beside its reference from the reopened session, must line up with it from the first sample,
#      and the one that never locked must be its input delayed by exactly the latency it reports;
#   6. LV2: tests/daw/lv2-ports.sh checks the parameters' controls against what the plug-in saves,
#      and that a session saved before the parameters were ports reopens with its values.
set -uo pipefail    # no -e: every check runs and is counted
cd "$(dirname "$0")/.." || exit 1
[ $# -gt 0 ] || set -- build/Brisquel_artefacts/Release/VST3/Brisquel.vst3 build/Brisquel_artefacts/Release/LV2/Brisquel.lv2
bundles=()
for b in "$@"; do
    [ -d "$b" ] || { echo "no bundle at $b (build it first: bash scripts/test.sh)" >&2; exit 1; }
    case $b in
        *.vst3 | *.vst3/ | *.lv2 | *.lv2/) bundles+=("$(realpath "$b")") ;;
        *) echo "$b: neither a .vst3 nor a .lv2 bundle" >&2; exit 1 ;;
    esac
done

missing=()
for p in ardour python3-numpy lilv-utils; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "ardour-session-test: installing ${missing[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq || exit 1
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || exit 1
fi
python=/usr/bin/python3   # Debian's, with python3-numpy

work=$(mktemp -d /tmp/brisquel-ardour.XXXXXX)
export HOME=$work/home
passed=0 failed=0
check() {   # check DESCRIPTION COMMAND...: the command's success is the check's
    local what=$1
    shift
    if "$@"; then echo "ok - $what"; passed=$((passed + 1)); else echo "FAIL - $what"; failed=$((failed + 1)); fi
}
# Ardour 7.3's headless tools now and then hang (its export waiting on the butler thread) or crash
# inside Ardour itself, often at exit once their work is done (ardour7-export: "munmap_chunk():
# invalid pointer", in about 3 runs of 8 of a session without any plug-in). Their work is judged
# by what they leave, not by their exit status: a script phase that printed "done" has finished
# and an export that wrote a complete file has rendered; anything short of that is tried again,
# and said so. A wrong result is never retried.
lua() {     # lua SCRIPT PHASE DIR: one phase of a session script for $format; its "ok"/"FAIL" lines count as checks
    local log=$work/$format-$(basename "$1" .lua)-$2 start=$SECONDS status attempt
    for attempt in 1 2 3; do
        timeout 180 ardour7-lua "$1" "$2" "$3" "$format" >"$log.out" 2>&1
        status=$?
        if [ $status -ne 0 ] && grep -q '^done$' "$log.out"; then
            echo "note - ardour7-lua $1 $2 ended with status $status after finishing its work: Ardour's own exit, not counted"
            status=0
        fi
        [ $status -eq 124 ] || [ $status -gt 128 ] || break
        [ $attempt -lt 3 ] || break
        echo "note - ardour7-lua $1 $2 hung or crashed (status $status); running it once more"
        case $2 in create | regions) rm -rf "$3" ;; esac
    done
    sed '/^plugin:/d; /^lua\//d; /^done$/d; /^channel /d' "$log.out" | tee "$log.log"
    echo "   $(basename "$1") $2: $((SECONDS - start)) s"
    [ $status -eq 0 ] || { echo "FAIL - ardour7-lua $1 $2 ended with status $status"; failed=$((failed + 1)); }
    passed=$((passed + $(grep -c '^ok - ' "$log.log")))
    failed=$((failed + $(grep -c '^FAIL - ' "$log.log")))
    return 0
}
# What Brisquel saved in a snapshot, in either format: "TRACK VALUES" lines (tests/daw/learned.py).
learned() { "$python" tests/daw/learned.py "$@"; }
attribute() { sed -n "s/.* $1=\"\([^\"]*\)\".*/\1/p" <<<"$2"; }
near() { awk -v a="$1" -v b="$2" -v tolerance="$3" 'BEGIN { exit !(a - b < tolerance && b - a < tolerance) }'; }
# The saved settings of TRACK's instance include every id=value given.
saved_settings() {  # saved_settings SNAPSHOT.ardour TRACK id=value...
    local line
    line=" $(learned "$1" --settings | awk -v t="$2" '$1 == t')"
    shift 2
    for p in "$@"; do [[ "$line " == *" $p "* ]] || { echo "   saved: $line"; return 1; }; done
}
render() {  # render DIR SNAPSHOT OUT.wav SAMPLES [ardour7-export options]: a file of at least SAMPLES frames
    local dir=$1 snapshot=$2 out=$3 samples=$4 status frames attempt
    shift 4
    for attempt in 1 2 3; do
        rm -f "$out"
        timeout 90 ardour7-export "$@" -o "$out" "$dir" "$snapshot" >"$work/$format-export-$snapshot.log" 2>&1
        status=$?
        frames=$("$python" tests/daw/lineup.py --frames "$out")
        if [ "$frames" -ge "$samples" ]; then
            [ $status -eq 0 ] || echo "note - ardour7-export ended with status $status after writing all $frames samples: Ardour's own exit, not counted"
            return 0
        fi
        echo "note - ardour7-export wrote $frames of $samples samples (status $status)$([ $attempt -lt 3 ] && echo '; running it once more')"
    done
    return 1
}
# Ardour sets no session range for a session whose regions a script made; ardour7-export renders
# that range, so the script gives the session its first SECONDS.
session_range() {   # session_range FILE.ardour SECONDS
    local end=$(( $2 * 282240000 ))   # Ardour's superclock: 282240000 ticks a second
    sed -i "s|<Locations/>|<Locations><Location id=\"90000001\" name=\"session\" start=\"a0\" end=\"a$end\" flags=\"IsSessionRange\" locked=\"0\" timestamp=\"0\" cue=\"0\"/></Locations>|" "$1"
}

. tests/daw/ardour-home.sh
ardour_home

# ---- one stereo track: latency, learning, save, reopen, render --------------------------------
session_test() {
    local session=$work/$format-session saved offset reopened
    lua tests/daw/brisquel-session.lua create "$session"
    saved=$(learned "$session/brisquel.ardour" --learned)
    offset=$(attribute offsetSeconds "$saved")
    echo "   learned: offsetSeconds=$offset polarity=$(attribute polarity "$saved")"
    check "Brisquel learned the right channel's 1 ms (48 samples) to within 0.05 samples" \
        near "$offset" 0.001 1.04e-6

    # The session's sound comes from a generator, not from regions: it is given its first 2 s.
    session_range "$session/brisquel.ardour" 2

    lua tests/daw/brisquel-session.lua reopen "$session"
    reopened=$(learned "$session/reopened.ardour" --learned)
    check "the reopened session keeps the learned offset" \
        near "$offset" "$(attribute offsetSeconds "$reopened")" 1e-9
    check "the reopened session keeps the learned polarity" \
        test "$(attribute polarity "$saved")" = "$(attribute polarity "$reopened")"
    check "the reopened session keeps the learned band phases" \
        test "$(attribute bandPhase "$saved")" = "$(attribute bandPhase "$reopened")"
    check "the reopened instance keeps Range +/-20 ms, Time + Spectral, R to L and Hold, and the defaults" \
        saved_settings "$session/reopened.ardour" Track range=3 mode=1 stereo=1 hold=1 response=1 strength=100 sidechainTiming=host

    check "ardour7-export renders the reopened session" render "$session" reopened "$work/$format-render.wav" 96000
    check "the rendered channels line up from the first sample (correlation above 0.999)" \
        "$python" - "$work/$format-render.wav" <<'EOF'
# The right channel, pulled 48 samples earlier, must match the left one.
import array, math, sys, wave
with wave.open(sys.argv[1]) as w:
    frames = array.array("h", w.readframes(w.getnframes()))
left, right = frames[0::2], frames[1::2]
energy = math.sqrt(sum(x * x for x in left) * sum(y * y for y in right))
correlation = sum(x * y for x, y in zip(left, right)) / energy if energy else 0.0
print(f"   rendered {len(left)} samples, left/right correlation {correlation:.6f}")
sys.exit(0 if len(left) == 96000 and correlation > 0.999 else 1)
EOF
}

# ---- groups and side-chains, which Ardour reads ahead by their latency ------------------------
groups_test() {
    local groups=$work/$format-groups learned_groups offset polarity true_offset true_polarity
    lua tests/daw/brisquel-groups.lua create "$groups"
    # "mono": a group member on a mono track with strict I/O
    # "far": group B's member at +/-100 ms, 64.6 ms late
    local aligned=(late inv sc sc20 mono far) track
    declare -A truth=([late]="37.25 1" [inv]="-12 -1" [sc]="23.6 1" [sc20]="-40.5 -1" [mono]="5.5 1" [far]="3100.4 1")
    learned_groups=$(learned "$groups/groups.ardour")
    echo "$learned_groups" | sed 's/^/   learned: /'
    for track in "${aligned[@]}"; do
        read -r offset polarity <<<"$(awk -v t="$track" '$1 == t { print $2, $3 }' <<<"$learned_groups")"
        read -r true_offset true_polarity <<<"${truth[$track]}"
        check "$track learned its offset ($true_offset samples) to within 0.1 sample and its polarity" \
            bash -c "[ '$polarity' = '$true_polarity' ] && awk -v a='$offset' -v b='$true_offset' 'BEGIN { exit !(a - b < 0.1 && b - a < 0.1) }'"
    done
    session_range "$groups/groups.ardour" 8
    lua tests/daw/brisquel-groups.lua pairs "$groups"
    declare -A ranges=([ref]=2 [late]=2 [inv]=3 [sc]=2 [sc20]=3 [alone]=2 [mono]=2 [refB]=2 [far]=2)
    declare -A longranges=([far]=2)
    for track in ref refB "${aligned[@]}" alone; do
        check "$track: the reopened instance keeps Hold on, its Range and the host's side-chain timing" \
            saved_settings "$groups/pair-late.ardour" "$track" hold=1 "range=${ranges[$track]}" \
            "longrange=${longranges[$track]:-0}" sidechainTiming=host
    done
    for track in "${aligned[@]}"; do
        check "ardour7-export renders $track beside its reference" render "$groups" "pair-$track" "$work/$format-pair-$track.wav" 384000 -b float
        check "reopened with HOLD on, $track lines up with its reference from the first sample (correlation > 0.99, residual < 0.1 sample)" \
            "$python" tests/daw/lineup.py "$work/$format-pair-$track.wav" --samples 384000
    done
    check "ardour7-export renders alone beside its input" render "$groups" pair-alone "$work/$format-pair-alone.wav" 384000 -b float
    check "an aligner that never locked is its input delayed by exactly its latency (correlation > 0.99999, residual < 0.001 sample)" \
        "$python" tests/daw/lineup.py "$work/$format-pair-alone.wav" --samples 384000 --exact
}

# ---- a session's life: groups edited while it rolls, saved, reopened, exported again ------------
# The tracks and their regions once, for both formats; each format inserts its instances into a
# copy of them.
life_regions=$work/life-regions
life_regions() {
    if [ ! -f "$life_regions/life.ardour" ]; then
        local format=regions
        lua tests/daw/brisquel-life.lua regions "$life_regions"
    fi
    [ -f "$life_regions/life.ardour" ]
}
life_test() {
    local life=$work/$format-life channels=$work/$format-life.channels run
    life_regions || return
    rm -rf "$life" && cp -r "$life_regions" "$life"
    lua tests/daw/brisquel-life.lua insert "$life"
    grep '^channel ' "$work/$format-brisquel-life-insert.out" >"$channels"
    session_range "$life/fresh.ardour" 8
    session_range "$life/held.ardour" 8
    # A fresh session's first export: every Reference is its region, from the first sample to the
    # last, whatever order Ardour restores the groups' instances in.
    check "ardour7-export renders the fresh session" render "$life" fresh "$work/$format-life-fresh.wav" 384000 -b float
    check "in the fresh session's first export every Reference is its region's audio, sample for sample" \
        "$python" tests/daw/life-check.py "$work/$format-life-fresh.wav" "$channels" --references-only
    # The session edited while it rolled, frozen and saved: three exports of the same snapshot.
    for run in 1 2 3; do
        check "ardour7-export renders the edited session ($run of 3)" render "$life" held "$work/$format-life-held-$run.wav" 384000 -b float
    done
    check "every export of the edited session lines up (each member with its Reference, each Reference its region) and all three are sample-identical" \
        "$python" tests/daw/life-check.py "$work/$format-life-held-1.wav" "$channels" \
        --same-as "$work/$format-life-held-2.wav" --same-as "$work/$format-life-held-3.wav"
}

for bundle in "${bundles[@]}"; do
    case $bundle in *.lv2) format=lv2 ;; *) format=vst3 ;; esac
    echo "== $format: $bundle"
    if [ $format = vst3 ]; then
        export VST3_PATH=$(dirname "$bundle")
        check "Ardour's VST3 scanner indexes $bundle" scan_vst3 "$bundle"
    else
        export LV2_PATH=$(dirname "$bundle")   # Ardour finds LV2 plug-ins through lilv, which reads LV2_PATH
        check "lilv finds urn:dunmoor:brisquel in $LV2_PATH" bash -c 'bash scripts/lv2-bundle.sh "$1" >/dev/null' - "$bundle"
    fi
    session_test
    groups_test
    life_test
    if [ $format = lv2 ]; then   # the parameters' ports, and a session saved before they existed
        bash tests/daw/lv2-ports.sh "$bundle" "$work/lv2-ports" | tee "$work/lv2-ports.log"
        passed=$((passed + $(grep -c '^ok - ' "$work/lv2-ports.log")))
        failed=$((failed + $(grep -c '^FAIL - ' "$work/lv2-ports.log")))
    fi
done

echo "ardour: $passed passed, $failed failed"
if [ "$failed" -eq 0 ]; then rm -rf "$work"; else echo "session and logs kept in $work"; exit 1; fi
