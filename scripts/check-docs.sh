#!/usr/bin/env bash
# Checks the documentation: every link in README.md and docs/*.md leads
# somewhere (a relative file or folder that exists, and a #anchor that is a
# heading of its target, as GitHub makes anchors), and README.md stays under
# 300 lines. Links to web addresses are not followed. Prints each bad link
# as FILE:LINE: and exits 1 when there is any.
#
#   scripts/check-docs.sh            the repository this script is in
#   scripts/check-docs.sh DIR        another checkout
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
exec python3 - "$root" <<'PY'
import os
import re
import sys
import unicodedata

root = sys.argv[1]
readme_limit = 300
bad = []

fence = re.compile(r'^\s*(```|~~~)')
heading = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
# [text](target) and ![alt](target); the target ends at the first space
# (a title may follow) or the closing parenthesis.
link = re.compile(r'!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
code_span = re.compile(r'(`+)(?:(?!\1).)+?\1')


def prose_lines(path):
    """(line number, text) of the lines outside fenced code, inline code blanked."""
    inside = False
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            if fence.match(line):
                inside = not inside
                continue
            if not inside:
                yield number, code_span.sub(lambda m: ' ' * len(m.group(0)), line)


def slug(text):
    """The anchor GitHub gives a heading."""
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', text)  # a link's text stays
    text = text.lower()
    kept = []
    for c in text:
        if c in ' -_' or unicodedata.category(c)[0] in 'LN' or unicodedata.category(c) == 'Mn':
            kept.append('-' if c == ' ' else c)
    return ''.join(kept)


anchors_of = {}


def anchors(path):
    if path not in anchors_of:
        seen = {}
        found = set()
        inside = False
        with open(path, encoding='utf-8') as f:
            for line in f:
                if fence.match(line):
                    inside = not inside
                    continue
                m = None if inside else heading.match(line)
                if not m:
                    continue
                base = slug(m.group(2))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f'{base}-{n}')
        anchors_of[path] = found
    return anchors_of[path]


docs = [os.path.join(root, 'README.md')]
docs_dir = os.path.join(root, 'docs')
if os.path.isdir(docs_dir):
    docs += sorted(os.path.join(docs_dir, n) for n in os.listdir(docs_dir) if n.endswith('.md'))

for doc in docs:
    shown = os.path.relpath(doc, root)
    if not os.path.isfile(doc):
        bad.append(f'{shown}: missing')
        continue
    for number, line in prose_lines(doc):
        for m in link.finditer(line):
            target = m.group(1)
            if not target or re.match(r'^[a-z][a-z0-9+.-]*:', target, re.I):
                continue  # web addresses, mail
            where, _, anchor = target.partition('#')
            path = doc if not where else os.path.normpath(os.path.join(os.path.dirname(doc), where))
            if not os.path.exists(path):
                bad.append(f'{shown}:{number}: {target}: no such file')
                continue
            if anchor:
                if not path.endswith('.md') or os.path.isdir(path):
                    bad.append(f'{shown}:{number}: {target}: an anchor into something that is not markdown')
                elif anchor not in anchors(path):
                    bad.append(f'{shown}:{number}: {target}: no heading #{anchor} in {os.path.relpath(path, root)}')

readme = os.path.join(root, 'README.md')
if os.path.isfile(readme):
    with open(readme, encoding='utf-8') as f:
        lines = sum(1 for _ in f)
    if lines >= readme_limit:
        bad.append(f'README.md: {lines} lines, more than the {readme_limit - 1} a newcomer should have to read')

for problem in bad:
    print(problem)
if bad:
    print(f'check-docs: {len(bad)} problem(s)', file=sys.stderr)
    sys.exit(1)
print(f'check-docs: {len(docs)} files, every link leads somewhere')
PY
