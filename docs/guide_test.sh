#!/usr/bin/env bash
# Runs the integrator's guide through the project's tools so that it cannot
# drift from the code:
#  - every ```console block: each "$ " line is run (kivo-pack and kivo-ctl
#    from the build) and must print exactly the lines that follow it;
#  - every block between "<!-- generated: kivo-ctl ARGS -->" and
#    "<!-- end generated -->" must be what `kivo-ctl ARGS` prints.
# Usage: guide_test.sh [--update] BUILD_DIR [GUIDE]
# --update rewrites the generated blocks in place instead of checking them.
set -euo pipefail
update=0
[ "${1:-}" = --update ] && { update=1; shift; }
build=$(cd "$1" && pwd)
guide=${2:-$(dirname "$0")/integrators-guide.md}
export PATH=$build/tools/kivo-pack:$build/tools/kivo-ctl:$PATH
command -v kivo-pack >/dev/null && command -v kivo-ctl >/dev/null || { echo "FAIL: kivo-pack or kivo-ctl not built in $build"; exit 1; }

python3 - "$guide" "$update" <<'PY'
import re, subprocess, sys
path, update = sys.argv[1], sys.argv[2] == "1"
text = open(path).read()
bad = []

def run(cmd):
    r = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True)
    if r.returncode != 0:
        bad.append("`%s` exited with %d: %s" % (cmd, r.returncode, r.stderr.strip()))
    return r.stdout

# Generated tables.
def regen(m):
    args = m.group(1).strip()
    out = run("kivo-ctl " + args)
    if not update and m.group(2) != out:
        bad.append("the table of `kivo-ctl %s` differs from the code's (run guide_test.sh --update)" % args)
    return m.group(0) if not update else "<!-- generated: kivo-ctl %s -->\n%s<!-- end generated -->" % (args, out)
pattern = re.compile(r"<!-- generated: kivo-ctl ([^>]*?) -->\n(.*?)<!-- end generated -->", re.S)
tables = len(pattern.findall(text))
text = pattern.sub(regen, text)
if update:
    open(path, "w").write(text)

# Console examples.
examples = 0
for block in re.findall(r"```console\n(.*?)```", text, re.S):
    cmd, want = None, []
    for line in block.splitlines() + ["$ "]:
        if line.startswith("$ "):
            if cmd:
                examples += 1
                got = run(cmd).splitlines()
                if got != want:
                    bad.append("`%s` printed %r, the guide says %r" % (cmd, got, want))
            cmd, want = line[2:].strip(), []
        else:
            want.append(line)
if tables == 0 or examples == 0:
    bad.append("the guide has %d generated tables and %d examples" % (tables, examples))
for b in bad:
    print("FAIL:", b)
if bad:
    sys.exit(1)
print("ok: %d examples and %d generated tables match the tools" % (examples, tables))
PY
