#!/usr/bin/env bash
# Installs, builds, sets up the embedded data source and opens the sign-in form.
#
# The two tables are the text files in $XDG_DATA_HOME/dynform (copied from
# data/ the first time, never overwritten): edit one and sign in again.
# A user who has a DSN menu1 of their own (~/.odbc.ini or /etc/odbc.ini)
# keeps it; otherwise the generated one is handed over through ODBCINI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"

data=${XDG_DATA_HOME:-$HOME/.local/share}/dynform
config=${XDG_CONFIG_HOME:-$HOME/.config}/dynform
mkdir -p "$data" "$config"
for table in tree.txt userfunc.txt; do
  [ -e "$data/$table" ] || cp "$root/data/$table" "$data/$table"
done
"$root/build/bin/dynform-datasource" "$data" "$data/tree.txt" "$data/userfunc.txt"

# The demonstration account: only its salted Argon2id hash is written here;
# the password is in the README.
settings=$config/dynform.conf
if [ ! -e "$settings" ]; then
  (umask 077 && cat >"$settings" <<'CONF'
[credentials]
JOHN="$argon2id$v=19$m=65536,t=2,p=1$ZF2o1UX5mdU8qquluRbOUg$Ye+65hGqQBR1jruOkJlYGpbU6oxFpIVPUSiA3rOEDDU"

[signin]
reminder=見說明
CONF
  )
fi

if odbcinst -q -s 2>/dev/null | grep -qx '\[menu1\]'; then
  echo "Using your own data source menu1." >&2
else
  export ODBCINI=$data/odbc.ini
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running on a virtual X display (xvfb-run)." >&2
  exec xvfb-run -a "$root/build/bin/dynform"
fi
exec "$root/build/bin/dynform"
