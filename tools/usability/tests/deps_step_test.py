#!/usr/bin/python3
"""The package step of the make targets, as a normal user meets it.

`make release` and `make demo` check only for what building and running the programs needs, and
ask for no root when it is there; a missing package is named with the command that installs it,
the status 1; as root (CI on a fresh machine) the missing packages are installed.

Runs as an unprivileged user (nobody, when the test runs as root) with a PATH of its own that has
no sudo: a `sudo` placed there notes any call, so that a call shows. A machine that misses a
package cannot be made for a test, so for those cases `dpkg-query` and `apt-get` on that PATH
stand in for the real ones: the first says every package is installed but those in
NORIX_TEST_MISSING, the second notes what it was asked to install.

    deps_step_test.py REPOSITORY
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

STUBS = {
    "sudo": """#!/bin/sh
echo "sudo $*" >> "$NORIX_TEST_NOTES"
echo "sudo: command not found" >&2
exit 127
""",
    "dpkg-query": """#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE
for package; do :; done
for p in $NORIX_TEST_MISSING; do [ "$p" = "$package" ] && exit 1; done
printf 'install ok installed'
""",
    "apt-get": """#!/bin/sh
echo "apt-get $*" >> "$NORIX_TEST_NOTES"
""",
}


def as_user(user, command):
    if user is None:
        return command
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command


class Machine:
    """A PATH without sudo, and optionally with the package tools standing in."""

    def __init__(self, work, stand_in):
        self.bin = os.path.join(work, "stand-in" if stand_in else "plain")
        os.makedirs(self.bin)
        for name, text in STUBS.items():
            if name == "sudo" or stand_in:
                path = os.path.join(self.bin, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, 0o755)
        self.notes = os.path.join(work, "notes")
        open(self.notes, "a").close()
        os.chmod(self.notes, 0o666)

    def run(self, command, cwd, user, missing=""):
        env = {"PATH": self.bin + ":/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8",
               "NORIX_TEST_NOTES": self.notes, "NORIX_TEST_MISSING": missing}
        done = subprocess.run(as_user(user, command), cwd=cwd, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stdout, done.stderr

    def take_notes(self):
        with open(self.notes) as f:
            text = f.read()
        open(self.notes, "w").close()
        return text


def main():
    repo = os.path.abspath(sys.argv[1])
    script = os.path.join(repo, "scripts/install-deps.sh")
    user = 65534 if os.getuid() == 0 else None  # nobody
    failed = []
    work = tempfile.mkdtemp(prefix="norix-deps-")
    os.chmod(work, 0o755)

    def check(what, ok, detail=""):
        print("%s: %s" % ("ok" if ok else "FAILED", what))
        if not ok:
            failed.append("%s %s" % (what, detail))

    try:
        # The real packages of this machine: the programs' packages are here (the build that runs
        # this test needed them), so `make release`'s package step passes as any user, and asks
        # for no root.
        plain = Machine(work, stand_in=False)
        status, out, err = plain.run([script, "programs"], repo, user)
        if status != 0:
            print("this machine lacks a package of the programs:\n" + err)
            return SKIP
        status, out, err = plain.run(["make", "-s", "deps-programs"], repo, user)
        check("make deps-programs as a normal user, packages present: status 0, nothing said",
              status == 0 and out == "" and err == "", "(status %d, %r %r)" % (status, out, err))
        check("no sudo asked for", plain.take_notes() == "")
        # make release and make demo run that step, not the tests' one.
        status, out, err = plain.run(["make", "-n", "release", "demo"], repo, user)
        check("make release and make demo check for the programs' packages only",
              "install-deps.sh programs" in out and "install-deps.sh all" not in out, out)

        stand_in = Machine(work, stand_in=True)
        # A test-only tool missing: not asked for by release and demo; named by the tests' step.
        status, out, err = stand_in.run([script, "programs"], repo, user, missing="valgrind xdotool")
        check("programs: a missing test-only tool is not asked for", status == 0 and out + err == "",
              "(status %d, %r)" % (status, out + err))
        cases = [
            # (group, missing, what the message names, what it must not name)
            ("all", "valgrind xdotool", "xdotool valgrind", "qt6-base-dev"),
            ("programs", "qt6-base-dev nginx", "qt6-base-dev", "nginx"),
        ]
        for group, missing, named, unnamed in cases:
            status, out, err = stand_in.run([script, group], repo, user, missing=missing)
            what = "%s with %s missing, as a normal user" % (group, missing)
            check(what + ": status 1", status == 1, "(status %d)" % status)
            check(what + ": names the packages", "missing for" in err and named in err, err)
            check(what + ": gives the command to run as root",
                  "as root" in err and "apt-get install -y --no-install-recommends " + named in err, err)
            check(what + ": names nothing else", unnamed not in err, err)
            check(what + ": installs nothing, asks for no sudo", stand_in.take_notes() == "")
        status, out, err = stand_in.run(["make", "-s", "deps-programs"], repo, user, missing="libevent-dev")
        check("make deps-programs with a package missing: fails, naming it",
              status != 0 and "libevent-dev" in err and "sudo" not in err, err)
        stand_in.take_notes()

        # As root (CI on a fresh machine) the missing packages are installed, none asked for twice.
        if os.getuid() == 0:
            status, out, err = stand_in.run([script, "all"], repo, None, missing="valgrind socat")
            notes = stand_in.take_notes()
            check("all as root: installs what is missing",
                  status == 0 and "apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "
                  "socat valgrind" in notes and "sudo" not in notes, notes + err)

        status, out, err = plain.run([script], repo, user)
        check("no group: usage, status 2", status == 2 and "usage" in err, err)
    finally:
        shutil.rmtree(work)

    for f in failed:
        print("FAILED: " + f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
