#!/usr/bin/env bash
# Builds the Debian package from a built tree into a scratch folder, unpacks
# it into a scratch root (dpkg -x: nothing is installed on this machine) and
# uses what it installed: the program, its manual page, its completion and
# its documents. Runs lintian on the package where lintian is installed.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(realpath "$1")
source_dir=$(realpath "$2")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}
pass() {
  echo "ok   $*"
}
# check NAME ACTUAL EXPECTED
check() {
  if [ "$2" != "$3" ]; then
    fail "$1: got '$2', expected '$3'"
  else
    pass "$1"
  fi
}

# cpack -B keeps the package and its staging files out of the build tree.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL cpack could not build the package (is package_files built? run ./scripts/build.sh build)" >&2
  exit 1
fi
debs=("$scratch"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL cpack made ${debs[*]}, not one package" >&2
  exit 1
fi
deb=${debs[0]}

built_version=$("$build/yux" --version)
version=${built_version#yux }
arch=$(dpkg --print-architecture)
check "the package's file name" "$(basename "$deb")" "yux_${version}_${arch}.deb"
check "its name" "$(dpkg-deb -f "$deb" Package)" "yux"
check "its version" "$(dpkg-deb -f "$deb" Version)" "$version"
check "its architecture" "$(dpkg-deb -f "$deb" Architecture)" "$arch"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libgcc-s1 liblua5.4-0; do
  if [[ ", $depends," != *", $library "* ]]; then
    fail "the dependencies lack $library: $depends"
  else
    pass "it depends on $library"
  fi
done

# Exactly these files, owned by root, with Debian's modes.
expected_files="-rw-r--r-- root/root ./usr/share/bash-completion/completions/yux
-rw-r--r-- root/root ./usr/share/doc/yux/LICENSE
-rw-r--r-- root/root ./usr/share/doc/yux/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/yux/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/yux/copyright
-rw-r--r-- root/root ./usr/share/doc/yux/docs/grafana-dashboard.json
-rw-r--r-- root/root ./usr/share/doc/yux/docs/live-view.png
-rw-r--r-- root/root ./usr/share/doc/yux/docs/report.png
-rw-r--r-- root/root ./usr/share/man/man1/yux.1.gz
-rwxr-xr-x root/root ./usr/bin/yux"
actual_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3)
check "the files it holds" "$(sort -k3 <<<"$actual_files")" "$(sort -k3 <<<"$expected_files")"
odd_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
check "its folders are root's, mode 755" "$odd_dirs" ""

root="$scratch/root"
dpkg -x "$deb" "$root"
yux="$root/usr/bin/yux"
check "the installed program's version" "$("$yux" --version)" "$built_version"
if "$yux" help receiver | grep -q -- '--initial-queue-depth'; then
  pass "the installed program runs a subcommand's help"
else
  fail "the installed program's 'help receiver' lacks --initial-queue-depth"
fi
sections=$(readelf -S -W "$yux" | grep -oE '\.(symtab|comment|debug_info)\b' | sort -u | paste -sd' ' -)
check "the installed program is stripped" "$sections" ""

# The manual page: the source, compressed without a name or time stamp
# (gzip flags byte 0, time 0), read by man without a warning.
page="$root/usr/share/man/man1/yux.1.gz"
if zcat "$page" | cmp -s - "$source_dir/docs/yux.1"; then
  pass "the installed page is docs/yux.1"
else
  fail "the installed page differs from docs/yux.1 (build the package_files target again)"
fi
check "the page's gzip header: no name, no time" "$(od -An -tx1 -j3 -N5 "$page" | tr -d ' ')" "0000000000"
rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/man.err")
check "man -l --warnings on the installed page" "$(cat "$scratch/man.err")" ""
if grep -q '^NAME' <<<"$rendered" && grep -qF 'yux - measure how a network' <<<"$rendered"; then
  pass "man renders the page"
else
  fail "man rendered no NAME section: $(head -c 300 <<<"$rendered")"
fi

# The installed completion, found by name as bash-completion finds it.
completion="$root/usr/share/bash-completion/completions/yux"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  offered=$(PATH="$root/usr/bin:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    COMP_WORDS=(yux re) COMP_CWORD=1 COMP_LINE="yux re" COMP_POINT=6
    _yux yux re yux
    echo "${COMPREPLY[*]}"' bash "$completion")
  check "the installed completion completes 'yux re'" "$offered" "receiver"
else
  fail "bash-completion is missing: run scripts/install_package_deps.sh --test"
fi

# Documents: the licence, the copyright file holding the same licence text,
# a changelog whose latest entry is this version.
doc="$root/usr/share/doc/yux"
if cmp -s "$doc/LICENSE" "$source_dir/LICENSE"; then
  pass "LICENSE is installed"
else
  fail "the installed LICENSE differs from LICENSE"
fi
grant=$(sed -n '/^Permission/,$p' "$source_dir/LICENSE")
copyright_grant=$(sed -n '/^ Permission/,$p' "$doc/copyright" | sed 's/^ //; s/^\.$//')
check "the copyright file grants the licence of LICENSE" "$copyright_grant" "$grant"
if grep -qx 'Copyright: 2026 the yux authors' "$doc/copyright"; then
  pass "the copyright file names its holders"
else
  fail "the copyright file lacks 'Copyright: 2026 the yux authors'"
fi
if zcat "$doc/README.md.gz" | cmp -s - "$source_dir/README.md"; then
  pass "README.md is installed"
else
  fail "the installed README differs from README.md (build the package_files target again)"
fi
# Every picture the installed README shows is installed where it points.
missing_pictures=""
while read -r picture; do
  [ -f "$doc/$picture" ] || missing_pictures+=" $picture"
done < <(zcat "$doc/README.md.gz" | grep -o '!\[[^]]*\]([^)]*)' | sed 's/.*(\(.*\))/\1/')
check "the pictures README shows are installed beside it" "$missing_pictures" ""
zcat "$doc/changelog.gz" >"$scratch/changelog"
check "the changelog's latest version" "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" "$version"

if command -v lintian >/dev/null 2>&1; then
  # Errors and warnings fail; informational tags are shown.
  if lintian --fail-on error,warning --display-info "$deb" 2>&1 | grep -v 'running with root privileges' \
    | tee "$scratch/lintian.log"; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    pass "lintian finds no error or warning"
  else
    fail "lintian: $(cat "$scratch/lintian.log")"
  fi
else
  echo "skip lintian is not installed (scripts/install_package_deps.sh --test)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "every package check passed"
