#!/usr/bin/env python3
"""Refuses co_await expressions that g++ 12 miscompiles.

g++ 12 destroys a brace-initialised temporary inside a co_await expression twice once the
coroutine resumes: a lambda closure with by-value captures, or an aggregate built with
braces as an argument. Build such values as named locals before the co_await.
Usage: tools/check_coawait.py DIR... (exit 1 and one line per finding)."""
import os
import re
import sys

CAPTURE = re.compile(r'\[([^\[\]]*)\]\s*(\(|\{|mutable)')
BRACED = re.compile(r'[(,]\s*\{|\w\s*\{')
LAMBDA_BODY = re.compile(r'\]\s*(\([^)]*\))?\s*(mutable\s*)?(->[^{]*)?\{')


def expression_after(text, start):
    depth = 0
    end = start
    while end < len(text):
        c = text[end]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
            if depth < 0:
                break
        elif c == ';' and depth == 0:
            break
        end += 1
    return text[start:end]


def findings(path):
    with open(path, errors='replace') as f:
        text = re.sub(r'//[^\n]*', '', f.read())
    for m in re.finditer(r'\bco_await\b', text):
        expr = expression_after(text, m.end())
        line = text.count('\n', 0, m.start()) + 1
        for cap in CAPTURE.finditer(expr):
            names = [c.strip() for c in cap.group(1).split(',') if c.strip()]
            if names and not all(n.startswith('&') or n == 'this' for n in names):
                yield line, f'lambda capturing [{cap.group(1)}] inside co_await'
                break
        else:
            if BRACED.search(expr) and not LAMBDA_BODY.search(expr):
                yield line, 'braced temporary inside co_await'


def main(dirs):
    bad = 0
    for root in dirs:
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                if name.endswith(('.cpp', '.hpp')):
                    path = os.path.join(folder, name)
                    for line, why in findings(path):
                        print(f'{path}:{line}: {why}; make it a named local')
                        bad += 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:] or ['src', 'tests', 'bench', 'tools', 'fuzz']))
