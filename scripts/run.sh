#!/usr/bin/env bash
# Installs what is missing, builds what running needs (the programs, not the
# tests), and opens the sign-in form.
#
# The program itself sets up the embedded data source on every start when
# you have no DSN menu1 of your own (~/.odbc.ini or /etc/odbc.ini, or ODBCINI):
# the tables are the text files in $XDG_DATA_HOME/dynform, copied from the
# samples the first time and never overwritten; edit one and sign in again.
# This script adds only the demonstration account, for trying the program out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
DYNFORM_TESTS=OFF "$root/scripts/build.sh"

# The demonstration account: JOHN's initial password, printed here while he
# has not signed in yet (scripts/demo-account.sh).
"$root/scripts/demo-account.sh" "$root/build/bin" ||
  echo "run.sh: the demonstration account was not set (see above); the program starts all the same." >&2

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running on a virtual X display (xvfb-run)." >&2
  exec xvfb-run -a "$root/build/bin/dynform"
fi
exec "$root/build/bin/dynform"
