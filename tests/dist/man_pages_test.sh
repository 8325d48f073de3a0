#!/usr/bin/env bash
# Every option that a program's --help names is in its man page and in its
# bash completion, and every man page renders without a warning.
#   man_pages_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

completion=$source_dir/dist/bash-completion/kavro
for program in kavro-upgrade kavro-pack kavro-modem-sim kavro-firmware-gen; do
  page=$source_dir/dist/man/$program.1
  help=$("$build/$program" --help)
  # The options of the usage line and of the option list (the lines that
  # start with an indented option; the text after two blanks is prose).
  listed=$( (grep -im1 '^usage:' <<<"$help" || true
             grep -E '^ +(-|/[A-Z])' <<<"$help" | sed -E 's/^ +//; s/  .*//') )
  options=$(grep -oE '(^|[][ ,|(])(--[a-z][a-z0-9-]*|-[a-zA-Z]|/[A-Z])\b' <<<"$listed" |
            sed -E 's/^[][ ,|(]//' | sort -u)
  [ -n "$options" ] || fail "$program --help names no option"
  # The completion function of this program, up to the next one.
  function_name=_$(tr - _ <<<"$program")
  words=$(sed -n "/^${function_name}() {/,/^}/p" "$completion")
  for option in $options; do
    # In the page a minus is written \- (a real minus sign, not a hyphen).
    escaped=$(sed 's/-/\\\\-/g' <<<"$option")
    grep -qE "(^|[^a-z0-9\\\\-])${escaped}([^a-z0-9\\\\-]|\$)" "$page" ||
      fail "$program: $option is in --help but not in $page"
    grep -qE "(^|[' ])${option}( |'|\$)" <<<"$words" ||
      fail "$program: $option is in --help but not in the bash completion"
  done
  # groff -ww turns on every warning; -z renders without output.
  warnings=$(groff -ww -z -man "$page" 2>&1 || echo "groff failed")
  [ -z "$warnings" ] || fail "$page: $warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || echo "man failed")
  [ -z "$warnings" ] || fail "$page (man --warnings): $warnings"
  echo "$program: $(wc -w <<<"$options") options, all in the man page and the completion"
done
exit $status
