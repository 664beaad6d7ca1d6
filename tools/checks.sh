# Shared by the command-line tests of the tools (POSIX sh, sourced):
# check NAME EXPECTED ACTUAL prints "ok" or "FAIL" with both values and
# counts failures in $failures, which the test reports at its end.
failures=${failures:-0}

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1"; echo "  expected: $2"; echo "  actual:   $3"; failures=$((failures + 1)); fi
}
