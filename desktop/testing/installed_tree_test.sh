#!/usr/bin/env bash
# The installed tree as a desktop's menu sees it.
#   installed_tree_test.sh CMAKE BUILD_DIR VERSION
set -euo pipefail
cmake=$1 build=$2 version=$3
if ! command -v desktop-file-validate >/dev/null; then
  echo "desktop-file-validate is missing: run scripts/install-deps.sh (desktop-file-utils)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A prefix with a space: the entry's Exec must still name the program.
prefix="$tmp/the prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

entry="$prefix/share/applications/plimo-desktop.desktop"
desktop-file-validate "$entry"

value() { sed -n "s/^$1=//p" "$entry"; }
exec_line=$(value Exec)
want="\"$prefix/bin/plimo-desktop\""
if [[ "$exec_line" != "$want" ]]; then
  echo "Exec is $exec_line, not $want" >&2
  exit 1
fi
# What a menu runs, with a PATH that holds no bin of the prefix.
program=${exec_line#\"}
program=${program%\"}
out=$(env -i PATH=/usr/bin:/bin "$program" --version)
if [[ "$out" != "plimo-desktop $version" ]]; then
  echo "$program --version printed: $out" >&2
  exit 1
fi

icon=$(value Icon)
found=("$prefix"/share/icons/hicolor/scalable/apps/"$icon".svg "$prefix"/share/icons/hicolor/*/apps/"$icon".png)
found=("${found[@]}")
have=0
for f in "${found[@]}"; do [[ -f "$f" ]] && have=1; done
if [[ $have -ne 1 || "$icon" == */* ]]; then
  echo "Icon=$icon is not an icon of the hicolor theme under $prefix/share/icons" >&2
  exit 1
fi
echo "installed tree: $entry valid, Exec runs, Icon $icon found"
