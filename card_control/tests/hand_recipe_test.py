#!/usr/bin/python3
"""The README's recipe for issuing and using cards by hand, run as a new user runs it.

The recipe is read from the README (between its "hand recipe" markers), so the two cannot drift
apart. Each command runs as an unprivileged user (nobody, when the test runs as root) with its
home in a fresh temporary folder and no setting but those the recipe exports; message boxes are
answered on a terminal (a pseudo-terminal here) the way a person answers them: Enter, the card
swap the recipe asks for in a "second terminal" first, the vendor's number in the dialog. Every
call must print what the recipe says it prints.

As root the run happens in a mount namespace of its own where everything but the home folder is
read-only; either way, afterwards nothing new may belong to the user outside the home folder.

    hand_recipe_test.py README BIN_DIR
"""
import os
import pty
import re
import select
import shlex
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- hand recipe: begin -->"
END = "<!-- hand recipe: end -->"


def recipe_lines(readme):
    text = open(readme, encoding="utf-8").read()
    block = text[text.index(BEGIN) + len(BEGIN):text.index(END)]
    # The commands are the README's indented lines.
    return [line[4:].rstrip() for line in block.splitlines() if line.startswith("    ")]


class Step:
    def __init__(self, command):
        self.command = command
        self.actions = []  # (text in the box, kind, what): kind "run" or "type"
        self.prints = None  # the printed result, "…" standing for any text
        self.says = []  # texts the output holds besides


def parse(lines):
    """Commands with what happens at their boxes and what they print."""
    steps, exports = [], {}
    for line in lines:
        comment = line.split("#", 1)[1].strip() if line.lstrip().startswith("#") else None
        if comment is None:
            command = line.split("  #", 1)[0].strip()
            if command.startswith("cd "):
                continue  # the test runs in BIN_DIR
            if command.startswith("export "):
                for word in shlex.split(command)[1:]:
                    name, value = word.split("=", 1)
                    exports[name] = value
                continue
            steps.append(Step(command))
            continue
        m = re.match(r"when the box says (.+?): \(second terminal\) (.+)$", comment)
        if m:
            steps[-1].actions.append((m.group(1), "run", m.group(2)))
            continue
        m = re.match(r"when the dialog says (.+?): type (\S+)$", comment)
        if m:
            steps[-1].actions.append((m.group(1), "type", m.group(2)))
            continue
        m = re.match(r"prints (.+)$", comment)
        if m:
            steps[-1].prints = m.group(1).strip()
        m = re.match(r"says (.+)$", comment)
        if m:
            steps[-1].says.append(m.group(1).strip())
    return steps, exports


def as_user(user, command):
    if user is None:
        return ["bash", "-c", command]
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", "bash", "-c", command]


def run_step(step, bin_dir, env, user, log):
    """Runs one command on a pseudo-terminal, answering its boxes; returns (status, output)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(as_user(user, step.command), cwd=bin_dir, env=env, stdin=slave, stdout=slave,
                            stderr=slave, close_fds=True)
    os.close(slave)
    output, seen, pending = b"", 0, list(step.actions)
    deadline = time.time() + 120
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            output += chunk
            log.write(chunk.decode("utf-8", "replace"))
            log.flush()
        text = output.decode("utf-8", "replace")
        # A box or dialog waits for its answer at " ? " (the console's prompt).
        if text.endswith(" ? ") and len(text) > seen:
            box = text[seen:]
            seen = len(text)
            answer = b"\n"
            for action in list(pending):
                if action[0] in box:
                    pending.remove(action)
                    if action[1] == "run":
                        done = subprocess.run(as_user(user, action[2]), cwd=bin_dir, env=env,
                                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                        log.write("[second terminal] %s\n%s" % (action[2], done.stdout.decode()))
                        if done.returncode != 0:
                            raise SystemExit("FAILED: %s exited %d" % (action[2], done.returncode))
                    else:
                        answer = action[2].encode() + b"\n"
            os.write(master, answer)
        elif proc.poll() is not None and not ready:
            break
    else:
        proc.kill()
        raise SystemExit("FAILED: %s did not end" % step.command)
    proc.wait()
    os.close(master)
    if pending:
        raise SystemExit("FAILED: %s never showed %s" % (step.command, [a[0] for a in pending]))
    return proc.returncode, output.decode("utf-8", "replace").replace("\r\n", "\n")


def matches(expected, output):
    """The result line: the last line that is not a box, a progress line or a note."""
    lines = [l for l in output.splitlines() if l and not l.startswith(("[", " ", "comhost:"))]
    pattern = "".join(".*" if part == "…" else re.escape(part) for part in re.split("(…)", expected))
    return any(re.fullmatch(pattern, l) for l in lines), lines


def main():
    readme, bin_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    steps, exports = parse(recipe_lines(readme))
    if len(steps) < 5:
        raise SystemExit("FAILED: the README's hand recipe has only %d commands" % len(steps))

    user = 65534 if os.getuid() == 0 else None  # nobody
    uid = user if user is not None else os.getuid()
    home = tempfile.mkdtemp(prefix="norix-hand-")
    os.chmod(home, 0o700)
    if user is not None:
        os.chown(home, user, user)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TERM": "dumb"}
    if "LSAN_OPTIONS" in os.environ:
        env["LSAN_OPTIONS"] = os.environ["LSAN_OPTIONS"]
    env.update(exports)
    marker = time.time()
    log = sys.stdout
    log.write("running as uid %d with HOME=%s%s\n" % (uid, home, ", / read-only" if os.environ.get(
        "NORIX_HAND_RECIPE_INNER") == "1" else ""))
    failed = []
    for step in steps:
        log.write("\n$ %s\n" % step.command)
        status, output = run_step(step, bin_dir, env, user, log)
        if status != 0:
            failed.append("%s: exit status %d" % (step.command, status))
            continue
        if step.prints is not None:
            ok, lines = matches(step.prints, output)
            if not ok:
                failed.append("%s: printed %s, the README says %s" % (step.command, lines, step.prints))
        for text in step.says:
            if text not in output:
                failed.append("%s: did not say \"%s\"" % (step.command, text))

    # Nothing of the user's outside the home folder (the logs, register, registry and bench
    # included: they belong under it by default).
    strays = []
    for top in ("/tmp", "/var/tmp", "/dev/shm"):
        for folder, dirs, files in os.walk(top):
            if folder.startswith(home):
                dirs[:] = []
                continue
            for name in dirs + files:
                path = os.path.join(folder, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                if st.st_uid == uid and st.st_mtime >= marker and not path.startswith(home):
                    strays.append(path)
    if strays:
        failed.append("written outside the home folder: %s" % strays[:10])
    for place in ("uvodc", "card_parse.log", "purse_in_doubt.txt"):
        if os.path.exists(os.path.join("/", place)) and os.stat(os.path.join("/", place)).st_mtime >= marker:
            failed.append("/%s was written" % place)
    state = os.path.join(home, ".local/state/norix")
    if not os.path.isdir(os.path.join(state, "uvodc")):
        failed.append("no daily log under %s" % state)
    elif os.stat(state).st_mode & 0o077 or os.stat(os.path.join(state, "uvodc")).st_mode & 0o077:
        failed.append("the log folders are open to others")

    subprocess.run(["rm", "-rf", home])
    for f in failed:
        print("FAILED: " + f)
    if failed:
        return 1
    print("\nthe README's hand recipe: all %d commands as the README says" % len(steps))
    return 0


if __name__ == "__main__":
    if os.getuid() == 0 and os.environ.get("NORIX_HAND_RECIPE_INNER") != "1":
        # A mount namespace of our own where only the home folders (under /tmp, bound again
        # read-write) can be written; where none can be made, the user's rights alone keep it.
        script = ("mount --make-rprivate / && mkdir -p /tmp/norix-hand-ns && chmod 1777 /tmp/norix-hand-ns && "
                  "mount -t tmpfs -o mode=1777 tmpfs /tmp/norix-hand-ns && "
                  "for m in / /tmp /var/tmp /dev/shm /run /work; do "
                  "  mountpoint -q $m && mount -o remount,bind,ro $m; done; "
                  "TMPDIR=/tmp/norix-hand-ns NORIX_HAND_RECIPE_INNER=1 exec /usr/bin/python3 \"$0\" \"$@\"")
        probe = subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            sys.exit(subprocess.call(["unshare", "-m", "sh", "-c", script, os.path.abspath(__file__)] + sys.argv[1:]))
    sys.exit(main())
