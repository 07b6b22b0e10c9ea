#!/usr/bin/env bash
# The run command's demonstration account, for trying the program out:
# JOHN with an initial password made at random by dynform-admin, which
# stores only its hash and prints it once, here; the program asks JOHN for a
# password of his own at the first sign-in. While he has not signed in (the
# password unused, or unused too long), every run prints a fresh one; once
# he has chosen his own, nothing. An installed package writes no account.
#
#   demo-account.sh BINDIR    (BINDIR holds dynform-admin)
set -euo pipefail
bin=${1:?usage: demo-account.sh BINDIR}
config=${XDG_CONFIG_HOME:-$HOME/.config}/dynform
settings=$config/dynform.conf
if [ ! -e "$settings" ] && [ ! -L "$settings" ]; then
  mkdir -p "$config"
  (umask 077 && cat >"$settings" <<'CONF'
[signin]
reminder=見說明
CONF
  )
fi
"$bin/dynform-admin" passwd --generate --unless-own JOHN
