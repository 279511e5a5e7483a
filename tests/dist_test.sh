#!/bin/sh
# dist_test.sh SOURCE VERSION CMAKE CTEST: the release tarball of SOURCE
# (cmake/Dist.cmake, what the dist target runs) holds the tracked files and
# nothing else under one phyx-VERSION/ directory, with git's executable bits;
# unpacked where there is no git checkout it configures, builds and passes
# the quick tests (ctest -LE system, less this label); and its own dist target
# there, with no git to ask, gives the same tarball byte for byte.
# Without git the file list cannot be compared: the test then says skipped.
set -u
src=$1 version=$2 cmake=$3 ctest=$4
name=phyx-$version
missing() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $1 (CI installs everything)"; exit 1; fi
  echo "skipped: $1"; exit 77
}
for t in tar gzip; do command -v $t >/dev/null || missing "needs $t"; done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/phyx-dist.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }
# The time stamp comes from the changelog unless the environment gives one;
# the default is what is tested.
unset SOURCE_DATE_EPOCH
jobs=6

git=$(command -v git || true)
# A checkout's tarball is git's HEAD: Dist.cmake refuses it without git.
[ -n "$git" ] || [ ! -e "$src/.git" ] || missing "needs git: $src is a git checkout"
"$cmake" -DPHYX_SOURCE_DIR="$src" -DPHYX_NAME="$name" -DPHYX_OUT_DIR="$tmp" \
  -DPHYX_GIT="$git" -P "$src/cmake/Dist.cmake" || { echo "FAIL: Dist.cmake"; exit 1; }
tarball=$tmp/$name.tar.gz
gzip -t "$tarball" || { echo "FAIL: $tarball is no gzip file"; exit 1; }
(cd "$tmp" && sha256sum -c "$name.tar.gz.sha256" >/dev/null) || bad "the .sha256 file does not match"

# One top directory, and none of what a working tree holds beside the sources.
tar -tzf "$tarball" >"$tmp/entries" || { echo "FAIL: tar cannot list $tarball"; exit 1; }
others=$(grep -v "^$name/" "$tmp/entries")
[ -z "$others" ] || bad "entries outside $name/: $others"
junk=$(grep -E "^$name/(usr|build[^/]*)/|/\.git(/|$)|/CMakeCache\.txt$|/_CPack_Packages/" "$tmp/entries")
[ -z "$junk" ] || bad "build, install or git files in the tarball: $(echo "$junk" | head -n 5)"
sed -n "s|^$name/||p" "$tmp/entries" | grep -v '/$' | grep . | sort >"$tmp/files"
[ -s "$tmp/files" ] || bad "the tarball holds no files"

list=skipped
if [ -n "$git" ] && top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) &&
   [ "$(cd "$top" && pwd -P)" = "$(cd "$src" && pwd -P)" ]; then
  git -C "$src" ls-files | sort >"$tmp/tracked"
  if cmp -s "$tmp/files" "$tmp/tracked"; then
    list=passed
  else
    bad "the tarball's files are not git ls-files (- tracked, + in the tarball):"
    diff "$tmp/tracked" "$tmp/files" | grep '^[<>]' | sed 's/^</-/; s/^>/+/'
    git -C "$src" diff --cached --quiet ||
      echo "(the index differs from HEAD, which the tarball holds)"
  fi
  # git keeps one bit of a mode: executable or not. The tarball gives 0755
  # for the first and 0644 for the rest, whatever the checkout's umask.
  git -C "$src" ls-files -s | awk '$1 == "100755" { print $4 }' | sort >"$tmp/exec.git"
  tar -tvzf "$tarball" | awk -v p="$name/" '$1 ~ /^-/ { sub(p, "", $6); print $1, $6 }' >"$tmp/modes"
  awk '$1 == "-rwxr-xr-x" { print $2 }' "$tmp/modes" | sort >"$tmp/exec.tar"
  cmp -s "$tmp/exec.git" "$tmp/exec.tar" || bad "executable in the tarball: $(tr '\n' ' ' <"$tmp/exec.tar"); in git: $(tr '\n' ' ' <"$tmp/exec.git")"
  odd=$(awk '$1 != "-rwxr-xr-x" && $1 != "-rw-r--r--"' "$tmp/modes")
  [ -z "$odd" ] || bad "modes other than 0644 and 0755: $odd"
fi

# The unpacked tree stands alone: no git checkout around it, its own build
# and quick tests (the system tests boot kernels; this label would recurse).
mkdir "$tmp/unpacked"
tar -xzf "$tarball" -C "$tmp/unpacked"
tree=$tmp/unpacked/$name
if [ -n "$git" ] && git -C "$tree" rev-parse --git-dir >/dev/null 2>&1; then
  bad "$tree lies inside a git checkout"
fi
build=$tree/build
if "$cmake" -S "$tree" -B "$build" -DBUILD_TESTING=ON >"$tmp/configure.log" 2>&1 &&
   "$cmake" --build "$build" -j"$jobs" >"$tmp/build.log" 2>&1; then
  "$ctest" --test-dir "$build" -LE 'system|release|source' -j"$jobs" --no-tests=error \
    --output-on-failure >"$tmp/ctest.log" 2>&1 ||
    { bad "the unpacked tree's tests:"; grep -E 'tests passed|Failed|\*\*\*' "$tmp/ctest.log"; }
  grep 'tests passed' "$tmp/ctest.log"

  # From the unpacked tree, where git has nothing to say, the same bytes.
  if "$cmake" --build "$build" --target dist >"$tmp/dist.log" 2>&1; then
    grep -q 'no git checkout' "$tmp/dist.log" || bad "the unpacked tree's dist asked git"
    cmp "$tarball" "$build/$name.tar.gz" || bad "the unpacked tree's tarball differs from the one it came from"
  else
    bad "dist in the unpacked tree:"; tail -n 20 "$tmp/dist.log"
  fi
else
  bad "the unpacked tree does not build:"; tail -n 30 "$tmp/configure.log" "$tmp/build.log" 2>/dev/null
fi

echo "tarball: $(wc -l <"$tmp/files") files, $(cat "$tmp/$name.tar.gz.sha256")"
[ $fail -eq 0 ] || exit 1
if [ $list = skipped ]; then
  missing "the file list was not compared with git ls-files: $src is no git checkout, or git is missing"
fi
echo "the file list is git ls-files"
