#!/usr/bin/env bash
# Drives the real dynform the way a screen reader or a GUI test robot does:
# through the accessibility bus, on an X display, session bus, accessibility
# bus, tables and password of its own. Leaves nothing running behind it.
#
#   run.sh BINDIR [--first-run] [--with-orders]
#                     BINDIR holds dynform, dynform-datasource and dynform-admin.
#                     --first-run: no data source is set up beforehand, and the
#                     home folder's name is one that breaks careless quoting;
#                     the program must set the embedded source up by itself
#                     over the tables in its data folder.
#                     --with-orders: the example screen module is installed in
#                     the program's module folder; the tables give JOHN its
#                     function ORDERS with WRITE, the check opens it from the
#                     menu, and the trail must hold the screen's own event.
#
# DYNFORM_CHECK_KEEP=1 keeps the temporary folder (tables, the program's output)
# and names it.
#
# The check itself is check.py; this script only lays out the world around it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
launcher=/usr/libexec/at-spi-bus-launcher
# shellcheck source=../../scripts/lib.sh
. "$here/../../scripts/lib.sh"

# Inside the private session bus (see the end of this file): the accessibility
# bus first, then the check, which starts the program itself so that it can
# see it end.
if [ "${1:-}" = --in-session ]; then
    "$launcher" --launch-immediately &
    bus=$!
    trap 'kill "$bus" 2>/dev/null; wait "$bus" 2>/dev/null || true' EXIT
    # The program asks the session bus for the accessibility bus as it starts;
    # were the launcher not there yet, the bus would start a second one.
    for _ in $(seq 100); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null |
            grep -q 'boolean true' && break
        sleep 0.1
    done
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
        >/dev/null || die "the accessibility bus did not start"
    /usr/bin/python3 "$here/check.py"
    exit
fi

bin=$(cd "${1:?usage: run.sh BINDIR [--first-run]}" && pwd)
first_run= orders=
for option in "${@:2}"; do
    case $option in
        --first-run) first_run=1 ;;
        --with-orders) orders=1 ;;
        *) die "unknown option $option" ;;
    esac
done
for tool in Xvfb dbus-run-session dbus-send "$launcher" "$bin/dynform" "$bin/dynform-datasource" \
    "$bin/dynform-admin"; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh --test installs what is)"
done
/usr/bin/python3 -c 'import pyatspi, Xlib' 2>/dev/null ||
    die "python3-pyatspi or python3-xlib is missing (scripts/deps.sh --test installs them)"

work=$(mktemp -d)
xvfb=
session=
cleanup() {
    # The session runs in a process group of its own: whatever of it is left
    # (only after a failure) goes with the group.
    if [ -n "$session" ]; then
        kill -TERM -- "-$session" 2>/dev/null || true
        sleep 0.2
        kill -KILL -- "-$session" 2>/dev/null || true
    fi
    if [ -n "$xvfb" ]; then
        kill "$xvfb" 2>/dev/null || true
        wait "$xvfb" 2>/dev/null || true
    fi
    [ "${DYNFORM_CHECK_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# The tables and the password, in the temporary folder only.
mkdir -p "$work/config" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state
rights=$work/userfunc.txt
if [ -n "$first_run" ]; then
    export HOME="$work/o'brien; \$x"
    export XDG_DATA_HOME=$HOME/.local/share
    unset XDG_STATE_HOME
    mkdir -p "$HOME"
    unset ODBCINI
    rights=$XDG_DATA_HOME/dynform/userfunc.txt
    # The check's own tables, already in the data folder: the program must
    # keep them (never copying its samples over) and set the source up itself.
    mkdir -p "$XDG_DATA_HOME/dynform"
    tables=$XDG_DATA_HOME/dynform
else
    tables=$work
fi
cp "$here/tree.txt" "$here/userfunc.txt" "$tables/"
if [ -n "$orders" ]; then
    printf '%s\n' 'O,訂單,ORDERS,40' >>"$tables/tree.txt"
    printf '%s\n' 'JOHN,ORDERS,WRITE' >>"$tables/userfunc.txt"
    # Every row of the tree but its header, as the module's screen lists them.
    DYNFORM_CHECK_ORDERS_ROWS=$(($(wc -l <"$tables/tree.txt") - 1))
    export DYNFORM_CHECK_ORDERS_ROWS
fi
if [ -z "$first_run" ]; then
    export ODBCINI=$work/odbc.ini
    "$bin/dynform-datasource" "$work" "$work/tree.txt" "$work/userfunc.txt"
fi
export DYNFORM_CHECK_USER=JOHN DYNFORM_CHECK_PASSWORD=Check-pw1
printf '%s\n' "$DYNFORM_CHECK_PASSWORD" | "$bin/dynform-admin" passwd "$DYNFORM_CHECK_USER" >/dev/null

# A display of its own: Xvfb picks a free number and writes it to fd 3. By
# default it resets whenever its last client leaves, and drops whoever is
# connecting just then: the accessibility bus launcher comes and goes as the
# program arrives.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; die "Xvfb did not start"; }
    sleep 0.1
done
[ -s "$work/display" ] || die "Xvfb gave no display number"
export DISPLAY=:$(cat "$work/display")

export DYNFORM_BINARY=$bin/dynform DYNFORM_CHECK_RIGHTS=$rights DYNFORM_CHECK_LOG=$work/dynform.log
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
# timeout makes itself the leader of a new process group and takes the whole
# group down when the time is up; the group is also how cleanup finds it.
timeout -k 5 75 dbus-run-session -- bash "$0" --in-session &
session=$!
status=0
wait "$session" || status=$?
[ "$status" -eq 124 ] && echo "run.sh: the check ran out of time" >&2
# What the session started ends with it; give the last of it a moment to go.
# Exited processes not yet reaped by init count as gone.
left=
for _ in $(seq 30); do
    left=$(ps -A -o pid=,stat=,args= -o pgid= | awk -v group="$session" '$NF == group && $2 !~ /^Z/')
    [ -z "$left" ] && break
    sleep 0.1
done
# The screen's own event, in the desk's trail as the installed tool reads it.
if [ "$status" -eq 0 ] && [ -n "$orders" ]; then
    "$bin/dynform-admin" audit --kind screen_event --json >"$work/screen-events.json" 2>&1 || status=1
    /usr/bin/python3 - "$work/screen-events.json" "$DYNFORM_CHECK_ORDERS_ROWS" <<'PY' || status=1
import json, sys
events = json.load(open(sys.argv[1]))["events"]
want = {"user": "JOHN", "kind": "screen_event", "function": "ORDERS", "detail": f"listed {sys.argv[2]} rows"}
if not any(all(e.get(k) == v for k, v in want.items()) for e in events):
    sys.exit(f"run.sh: the trail holds no event {want} of the module's screen, only {events}")
print("the module's screen recorded its event in the trail")
PY
fi
if [ -n "$left" ]; then
    echo "run.sh: processes left behind:" >&2
    echo "$left" >&2
    [ "$status" -eq 0 ] && status=1
else
    session=
fi
exit "$status"
