# Sourced by scripts/test and its stage scripts (setup aside): each step
# prints one line while it runs and keeps its whole output in a log file,
# shown in full when the step fails.
#
#   ZENTRIK_LOG_DIR    folder of the log files (each script sets its default)
#   ZENTRIK_VERBOSE=1  also show every step's output as it runs (scripts/test -v)

# step NAME TEXT COMMAND...: runs COMMAND with its output in
# $ZENTRIK_LOG_DIR/NAME.log; returns its status.
step() {
  local name=$1 text=$2
  shift 2
  mkdir -p "$ZENTRIK_LOG_DIR"
  local log="$ZENTRIK_LOG_DIR/$name.log"
  local start=$SECONDS status=0
  if [ "${ZENTRIK_VERBOSE:-0}" = 1 ]; then
    echo "   $text ..."
    "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
    printf '   %-52s' "$text"
  else
    printf '   %-52s' "$text"
    "$@" >"$log" 2>&1 </dev/null || status=$?
  fi
  local took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    printf ' ok      %4d s\n' "$took"
  else
    printf ' FAILED  %4d s  (exit %d; log %s)\n' "$took" "$status" "$log"
    if [ "${ZENTRIK_VERBOSE:-0}" != 1 ]; then
      echo "----- $log -----"
      cat "$log"
      echo "----- end of $log -----"
    fi
  fi
  return "$status"
}

# run_ctest NAME TEXT BUILD_DIR [ctest arguments...]: a step that runs ctest
# and also records every test's result and output in NAME.xml, which
# count_tests reads.
run_ctest() {
  local name=$1 text=$2 dir=$3
  shift 3
  step "$name" "$text" ctest --test-dir "$dir" --output-on-failure \
    --output-junit "$(realpath -m "$ZENTRIK_LOG_DIR/$name.xml")" \
    --test-output-size-passed 65536 --test-output-truncation head "$@"
}

# count_tests XML...: one line summing what the ctest runs recorded: test
# programs, the GoogleTest cases they ran and the JUnit tests.
count_tests() {
  python3 - "$@" <<'EOF'
import re, sys
import xml.etree.ElementTree as ET

programs = cases = junit = 0
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        continue
    for case in root.iter("testcase"):
        if case.get("status") == "notrun":
            continue
        programs += 1
        out = case.find("system-out")
        text = out.text if out is not None and out.text else ""
        ran = re.findall(r"^\[==========\] (\d+) tests? from .* ran", text, re.M)
        cases += sum(int(n) for n in ran)
        for n in re.findall(r"^\[\s*(\d+) tests (?:successful|failed)\s*\]", text, re.M):
            junit += int(n)
parts = [f"{programs} programs", f"{cases} C++ tests"]
if junit:
    parts.append(f"{junit} JUnit tests")
print(", ".join(parts))
EOF
}
