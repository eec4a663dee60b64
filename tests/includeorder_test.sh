#!/usr/bin/env bash
# The include-order check passes on the tree and fails, naming file:line, on
# a copy of it with one planted include of each kind it must refuse.
# Usage: includeorder_test.sh CHECK_SCRIPT SOURCE_ROOT WORK_DIR
set -euo pipefail
check=$1; src=$2; work=$3
rm -rf "$work"; mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

"$check" "$src" > "$work/tree.out" || { cat "$work/tree.out"; echo "FAIL: the tree itself"; exit 1; }

tree="$work/tree"
mkdir "$tree"
for d in "$src"/*/; do
  name=$(basename "$d")
  case $name in build*|tests|examples|bench|docs|scripts|cmake) continue ;; esac
  cp -r "$d" "$tree/$name"
done
"$check" "$tree" > /dev/null || { echo "FAIL: the unchanged copy"; exit 1; }

# file | planted include | words the report must carry
cases='
table/table.cpp|core/commandmerge.h|own rank or lower
field/field.cpp|vorn/vorndbmgr.h|own rank or lower
platform/os/file.cpp|platform/utilon/fileaddress.h|own rank or lower
platform/pagestor/block.h|platform/exevo/values.h|beside each other
core/database.cpp|tests/testutil/tempdir.h|not a ranked library folder
'
failed=0
while IFS='|' read -r file include words; do
  [ -n "$file" ] || continue
  cp "$tree/$file" "$work/saved"
  echo "#include \"$include\"" >> "$tree/$file"
  line=$(wc -l < "$tree/$file")
  if "$check" "$tree" > "$work/out"; then
    echo "FAIL: $file including $include passed"; failed=1
  elif ! grep -q "^$file:$line: .*$words" "$work/out"; then
    echo "FAIL: $file including $include: no '$file:$line: ... $words' in:"; cat "$work/out"; failed=1
  fi
  cp "$work/saved" "$tree/$file"
done <<< "$cases"

mkdir "$tree/unranked"
echo 'int unranked;' > "$tree/unranked/part.cpp"
if "$check" "$tree" > "$work/out" || ! grep -q '^unranked/part.cpp: the folder has no rank' "$work/out"; then
  echo "FAIL: a folder without a rank"; cat "$work/out"; failed=1
fi
exit $failed
