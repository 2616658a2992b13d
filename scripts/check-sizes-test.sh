#!/usr/bin/env bash
# The size check passes on the source tree and fails, naming the fault, on
# trees of one room over a limit (or one stale exception) each; trees of
# rooms at the limits, an excepted room and a long table pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
check="$here/check_sizes.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 "$check" "$src" >"$tmp/out" || { cat "$tmp/out"; echo "FAIL: the source tree does not pass"; exit 1; }

# A function whose body (its braces' lines included) is $2 lines long, in
# the shape $1: a free function, a member defined in its class, a
# constructor with a member list, a test, or a lambda in a table.
function_of() {
  local shape=$1 lines=$2 body=$(($2 - 2))
  local fill
  fill=$(for ((i = 0; i < body; i++)); do
    case $((i % 4)) in
      0) echo '  if (x) { x += "}"[0]; }' ;;
      1) echo '  // a brace in a comment: {' ;;
      2) echo "  x += '{';" ;;
      *) echo '  auto f = [&] { return R"({{{)"; };' ;;
    esac
  done)
  case $shape in
    free) printf 'int made_up(int x) {\n%s\n}\n' "$fill" ;;
    member) printf 'struct MadeUp {\n  int run(int x) const noexcept {\n%s\n  }\n};\n' "$fill" ;;
    ctor) printf 'MadeUp::MadeUp(int x) : a_{x}, b_(x) {\n%s\n}\n' "$fill" ;;
    test) printf 'TEST(MadeUp, Runs) {\n  int x = 0;\n%s\n}\n' "$(echo "$fill" | tail -n +2)" ;;
    table) printf 'const Entry TABLE[] = {\n    {"a", [](int x) -> int {\n%s\n    }},\n};\n' "$fill" ;;
  esac
}

# A tree of one file at a time, with an empty list of exceptions.
fresh_tree() {
  tree="$tmp/tree"
  rm -rf "$tree"
  mkdir -p "$tree/scripts" "$tree/tools"
  : >"$tree/scripts/size-exceptions.txt"
}

failed=0
expect() {  # expect STATUS TEXT: the check on $tree exits STATUS and says TEXT
  local status=0
  python3 "$check" "$tree" >"$tmp/out" || status=$?
  if [[ $status -ne $1 ]] || { [[ -n "$2" ]] && ! grep -qF -- "$2" "$tmp/out"; }; then
    echo "FAIL: $case_name: exit $status, expected $1 and a report holding: $2"
    cat "$tmp/out"
    failed=1
  fi
}

# shape | lines | what the report must say
over=(
  "free|151|tools/made_up.cpp:1: the function made_up is 151 lines long, over 150"
  "member|151|tools/made_up.cpp:2: the function run is 151 lines long, over 150"
  "ctor|151|tools/made_up.cpp:1: the function MadeUp::MadeUp is 151 lines long, over 150"
  "test|151|tools/made_up.cpp:1: the function TEST(MadeUp,Runs) is 151 lines long, over 150"
  "table|151|tools/made_up.cpp:2: the function <lambda> is 151 lines long, over 150"
)
for entry in "${over[@]}"; do
  IFS='|' read -r shape lines want <<<"$entry"
  case_name="a $shape function of $lines lines"
  fresh_tree
  function_of "$shape" "$lines" >"$tree/tools/made_up.cpp"
  expect 1 "$want"
  # The same at the limit passes.
  case_name="a $shape function of 150 lines"
  function_of "$shape" 150 >"$tree/tools/made_up.cpp"
  expect 0 ""
done

case_name="a header of 401 lines"
fresh_tree
for ((i = 0; i < 401; i++)); do echo "// line $i"; done >"$tree/tools/made_up.hpp"
expect 1 "tools/made_up.hpp: 401 lines, a header over 400"
case_name="a header of 400 lines"
sed -i '$d' "$tree/tools/made_up.hpp"
expect 0 ""

case_name="a function excepted by name"
function_of free 200 >"$tree/tools/made_up.cpp"
echo "tools/made_up.cpp made_up  # being split elsewhere" >>"$tree/scripts/size-exceptions.txt"
expect 0 ""
case_name="an exception over no limit any more"
function_of free 100 >"$tree/tools/made_up.cpp"
expect 1 "tools/made_up.cpp made_up is over no limit any more"

case_name="a long table"
fresh_tree
{ echo 'const int TABLE[] = {'; for ((i = 0; i < 600; i++)); do echo "  $i,"; done; echo '};'; } >"$tree/tools/made_up.cpp"
expect 0 ""

[[ $failed -eq 0 ]] && echo "size check: source tree passes, ${#over[@]} long functions and a long header caught, rooms at the limits pass"
exit $failed
