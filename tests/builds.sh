# builds.sh: sourced by the tests that take several builds of phyx, the
# cross builds among them.
# absent BUILD [ARCH]: true, after saying so, when BUILD holds no phyx: a
# cross build whose compiler is missing. CI installs every compiler, so
# under CI=true that is a failure as well (it sets fail=1).
absent() {
  [ -x "$1/app/phyx" ] && return 1
  echo "${2:+$2: }no build at $1"
  [ "${CI:-}" = true ] && fail=1
  return 0
}
