#!/bin/sh
# reproducible_test.sh SOURCE CMAKE CPACK: two fresh clones of SOURCE's HEAD,
# in directories whose paths differ in length, built one after the other
# under different umasks and with no SOURCE_DATE_EPOCH, give the same bytes:
# the source tarball (the dist target) and the .deb that cpack makes in every
# build directory the build has, its own and each cross build's. A file that
# differs is named, with diffoscope's report where it is installed and the
# first differing byte otherwise.
set -u
src=$1 cmake=$2 cpack=$3
missing() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $1 (CI installs everything)"; exit 1; fi
  echo "skipped: $1"; exit 77
}
command -v git >/dev/null || missing "needs git, to clone the tree"
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || missing "$src is no git checkout"
for t in tar gzip; do command -v $t >/dev/null || missing "needs $t"; done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/phyx-repro.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
unset SOURCE_DATE_EPOCH
jobs=6

# build_clone OUT DIR UMASK: clone into DIR, build, and collect into OUT the tarball
# and one .deb per build directory, named after it.
build_clone() {
  out=$1 dir=$2 log=$1.log
  mkdir -p "$out"
  (
    umask "$3"
    git clone -q "$src" "$dir" &&
    "$cmake" -S "$dir" -B "$dir/build" -DBUILD_TESTING=ON &&
    "$cmake" --build "$dir/build" -j"$jobs" &&
    "$cmake" --build "$dir/build" --target dist &&
    cp "$dir/build/"phyx-*.tar.gz "$out/" &&
    for config in "$dir/build/CPackConfig.cmake" "$dir/build/"*/CPackConfig.cmake; do
      build=${config%/CPackConfig.cmake}
      [ -x "$build/app/phyx" ] || continue
      tag=$(basename "$build")
      (cd "$build" && "$cpack" -G DEB -B "$out/cpack") || exit 1
      for deb in "$out/cpack/"*.deb; do mv "$deb" "$out/$tag.$(basename "$deb")"; done
      rm -rf "$out/cpack"
    done
  ) >"$log" 2>&1 || { echo "FAIL: the build in $dir:"; tail -n 30 "$log"; exit 1; }
  git -C "$dir" rev-parse HEAD
}

# Without diffoscope: which member, which file, which field. tar_diff A B
# compares two tar archives' listings (mode, owner, time) and contents.
tar_diff() {
  d=$(mktemp -d "$tmp/diff.XXXXXX")
  tar -tvf "$1" >"$d/a.list" && tar -tvf "$2" >"$d/b.list" &&
    diff "$d/a.list" "$d/b.list" | grep '^[<>]' | sed 's/^/    listing /'
  mkdir "$d/a" "$d/b" && tar -xf "$1" -C "$d/a" && tar -xf "$2" -C "$d/b" &&
    diff -rq "$d/a" "$d/b" | sed "s|$d/[ab]/||g; s/^/    /"
}
explain() {
  case $1 in
    *.deb)
      command -v ar >/dev/null || return
      e=$(mktemp -d "$tmp/deb.XXXXXX")
      mkdir "$e/a" "$e/b"
      (cd "$e/a" && ar x "$1") && (cd "$e/b" && ar x "$2") || return
      ar tv "$1" >"$e/a.list"; ar tv "$2" >"$e/b.list"
      diff "$e/a.list" "$e/b.list" | grep '^[<>]' | sed 's/^/  ar member header /'
      for m in $(ls "$e/a"); do
        cmp -s "$e/a/$m" "$e/b/$m" && continue
        echo "  member $m differs"
        case $m in *.tar*) tar_diff "$e/a/$m" "$e/b/$m" ;; esac
      done ;;
    *.tar.gz) tar_diff "$1" "$2" ;;
  esac
}

a=$(build_clone "$tmp/out-a" "$tmp/a" 022) || { echo "$a"; exit 1; }
sleep 1
b=$(build_clone "$tmp/out-b" "$tmp/a-much-longer-directory-name/phyx" 027) || { echo "$b"; exit 1; }
[ "$a" = "$b" ] || { echo "FAIL: the clones are at $a and $b: SOURCE moved on"; exit 1; }

fail=0
(cd "$tmp/out-a" && ls) >"$tmp/names-a"
(cd "$tmp/out-b" && ls) >"$tmp/names-b"
if ! cmp -s "$tmp/names-a" "$tmp/names-b"; then
  echo "FAIL: the two builds made different files:"; diff "$tmp/names-a" "$tmp/names-b"; fail=1
fi
grep -q '^build\.phyx_.*\.deb$' "$tmp/names-a" || { echo "FAIL: no package of the build itself"; fail=1; }
grep -q '^phyx-.*\.tar\.gz$' "$tmp/names-a" || { echo "FAIL: no source tarball"; fail=1; }
while read -r f; do
  [ -f "$tmp/out-b/$f" ] || continue
  if cmp -s "$tmp/out-a/$f" "$tmp/out-b/$f"; then
    (cd "$tmp/out-a" && sha256sum "$f")
  else
    echo "FAIL: $f differs between the clones"
    if command -v diffoscope >/dev/null; then
      diffoscope "$tmp/out-a/$f" "$tmp/out-b/$f" | head -n 80
    else
      cmp "$tmp/out-a/$f" "$tmp/out-b/$f"
      explain "$tmp/out-a/$f" "$tmp/out-b/$f"
    fi
    fail=1
  fi
done <"$tmp/names-a"
[ $fail -eq 0 ] && echo "commit $a: the same bytes from both clones"
exit $fail
