#!/bin/sh
# Two runs of scripts/a11y-session side by side, started from a shell that
# carries a desktop's session variables: each run must get a runtime
# directory of its own with its accessibility bus inside it, none of the
# caller's buses or display, nothing under HOME, and leave nothing behind.
#
#   session_isolation.sh PATH/TO/a11y-session
set -eu
session=$1
home=$(mktemp -d /tmp/velkor-a11y-home.XXXXXX)
trap 'rm -rf "$home"' EXIT
fail=0
no() { echo "FAIL  $*"; fail=1; }

# What a test inside the run sees; the pause keeps both runs up together.
probe='bus=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress | tr -d " ")
echo "$XDG_RUNTIME_DIR $bus $DBUS_SESSION_BUS_ADDRESS $DISPLAY ${AT_SPI_BUS_ADDRESS:-unset}"
sleep 2'
# The desktop's runtime directory, inside this test's own folder.
desktop="$home/desktop"
mkdir -m 700 "$desktop"
run() {
    HOME="$home" XDG_RUNTIME_DIR="$desktop" DISPLAY=:99 \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$desktop/bus" \
        AT_SPI_BUS_ADDRESS="unix:path=$desktop/at-spi/bus" \
        "$session" sh -c "$probe" >"$home/$1" 2>"$home/$1.err"
}
run a &
first=$!
run b &
second=$!
wait "$first" || no "the first run failed: $(cat "$home/a.err")"
wait "$second" || no "the second run failed: $(cat "$home/b.err")"

for r in a b; do
    read -r runtime bus session_bus display atspi <"$home/$r" || { no "run $r saw nothing"; continue; }
    case "$runtime" in /tmp/velkor-a11y.*) ;; *) no "run $r: runtime directory $runtime" ;; esac
    case "$bus" in "unix:path=$runtime/"*) ;; *) no "run $r: accessibility bus $bus outside $runtime" ;; esac
    case "$session_bus" in *"$desktop"*) no "run $r: the caller's session bus $session_bus" ;; esac
    [ "$display" != ":99" ] || no "run $r: the caller's display"
    [ "$atspi" = unset ] || no "run $r: the caller's AT_SPI_BUS_ADDRESS $atspi"
    [ ! -e "$runtime" ] || no "run $r: $runtime left behind"
    eval "runtime_$r=\$runtime"
done
[ "${runtime_a:-a}" != "${runtime_b:-b}" ] || no "both runs shared $runtime_a"
for kept in .cache .config; do
    [ ! -e "$home/$kept" ] || no "the run wrote into HOME: $(find "$home/$kept" | head -3)"
done

[ $fail -eq 0 ] && echo "ok    two runs side by side: each its own runtime directory and accessibility bus"
exit $fail
