# The shared frame of the shell tests, sourced by each: a temporary folder
# $tmp removed at exit, the pass and fail counters with ok and bad, check
# (status and output pattern of one command), expect (a condition
# holds) and finish (the summary line
# and the script's status).

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }

check() {  # name, expected status, expected pattern in output, command...
  local name=$1 want=$2 pattern=$3
  shift 3
  "$@" >"$tmp/out" 2>&1
  local got=$?
  if [ "$got" -eq "$want" ] && grep -qE -- "$pattern" "$tmp/out"; then
    ok
  else
    bad "$name: status $got (want $want), output:"
    sed 's/^/    /' "$tmp/out"
  fi
}

expect() {  # name, condition (a command)...: counts whether it holds
  local name=$1
  shift
  if "$@"; then ok; else bad "$name"; fi
}

finish() {  # [label]: prints the counts and exits with the run's status
  echo "${1:+$1: }$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
