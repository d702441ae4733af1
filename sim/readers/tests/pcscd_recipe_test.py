#!/usr/bin/python3
"""The README's recipe for the reader server with a real pcscd, run as a new user runs it.

The recipe is read from the README (between its "reader server recipe" markers). Each command
runs as an unprivileged user (nobody, when the test runs as root) with its home in a fresh folder,
from the repository root with B set to the bin folder. A command after "# in a terminal of its
own" keeps running: the lines "# type ..." after it are typed on its standard input and the lines
"# prints ..." are what it must print next. Every other command runs to its end and must print a
line like each "# prints ..." after it ("…" stands for any text); a client may look again for a
few seconds, as a person would. Where the machine gives normal users no user namespaces, the
pcscd command must instead say at once that it needs root, and the recipe ends there. Then
everything is stopped the way the README says: Ctrl-C where pcscd runs, "quit" where the server
runs; both must end with status 0, and nothing that they made may be left in /tmp.

It also runs the pcscd command where the machine gives normal users no user namespaces (an
`unshare` that refuses, first on the PATH): it must say at once that it needs root, and exit 1.

As root the run happens in a mount namespace of its own with a /tmp of its own, so that the
recipe's fixed names in /tmp meet nobody else's.

    pcscd_recipe_test.py README BIN_DIR SOURCE_DIR
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- reader server recipe: begin -->"
END = "<!-- reader server recipe: end -->"


def recipe_lines(readme):
    text = open(readme, encoding="utf-8").read()
    block = text[text.index(BEGIN) + len(BEGIN):text.index(END)]
    return [line[4:].rstrip() for line in block.splitlines() if line.startswith("    ")]


class Step:
    def __init__(self, command, keeps_running):
        self.command = command
        self.keeps_running = keeps_running
        self.exchange = []  # ("type", text) or ("prints", pattern), in order


def parse(lines):
    steps, exports, own_terminal = [], {}, False
    for line in lines:
        if line.startswith("#"):
            comment = line[1:].strip()
            if comment.startswith("in a terminal of its own"):
                own_terminal = True
            elif comment.startswith("type "):
                steps[-1].exchange.append(("type", comment[5:]))
            elif comment.startswith("prints "):
                steps[-1].exchange.append(("prints", comment[7:]))
            continue
        if line.startswith("export "):
            name, value = line[7:].split("=", 1)
            exports[name] = value
            continue
        steps.append(Step(line, own_terminal))
        own_terminal = False
    return steps, exports


def pattern(expected):
    return re.compile("".join(".*" if part == "…" else re.escape(part) for part in re.split("(…)", expected)))


def as_user(user, command):
    if user is None:
        return ["bash", "-c", command]
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "bash", "-c", command]


class Terminal:
    """A long-running command in a process group of its own, as in a terminal of its own."""

    def __init__(self, command, user, env, cwd, log):
        self.command, self.log = command, log
        self.proc = subprocess.Popen(as_user(user, command), cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.buffer = b""
        self.said = []  # every line it printed

    def line(self, limit=20):
        deadline = time.time() + limit
        while b"\n" not in self.buffer:
            left = deadline - time.time()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        text = text.decode("utf-8", "replace")
        self.said.append(text)
        self.log.write("[%s] %s\n" % (self.command.split()[0], text))
        return text

    def type(self, text):
        self.log.write("[%s] < %s\n" % (self.command.split()[0], text))
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def expect(self, expected):
        """The next line that is not pcscd's own log must match."""
        while True:
            got = self.line()
            if got is None:
                return "%s: printed nothing more, the README says %s" % (self.command, expected)
            if re.match(r"\d+ .*\.c:\d+:", got):  # pcscd's log lines
                continue
            return None if pattern(expected).fullmatch(got) else "%s: printed %r, the README says %s" % (
                self.command, got, expected)

    def end(self, limit=20):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return None


def run_recipe(steps, env, cwd, user, log):
    """Runs the steps; returns the failures and the terminals still running. A pcscd step that
    ends at once saying it needs root (a machine without user namespaces for normal users) ends
    the recipe there, as the README says it does."""
    failed, terminals = [], []
    try:
        for step in steps:
            log.write("\n$ %s\n" % step.command)
            if step.keeps_running:
                terminal = Terminal(step.command, user, env, cwd, log)
                terminals.append(terminal)
                for kind, text in step.exchange:
                    if kind == "type":
                        terminal.type(text)
                    elif (why := terminal.expect(text)) is not None:
                        if "private_pcscd.sh" in step.command and terminal.end() == 1 and any(
                                "needs root" in line for line in terminal.said):
                            log.write("(no user namespaces here: the recipe says at once that it needs root)\n")
                            return failed, terminals
                        return failed + [why], terminals
                continue
            wanted = [pattern(text) for kind, text in step.exchange if kind == "prints"]
            for attempt in range(10):
                done = subprocess.run(as_user(user, step.command), cwd=cwd, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, timeout=60)
                lines = done.stdout.decode("utf-8", "replace").splitlines()
                missing = [p.pattern for p in wanted if not any(p.fullmatch(l) for l in lines)]
                if done.returncode == 0 and not missing:
                    break
                time.sleep(0.5)
            log.write("\n".join(lines) + "\n")
            if done.returncode != 0:
                failed.append("%s: exit status %d" % (step.command, done.returncode))
            elif missing:
                failed.append("%s: printed %s, the README says %s" % (step.command, lines, missing))
        return failed, terminals
    except Exception as e:  # a step that hangs or cannot start
        return failed + ["%s" % e], terminals


def stop(terminals, log):
    """Ctrl-C where pcscd runs, then quit where the server runs, as the README says."""
    failed = []
    by_name = {t.command.split()[0].rsplit("/", 1)[-1]: t for t in terminals}
    pcscd, server = by_name.get("private_pcscd.sh"), by_name.get("norix_reader_server")
    if pcscd and pcscd.proc.poll() is None:
        os.killpg(pcscd.proc.pid, signal.SIGINT)
        status = pcscd.end()
        if status != 0:
            failed.append("private_pcscd.sh ended with %s after Ctrl-C" % status)
    if server:
        server.type("quit")
        if (why := server.expect("ok")) is not None:
            failed.append(why)
        status = server.end()
        if status != 0:
            failed.append("norix_reader_server ended with %s after quit" % status)
    for t in terminals:
        if t.proc.poll() is None:
            os.killpg(t.proc.pid, signal.SIGKILL)
            t.proc.wait()
    return failed


def no_user_namespaces(steps, env, cwd, user, home, log):
    """The pcscd command where `unshare -r` is refused: at once, exit 1, saying it needs root."""
    command = next(s.command for s in steps if "private_pcscd.sh" in s.command)
    fake = os.path.join(home, "no-userns")
    os.makedirs(fake)
    with open(os.path.join(fake, "unshare"), "w") as f:
        f.write("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
    os.chmod(fake, 0o755)
    os.chmod(os.path.join(fake, "unshare"), 0o755)
    if user is not None:
        os.chown(fake, user, user)
    refused = dict(env, PATH=fake + ":" + env["PATH"])
    log.write("\n$ %s   (where user namespaces are refused)\n" % command)
    started = time.time()
    done = subprocess.run(as_user(user, command), cwd=cwd, env=refused, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=30)
    said = done.stdout.decode("utf-8", "replace")
    log.write(said)
    failed = []
    if done.returncode != 1 or "needs root" not in said or time.time() - started > 5:
        failed.append("without user namespaces the pcscd command exited %d after %.1f s saying %r" %
                      (done.returncode, time.time() - started, said))
    if os.path.exists("/tmp/norix-pcscd-socket"):
        failed.append("without user namespaces the pcscd command left /tmp/norix-pcscd-socket")
    return failed


def main():
    readme, bin_dir, source = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    steps, exports = parse(recipe_lines(readme))
    if not any(s.keeps_running and "norix_reader_server" in s.command for s in steps) or not any(
            "private_pcscd.sh" in s.command for s in steps):
        raise SystemExit("FAILED: the README's reader server recipe names no server or no pcscd")
    for tool in ("pcsc_scan", "opensc-tool"):
        if shutil.which(tool) is None or not os.path.exists("/usr/sbin/pcscd"):
            raise SystemExit("FAILED: %s or pcscd is missing (scripts/install-deps.sh installs them)" % tool)

    user = 65534 if os.getuid() == 0 else None  # nobody
    home = tempfile.mkdtemp(prefix="norix-pcscd-recipe-")
    os.chmod(home, 0o700)
    if user is not None:
        os.chown(home, user, user)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TERM": "dumb", "B": bin_dir}
    for name in ("LSAN_OPTIONS", "ASAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    before = set(os.listdir("/tmp"))
    log = sys.stdout
    log.write("running as uid %d with HOME=%s\n" % (user if user is not None else os.getuid(), home))

    failed, terminals = run_recipe(steps, dict(env, **exports), source, user, log)
    failed += stop(terminals, log)
    uid = user if user is not None else os.getuid()
    left = sorted(name for name in set(os.listdir("/tmp")) - before - {os.path.basename(home), "key.card"}
                  if os.lstat(os.path.join("/tmp", name)).st_uid == uid)
    if left:
        failed.append("left in /tmp after the recipe's stops: %s" % left)
    failed += no_user_namespaces(steps, env, source, user, home, log)

    subprocess.run(["rm", "-rf", home])
    if os.path.exists("/tmp/key.card") and os.lstat("/tmp/key.card").st_uid == uid:
        os.remove("/tmp/key.card")  # the recipe's own card
    for f in failed:
        print("FAILED: " + f)
    if failed:
        return 1
    print("\nthe README's reader server recipe: as the README says, and nothing left behind")
    return 0


if __name__ == "__main__":
    if os.getuid() == 0 and os.environ.get("NORIX_PCSCD_RECIPE_INNER") != "1":
        # A /tmp of its own, so that the recipe's fixed names in /tmp meet nobody else's. A checkout
        # or build that lies in /tmp itself is bound into the new /tmp at its place: the shell
        # stands in the old /tmp, which it still reaches by relative names once the new one covers it.
        keep = sorted({path.split("/")[2] for path in [os.path.abspath(__file__)] + [os.path.abspath(a) for a in
                       sys.argv[1:]] if path.startswith("/tmp/")})
        script = ("cd /tmp && mount -t tmpfs -o mode=1777 tmpfs /tmp && "
                  "for d in $NORIX_PCSCD_RECIPE_KEEP; do mkdir /tmp/\"$d\" && mount --no-canonicalize --bind \"./$d\" /tmp/\"$d\" || exit 1; done && "
                  "cd / && NORIX_PCSCD_RECIPE_INNER=1 exec /usr/bin/python3 \"$0\" \"$@\"")
        if subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0:
            sys.exit(subprocess.call(["unshare", "-m", "sh", "-c", script, os.path.abspath(__file__)] + sys.argv[1:],
                                     env=dict(os.environ, NORIX_PCSCD_RECIPE_KEEP=" ".join(keep))))
    sys.exit(main())
