#!/usr/bin/env bash
# A DLL exports exactly the names of the POSIX build's version script: the
# .def of the Windows build cannot drift from it unseen.
#   exports_match_map.sh MAP DLL OBJDUMP
set -euo pipefail
map="$1" dll="$2" objdump="$3"
want="$(sed -n '/global:/,/local:/p' "$map" | grep -oE '^[[:space:]]+[a-z_]+;' | tr -d ' ;\t' | sort)"
have="$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        grep -E '^[[:space:]]+\[ *[0-9]+\] ' | awk '{print $NF}' | sort)"
if [[ "$want" != "$have" ]]; then
  echo "FAIL: $(basename "$dll") exports differ from $(basename "$map"):"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "$(basename "$dll"): $(wc -l <<<"$have") exports, as $(basename "$map") lists them"
