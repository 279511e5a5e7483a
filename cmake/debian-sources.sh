# debian-sources.sh: sourced (POSIX sh) by the scripts that read Debian's
# archive through apt lists of their own (cmake/fetch-musl.sh,
# tests/system/rig.py). Where the archive is comes from the machine's
# own apt sources, so a local mirror or an apt proxy in them is used as it
# is; PHYX_DEBIAN_ARCHIVE (the archive, and the security archive beside it
# as below) and PHYX_DEBIAN_SECURITY (the security archive alone) override
# them.
#
# debian_archive [ETC_APT]: sets debian_url and debian_security_url from the
# sources under ETC_APT (/etc/apt by default): sources.list and
# sources.list.d/*.list in the one-line format, sources.list.d/*.sources in
# the deb822 format. A Debian archive is a "deb" source whose suite is a
# Debian release's name (bookworm, trixie-updates, stable, sid...): a
# third-party source such as "cloud-sdk-bookworm" or "nodistro" is not. The
# security archive is the source of a "-security" (or old "/updates")
# suite; where none is listed, the archive's URL with "-security" appended
# to it (…/debian-security, as Debian's own hosts and most mirrors lay it
# out). Returns 1, with the reason on standard error, when neither the
# sources nor the variables name an archive.
debian_archive() {
  _etc=${1:-/etc/apt}
  _found=$( {
    for _f in "$_etc/sources.list" "$_etc"/sources.list.d/*.list; do
      [ -f "$_f" ] || continue
      # deb [options] URI SUITE COMPONENT...
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$_f" |
        awk '$1 == "deb" && NF >= 3 { print $2, $3 }'
    done
    for _f in "$_etc"/sources.list.d/*.sources; do
      [ -f "$_f" ] || continue
      # Stanzas apart by empty lines; a field's value may run on over
      # indented lines. Every URI of a stanza goes with every suite of it.
      # A comment is a whole line of its own, and leaves no empty line.
      sed -e '/^[[:space:]]*#/d' "$_f" | awk '
        function flush(   i, j, nu, ns, u, s) {
          if (types ~ /(^| )deb( |$)/ && enabled != "no") {
            nu = split(uris, u, " "); ns = split(suites, s, " ")
            for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print u[i], s[j]
          }
          types = uris = suites = field = ""; enabled = ""
        }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (field == "uris") uris = uris " " $0; else if (field == "suites") suites = suites " " $0; next }
        {
          key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
          field = key
          if (key == "types") types = val
          else if (key == "uris") uris = val
          else if (key == "suites") suites = val
          else if (key == "enabled") enabled = tolower(val)
        }
        END { flush() }'
    done
  } | awk '
    BEGIN { n = split("buster bullseye bookworm trixie forky duke sid oldoldstable oldstable stable testing unstable experimental", r, " ")
            for (i = 1; i <= n; i++) release[r[i]] = 1 }
    {
      uri = $1; sub(/\/+$/, "", uri); suite = $2; base = suite
      sub(/[-\/].*/, "", base)
      if (!(base in release)) next
      if (suite ~ /-security$/ || suite ~ /\/updates$/) { if (sec == "") sec = uri }
      else if (main == "") main = uri
    }
    END { print main; print sec }')
  if [ -n "${PHYX_DEBIAN_ARCHIVE:-}" ]; then
    # A mirror named by hand serves the security archive beside it, unless
    # that is named too.
    debian_url=$PHYX_DEBIAN_ARCHIVE debian_security_url=${PHYX_DEBIAN_SECURITY:-}
  else
    debian_url=$(printf '%s\n' "$_found" | sed -n 1p)
    debian_security_url=${PHYX_DEBIAN_SECURITY:-$(printf '%s\n' "$_found" | sed -n 2p)}
  fi
  if [ -z "$debian_url" ]; then
    echo "no Debian archive in the apt sources under $_etc; name one with PHYX_DEBIAN_ARCHIVE=URL" >&2
    return 1
  fi
  [ -n "$debian_security_url" ] || debian_security_url=$debian_url-security
  return 0
}
