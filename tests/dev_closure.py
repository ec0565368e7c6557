#!/usr/bin/python3
"""The development files of this machine that a package's Depends do not
bring: for each installed package outside the closure of DEPENDS (a Debian
Depends field) and BASE (package names), its headers, static and linker
libraries (*.a, *.so), pkg-config and CMake package files below /usr (no
folders, which packages share). With --whiteout UPPER, each becomes an
overlayfs whiteout below UPPER (an upper folder for /usr), so that /usr
mounted as an overlay shows them no more; package_test.sh builds a consumer
that way with the development package's dependencies alone. Without it,
one path a line.

Usage: dev_closure.py [--whiteout UPPER] DEPENDS BASE..."""
import os
import re
import subprocess
import sys


def installed():
    """Package name -> (depends text, provides text) of installed packages."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Pre-Depends}, ${Depends}\t${Provides}\n"],
        check=True, capture_output=True, text=True).stdout
    pkgs = {}
    for line in out.splitlines():
        name, status, depends, provides = line.split("\t")
        if status.endswith(" installed"):
            pkgs[name] = (depends, provides)
    return pkgs


def names(field):
    """A relation field as a list of alternatives, each a list of names."""
    groups = []
    for group in field.split(","):
        alts = [re.sub(r"[\s(:].*$", "", a.strip()) for a in group.split("|")]
        alts = [a for a in alts if a]
        if alts:
            groups.append(alts)
    return groups


def closure(depends, base, pkgs):
    providers = {}
    for name, (_, provides) in pkgs.items():
        for alts in names(provides):
            providers.setdefault(alts[0], []).append(name)
    todo = [[b] for b in base] + names(depends)
    seen = set()
    while todo:
        alts = todo.pop()
        for a in alts:
            hits = [a] if a in pkgs else providers.get(a, [])
            if hits:
                for h in hits:
                    if h not in seen:
                        seen.add(h)
                        todo.extend(names(pkgs[h][0]))
                break
    return seen


DEV_FILE = re.compile(r"^/usr/(include/.*|lib/.*\.(a|so)|lib/(.*/)?pkgconfig/.*\.pc|"
                      r"share/pkgconfig/.*\.pc|(lib|share)/(.*/)?cmake/.*)$")


def hidden_files(depends, base):
    pkgs = installed()
    others = sorted(set(pkgs) - closure(depends, base, pkgs))
    listed = subprocess.run(["dpkg-query", "-L", *others], capture_output=True, text=True).stdout
    for path in sorted(set(listed.splitlines())):
        if not DEV_FILE.match(path) or path.startswith(("/usr/share/cmake-", "/usr/lib/python")):
            continue
        if os.path.lexists(path) and (os.path.islink(path) or not os.path.isdir(path)):
            yield path


def main():
    args = sys.argv[1:]
    upper = None
    if args[:1] == ["--whiteout"]:
        upper, args = args[1], args[2:]
    for path in hidden_files(args[0], args[1:]):
        if upper is None:
            print(path)
            continue
        target = os.path.join(upper, os.path.relpath(path, "/usr"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.mknod(target, 0o600 | 0o020000, os.makedev(0, 0))  # a character device 0/0


if __name__ == "__main__":
    main()
