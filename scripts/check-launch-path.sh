#!/usr/bin/env bash
# Holds a launch to the one value that travels with it (TLaunch, from the
# main form's OpenFunction through the factory to the screen): the sign-in
# state (CurrentUser, CurrentPermission) and the main form (Form1) are read
# only where the program's own design puts them, and nothing reads back a
# launch in progress. Every other read, on the launch path or anywhere in the
# program's folders, fails here with its place, so that a screen, the factory
# or a module's context never again learns its launch from a global.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# file:function where each name may appear. The definitions themselves, the
# sign-in (which sets the user and the form), the main form's build and
# launch (which read the user and write the permission the launch carries),
# the launch of a screen made by class name alone, and the sample screen
# that enables its write button from the permission as it is made.
allowed=(
    "units/Menu_.h:"
    "units/Menu_.cpp:"
    "units/Menu_.cpp:~SignInStateFinalizer"
    "units/Menu_.cpp:TForm1::BuildMenu"
    "units/Menu_.cpp:TForm1::OpenFunction"
    "units/Menu_.cpp:SignInLaunch"
    "units/login_.cpp:TForm2::BOKClick"
    "units/Unit4.cpp:TPVIEW::FormCreate"
)

status=0
while IFS=: read -r file line function; do
    place="$file:$function"
    ok=0
    for a in "${allowed[@]}"; do [ "$a" = "$place" ] && ok=1; done
    if [ $ok -eq 0 ]; then
        echo "$file:$line reads the sign-in state, the main form or a launch in progress in ${function:-its file scope}: take it from the launch (TLaunch) instead"
        status=1
    fi
done < <(git ls-files '*.cpp' '*.h' | grep -v '^\(tests\|fuzz\|bench\|examples\)/' | while read -r f; do
    # The function each line is in: the last definition begun at the left
    # margin (the code's own layout), or none at file scope.
    awk -v file="$f" '
        /^[A-Za-z~][^;]*\(/ && !/^(#|\/\/)/ {
            name = $0
            sub(/\(.*/, "", name)
            n = split(name, words, /[ \t*&]+/)
            function_name = words[n]
        }
        /^[}]/ { function_name = "" }
        {
            line = $0
            sub(/\/\/.*/, "", line)
            if (line ~ /(^|[^A-Za-z0-9_])(CurrentUser|CurrentPermission|Form1|LaunchInProgress)([^A-Za-z0-9_]|$)/)
                print file ":" NR ":" function_name
        }' "$f"
done)

[ $status -eq 0 ] && echo "launch path: the sign-in state and the main form are read where they belong only"
exit $status
