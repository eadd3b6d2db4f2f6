#!/usr/bin/env bash
# Checks that every system call the agent's own filter allows is allowed by
# the unit's SystemCallFilter= too: a call the agent makes and the unit
# forbids would end the agent under systemd only.
#
#   packaging/check-syscall-filter.sh LISTER UNIT
#
# LISTER prints the agent's allowed calls, one a line; UNIT is the service
# file. Groups (@system-service ...) are expanded with systemd-analyze,
# recursively. Lines of SystemCallFilter= add up; a "~" line is a deny list.
set -euo pipefail
lister=$1 unit=$2

command -v systemd-analyze >/dev/null || { echo "systemd-analyze not found (scripts/setup.sh installs systemd)" >&2; exit 1; }

declare -A seen=()
expand() {  # NAME... : prints the calls named, groups expanded
  local item
  for item in "$@"; do
    if [[ $item == @* ]]; then
      [ -n "${seen[$item]:-}" ] && continue
      seen[$item]=1
      local members
      members=$(systemd-analyze syscall-filter "$item" | awk 'NR > 1 && $1 !~ /^#/ && NF {print $1}')
      [ -n "$members" ] || { echo "systemd-analyze knows no group $item" >&2; exit 1; }
      # shellcheck disable=SC2086
      expand $members
    else
      echo "$item"
    fi
  done
}

allow=() deny=()
while IFS= read -r value; do
  if [[ $value == "~"* ]]; then
    read -r -a words <<<"${value#\~}"; deny+=("${words[@]}")
  else
    read -r -a words <<<"$value"; allow+=("${words[@]}")
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ ${#allow[@]} -gt 0 ] || { echo "$unit: no SystemCallFilter= allow list" >&2; exit 1; }

allowed=$(expand "${allow[@]}" | sort -u)
denied=$( ((${#deny[@]})) && { seen=(); expand "${deny[@]}"; } | sort -u || true)
calls=$("$lister")
[ -n "$calls" ] || { echo "$lister printed no calls" >&2; exit 1; }

bad=0
while IFS= read -r call; do
  if ! grep -qx -- "$call" <<<"$allowed"; then
    echo "the agent allows $call; $unit's SystemCallFilter does not" >&2; bad=1
  elif [ -n "$denied" ] && grep -qx -- "$call" <<<"$denied"; then
    echo "the agent allows $call; $unit's SystemCallFilter denies it" >&2; bad=1
  fi
done <<<"$calls"
[ $bad -eq 0 ] && echo "all $(wc -l <<<"$calls") calls the agent allows are in $unit's SystemCallFilter"
exit $bad
