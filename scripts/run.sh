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

# The demonstration account: only its salted Argon2id hash is written here,
# never a password; give JOHN one of your own with dynform-admin passwd (the
# README says how). An installed package writes no account.
config=${XDG_CONFIG_HOME:-$HOME/.config}/dynform
settings=$config/dynform.conf
if [ ! -e "$settings" ] && [ ! -L "$settings" ]; then
  mkdir -p "$config"
  (umask 077 && cat >"$settings" <<'CONF'
[credentials]
JOHN="$argon2id$v=19$m=65536,t=2,p=1$ZF2o1UX5mdU8qquluRbOUg$Ye+65hGqQBR1jruOkJlYGpbU6oxFpIVPUSiA3rOEDDU"

[signin]
reminder=見說明
CONF
  )
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running on a virtual X display (xvfb-run)." >&2
  exec xvfb-run -a "$root/build/bin/dynform"
fi
exec "$root/build/bin/dynform"
