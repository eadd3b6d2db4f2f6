# Sourced by the project's shell scripts: the pass/fail tally that ends with
# "N passed, N failed", the installed-package check, and the version a build
# was configured with.

passed=0 failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }
check() {  # check DESCRIPTION COMMAND...: one result from the command's status
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
results() {  # results PREFIX < LINES: counts another checker's "ok: …" / "FAIL: …" lines
  local prefix=$1 line
  while IFS= read -r line; do
    case $line in
      "ok: "*) pass "$prefix${line#ok: }" ;;
      "FAIL: "*) fail "$prefix${line#FAIL: }" ;;
      *) echo "$line" ;;
    esac
  done
}
summary() { echo "$passed passed, $failed failed"; }
abort() { fail "$1"; summary; exit 1; }

package_installed() {  # package_installed NAME: dpkg has it installed
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing_packages() {  # missing_packages NAME...: prints those not installed, one a line
  local p
  for p in "$@"; do package_installed "$p" || echo "$p"; done
}

health_document() {  # health_document VERSION: the agent's answer to /healthz, without its newline
  printf '{"service":"qir-agent","status":"ok","version":"%s"}' "$1"
}
check_body() {  # check_body DESCRIPTION FILE EXPECTED: FILE holds EXPECTED and a newline
  if cmp -s "$2" <(printf '%s\n' "$3"); then
    pass "$1"
  else
    fail "$1; got $(wc -c <"$2" 2>/dev/null) bytes: $(cat "$2" 2>/dev/null)"
  fi
}

build_version() {  # build_version BUILD_DIR: QIR_AGENT_VERSION from its CMake cache
  sed -n 's/^QIR_AGENT_VERSION:STRING=//p' "$1/CMakeCache.txt"
}
