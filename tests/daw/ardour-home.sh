# Sourced by the Ardour scripts (scripts/ardour-session-test.sh, scripts/ardour-realtime.sh): a home
# of their own for Ardour's headless tools, and the VST3 scan they need.

# ardour_home: $HOME/.config/ardour7 with the dummy backend shown (it is hidden unless the
# configuration asks for it) and the test signals, Lua DSP scripts found in the user's folder.
ardour_home() {
    mkdir -p "$HOME/.config/ardour7/scripts"
    cat >"$HOME/.config/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML
    cp tests/daw/brisquel-test-signal.lua tests/daw/brisquel-test-source.lua "$HOME/.config/ardour7/scripts/"
}

# scan_vst3 BUNDLE: Ardour's VST3 scanner indexes the bundle (headless Ardour only reads the scan
# cache). Ardour trusts a scan only when its cache file is newer than the module in whole seconds:
# a scan within the second of a build would be taken as stale, and headless Ardour does not scan
# again.
scan_vst3() {
    local module
    module=$(ls "$1"/Contents/*/*.so | head -1)
    while [ "$(date +%s)" -le "$(stat -c %Y "$module")" ]; do sleep 0.2; done
    env LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -q -f "$1"
}
