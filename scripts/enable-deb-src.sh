#!/usr/bin/env bash
# Enables Debian source packages (deb-src) from the machine's own package
# sources: each entry of this release (suite <codename> or <codename>-*) is
# copied as a deb-src entry, with its address, suites, components and
# options unchanged, into
#   <apt>/sources.list.d/helper-deb-src.sources   from deb822 *.sources files
#   <apt>/sources.list.d/helper-deb-src.list      from one-line *.list files
# The machine's own files are left as they are. When no entry names the
# release (a machine that follows "stable", say), every entry is copied.
# Does nothing when the machine has a deb-src entry already.
#
#   scripts/enable-deb-src.sh [apt directory (/etc/apt)] [codename (from /etc/os-release)]
# Prints "added" when it wrote entries (the package index then needs an
# update), "present" when deb-src was there already; fails when the machine
# has no entry to derive one from.
set -euo pipefail

apt_dir="${1:-/etc/apt}"
codename="${2:-}"
if [ -z "$codename" ] && [ -r /etc/os-release ]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi

parts="$apt_dir/sources.list.d"
one_line_files=()
[ -f "$apt_dir/sources.list" ] && one_line_files+=("$apt_dir/sources.list")
deb822_files=()
for f in "$parts"/*.list; do [ -f "$f" ] && one_line_files+=("$f"); done
for f in "$parts"/*.sources; do [ -f "$f" ] && deb822_files+=("$f"); done

# deb822 stanzas (blank-line separated) that are enabled, of type deb, and
# whose suites match; printed with Types: deb-src and without comments.
deb822_entries() {
  local release="$1"
  [ "${#deb822_files[@]}" -gt 0 ] || return 0
  awk -v release="$release" '
    function field(name,    i, n, parts) {
      for (i = 1; i <= count; i++) {
        n = index(lines[i], ":")
        if (n > 0 && tolower(substr(lines[i], 1, n - 1)) == tolower(name))
          return substr(lines[i], n + 1)
      }
      return ""
    }
    function has_word(text, word,    n, i, w) {
      n = split(text, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function suite_matches(text,    n, i, w) {
      if (release == "") return 1
      n = split(text, w, /[ \t]+/)
      for (i = 1; i <= n; i++)
        if (w[i] == release || index(w[i], release "-") == 1) return 1
      return 0
    }
    function flush(    i, n) {
      if (count > 0 && has_word(field("Types"), "deb") && tolower(field("Enabled")) !~ /^[ \t]*no[ \t]*$/ \
          && suite_matches(field("Suites"))) {
        if (printed) print ""
        for (i = 1; i <= count; i++) {
          n = index(lines[i], ":")
          if (n > 0 && tolower(substr(lines[i], 1, n - 1)) == "types") print "Types: deb-src"
          else print lines[i]
        }
        printed = 1
      }
      count = 0
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (count > 0) lines[count] = lines[count] "\n" $0; next }
    { lines[++count] = $0 }
    END { flush() }
  ' "${deb822_files[@]}"
}

# One-line entries "deb [options] URI suite component...", as deb-src lines.
one_line_entries() {
  local release="$1"
  [ "${#one_line_files[@]}" -gt 0 ] || return 0
  awk -v release="$release" '
    $1 == "deb" {
      rest = substr($0, index($0, "deb") + 3)
      options = ""
      if (match(rest, /^[ \t]*\[[^]]*\]/)) {
        options = substr(rest, RSTART, RLENGTH)
        rest = substr(rest, RSTART + RLENGTH)
      }
      n = split(rest, w, /[ \t]+/)
      # w[1] is empty (the blank after "deb" or the options), then URI, suite.
      suite = w[3]
      if (release == "" || suite == release || index(suite, release "-") == 1)
        print "deb-src" options rest
    }
  ' "${one_line_files[@]}"
}

has_deb_src() {
  local f
  for f in "${one_line_files[@]+"${one_line_files[@]}"}"; do
    grep -Eqs '^[[:space:]]*deb-src[[:space:]]' "$f" && return 0
  done
  for f in "${deb822_files[@]+"${deb822_files[@]}"}"; do
    grep -Eiqs '^types:.*\<deb-src\>' "$f" && return 0
  done
  return 1
}

if has_deb_src; then
  echo present
  exit 0
fi

stanzas=$(deb822_entries "$codename")
lines=$(one_line_entries "$codename")
if [ -z "$stanzas" ] && [ -z "$lines" ]; then
  stanzas=$(deb822_entries "")
  lines=$(one_line_entries "")
fi
if [ -z "$stanzas" ] && [ -z "$lines" ]; then
  echo "enable-deb-src.sh: no package source in $apt_dir to derive a deb-src entry from" >&2
  exit 1
fi

header="# Source packages (deb-src) for the entries of this machine, added by helper's scripts/setup.sh."
mkdir -p "$parts"
if [ -n "$stanzas" ]; then
  printf '%s\n%s\n' "$header" "$stanzas" >"$parts/helper-deb-src.sources"
fi
if [ -n "$lines" ]; then
  printf '%s\n%s\n' "$header" "$lines" >"$parts/helper-deb-src.list"
fi
echo added
