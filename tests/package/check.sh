#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it the way a fresh
# desk would get it:
#   1. lintian finds no error (its warnings are explained in the README);
#   2. it holds the programs, launcher, icon, metadata, manuals, completion,
#      samples and nothing of the tests;
#   3. what the programs load at run time without the linker knowing (the
#      ODBC drivers and module, Qt's ODBC plugin, translations, the font)
#      comes from packages its Depends name, and no test tool is among them;
#   4. unpacked into a throwaway root, the installed program, on a virtual
#      display and with no data source of its own, sets the embedded one up
#      and signs in (the check over the accessibility bus, in its first-run
#      form).
#
#   check.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)
# shellcheck source=../../scripts/lib.sh
. "$here/../../scripts/lib.sh"
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/deps.sh --test installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; die "cpack failed"; }
deb=$(ls "$work"/out/dynform_*.deb)
echo "built $(basename "$deb")"

# 1. lintian, as root too (it says it should not run as root, not why).
lintian --allow-root --fail-on error --info "$deb" | tee "$work/lintian.log" || die "lintian found errors"

# 2. the contents.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/dynform /usr/bin/dynform-admin /usr/bin/dynform-datasource \
    /usr/share/applications/dynform.desktop /usr/share/metainfo/dynform.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/dynform.svg /usr/share/icons/hicolor/48x48/apps/dynform.png \
    /usr/share/man/man1/dynform.1.gz /usr/share/man/man1/dynform-admin.1.gz \
    /usr/share/bash-completion/completions/dynform-admin \
    /usr/share/dynform/tree.txt /usr/share/dynform/userfunc.txt /usr/share/doc/dynform/copyright \
    /usr/lib/dynform/modules/; do
    grep -qx "$path" "$work/contents" || die "$path is not in the package"
done
# The module folder the program reads, as the chapter installs into it: root's, 0755.
dpkg-deb -c "$deb" | grep -qE '^drwxr-xr-x root/root .* \./usr/lib/dynform/modules/$' ||
    die "the module folder is not root's with mode 0755"
if grep -E 'test|bench|fuzz|gentables' "$work/contents"; then die "the package holds test files"; fi
if grep -E '/(etc|home|root)/' "$work/contents"; then die "the package writes settings or an account"; fi

# 3. Depends.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
named() { tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/:.*//; s/ //g' | grep -qx "$1"; }
driver_of() { odbcinst -q -d -n "$1" | sed -n 's/^Driver *= *//p'; }
qtplugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
loaded=(
    "$(driver_of SQLite3)"
    "$(sed -n 's/^CSVTABLE_MODULE:FILEPATH=//p' "$build/CMakeCache.txt")"
    /usr/share/qt6/translations/qtbase_zh_TW.qm
    "$(fc-match -f '%{file}' 'Noto Sans CJK TC')"
    "$qtplugins/platforms/libqxcb.so"
    "$(pkg-config --variable=libdir libpq)/libpq.so.5"
)
for file in "${loaded[@]}"; do
    [ -n "$file" ] || die "a file the programs load was not found on this machine"
    # a driver registered by its bare name is found by the loader; dpkg -S matches it by name
    [ -e "$file" ] || [[ $file != /* ]] || die "$file, which the programs load, is not on this machine"
    package=$({ dpkg -S "$file" 2>/dev/null || dpkg -S "$(readlink -f "$file")"; } | head -1)
    package=${package%%:*}
    named "$package" || die "$file comes from $package, which Depends does not name"
done
for tool in libqt6test6 postgresql at-spi2-core python3-pyatspi xvfb clang lintian; do
    if named "$tool"; then die "Depends names $tool, a test tool"; fi
done

# 4. the installed program, from a throwaway root: first its completion and
# manual, then the program itself.
dpkg-deb -x "$deb" "$work/root"
completes() { # WORDS... -> what bash offers for the last word
    bash -c 'complete() { :; }; source "$1"; shift
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _dynform_admin; echo "${COMPREPLY[*]}"' \
        _ "$work/root/usr/share/bash-completion/completions/dynform-admin" "$@"
}
[ "$(completes dynform-admin '')" = "passwd unlock users menu check modules who diff audit access --help" ] || die "completion of the commands"
[ "$(completes dynform-admin audit --kind function_s)" = "function_started" ] || die "completion of audit's kinds"
[ "$(completes dynform-admin check --)" = "--user --json --help" ] || die "completion of check's options"
[ "$(completes dynform-admin passwd --r)" = "--remove" ] || die "completion of passwd's options"
[ "$(completes dynform-admin passwd --p)" = "--permanent" ] || die "completion of passwd's --permanent"
[ "$(completes dynform-admin passwd --g)" = "--generate" ] || die "completion of passwd's --generate"
[ "$(completes dynform-admin who --d)" = "--dsn" ] || die "completion of who's options"
[ "$(completes dynform-admin diff --u)" = "--user" ] || die "completion of diff's options"
for page in dynform dynform-admin; do
    MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null | grep . &&
        die "man $page warns"
    MANWIDTH=80 man -l "$work/root/usr/share/man/man1/$page.1.gz" | grep -q "^NAME" || die "man $page is empty"
done

# 5. the development package: the example module, built out of this tree
# against the unpacked headers and CMake package alone, installed into the
# module folder the package ships, where the installed tool finds it usable.
dev=$(ls "$work"/out/dynform-dev_*.deb)
# Each package says what it is in its own first line.
[ "$(dpkg-deb -f "$dev" Description | head -1)" = "screen modules for dynform: headers and CMake package" ] ||
    die "dynform-dev's summary is not its own: $(dpkg-deb -f "$dev" Description | head -1)"
[ "$(dpkg-deb -f "$deb" Description | head -1)" = "menu of functions built per user from two tables" ] ||
    die "dynform's summary is not its own: $(dpkg-deb -f "$deb" Description | head -1)"
dpkg-deb -x "$dev" "$work/root"
cmake -S "$here/../../examples/orders" -B "$work/orders" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$work/root/usr" >"$work/orders.log" 2>&1 &&
    cmake --build "$work/orders" >>"$work/orders.log" 2>&1 || { cat "$work/orders.log" >&2; die "the example module does not build"; }
# And the module the chapter on screen modules writes, file by file, as
# someone who has never seen the code would copy it from there.
mkdir "$work/hello"
python3 - "$here/../../docs/modules.md" "$work/hello" <<'PY' || die "docs/modules.md no longer holds the hello module's three files"
import os, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
section = text.split("## Writing one", 1)[1].split("\n## ", 1)[0]
for language, name in (("json", "hello.json"), ("cpp", "hello.cpp"), ("cmake", "CMakeLists.txt")):
    block = re.search(r"```" + language + r"\n(.*?)```", section, re.S)
    open(os.path.join(sys.argv[2], name), "w", encoding="utf-8").write(block.group(1))
PY
cmake -S "$work/hello" -B "$work/hello/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$work/root/usr" >"$work/hello.log" 2>&1 &&
    cmake --build "$work/hello/build" >>"$work/hello.log" 2>&1 || { cat "$work/hello.log" >&2; die "the chapter's module does not build"; }
# Installed as the chapter says: the example with install(1) into the folder
# the package made, the chapter's own with cmake --install, whose default
# prefix (/usr/local) the program never reads.
[ -d "$work/root/usr/lib/dynform/modules" ] || die "the package made no module folder"
install -m 0644 "$work/orders/liborders.so" "$work/root/usr/lib/dynform/modules/"
cmake --install "$work/hello/build" >>"$work/hello.log" 2>&1 || { cat "$work/hello.log" >&2; die "the chapter's module does not install"; }
[ -f "$work/root/usr/lib/dynform/modules/libhello.so" ] || die "cmake --install put the chapter's module elsewhere: $(grep -i installing "$work/hello.log")"
"$work/root/usr/bin/dynform-admin" modules --json >"$work/modules.json"
python3 - "$work/modules.json" <<'PY' || die "the installed tool does not find the example modules usable"
import json, sys
modules = json.load(open(sys.argv[1]))["modules"]
assert sorted(m["classes"] for m in modules if m["state"] == "usable") == [["THELLO"], ["TORDERS"]], modules
PY
echo "the example module and the chapter's build against dynform-dev and are found"

# The installed program opens the module's screen from its menu.
bash "$here/../atspi/run.sh" "$work/root/usr/bin" --first-run --with-orders
