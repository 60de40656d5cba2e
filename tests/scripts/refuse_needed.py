"""Fails when an executable needs a shared library whose file name starts with one of the
given prefixes: `refuse_needed.py <executable> <prefix>...` prints each such library."""
import subprocess
import sys


def main():
    exe, prefixes = sys.argv[1], sys.argv[2:]
    out = subprocess.run(['readelf', '-d', exe], capture_output=True, text=True, check=True).stdout
    needed = [line.split('[', 1)[1].rstrip(']') for line in out.splitlines() if '(NEEDED)' in line]
    bad = [lib for lib in needed if lib.startswith(tuple(prefixes))]
    for lib in bad:
        print(f'{exe} needs {lib}')
    if not needed:
        print(f'{exe}: readelf lists no needed library')
        return 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
