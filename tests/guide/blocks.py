"""The operator's guide as a test reads it.

  blocks.py check GUIDE ROOT   its sections are numbered 1, 2, 3 … in order,
                               every reference to it, in it and across the
                               repository, names a section or heading it
                               has, and every setup.sh command of its blocks,
                               run or not, gives only options setup.sh takes;
                               prints each fault, exits 1 on any
  blocks.py script GUIDE       its shell blocks as one script, in order
  blocks.py ini GUIDE N        the first ini block of its section N

Every ```sh block follows a marker on the line before it:
  <!-- site -->                     the operator's values (DB_HOST …): the
                                    test puts its own in their place
  <!-- run -->                      run as it stands
  <!-- run on the new server -->    run against the restore's second server
  <!-- run, typing: A B -->         what is typed at its prompts: the values
                                    of the test's variables A, then B
  <!-- not run: WHY -->             says why it cannot run here
A shell block without one is a fault: nobody decided whether it runs.
"""
import os
import re
import sys
import unicodedata

FENCE = re.compile(r'^\s*(```|~~~)\s*([\w-]*)')
MARK = re.compile(r'^<!--\s*(site|run( on the new server)?(, typing:((?:\s+[A-Z_][A-Z0-9_]*)+))?|not run:\s*(\S.*?))\s*-->$')
SECTION = re.compile(r'^## (\d+)\. (.+?)\s*$')
HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
SITE = {'DB_HOST', 'DB_PORT', 'CA_FILE'}


def parse(path):
    """(sections, headings, blocks): blocks as dicts with line, lang, mark,
    text and the section they sit in."""
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    sections, headings, blocks = [], [], []
    inside, current, start, lang = False, None, 0, ''
    last_text = ''
    for number, line in enumerate(lines, 1):
        m = FENCE.match(line)
        if m and not inside:
            inside, start, lang = True, number, m.group(2)
            mark = last_text
            continue
        if m and inside:
            inside = False
            blocks.append({'line': start, 'lang': lang, 'mark': mark, 'section': current,
                           'text': '\n'.join(lines[start:number - 1])})
            last_text = line
            continue
        if inside:
            continue
        h = HEADING.match(line)
        if h:
            headings.append(h.group(2))
            s = SECTION.match(line)
            if s:
                current = (int(s.group(1)), s.group(2))
                sections.append((int(s.group(1)), s.group(2), number))
            elif h.group(1) == '##':
                sections.append((None, h.group(2), number))
        if line.strip():
            last_text = line.strip()
    return sections, headings, blocks


def slug(text):
    """The anchor GitHub gives a heading."""
    text = re.sub(r'!?\[([^\]]*)\]\([^)]*\)', r'\1', text).lower()
    return ''.join('-' if c == ' ' else c for c in text
                   if c in ' -_' or unicodedata.category(c)[0] in 'LN' or unicodedata.category(c) == 'Mn')


def check(guide, root):
    faults = []
    sections, headings, blocks = parse(guide)
    numbers = []
    for n, title, line in sections:
        if n is None:
            faults.append(f'{guide}:{line}: a section without its number: "{title}"')
        else:
            numbers.append(n)
    if numbers != list(range(1, len(numbers) + 1)):
        faults.append(f'{guide}: sections numbered {numbers}, not 1 to {len(numbers)} in order')
    count = len(numbers)
    anchors = set()
    seen = {}
    for h in headings:
        base = slug(h)
        anchors.add(base if base not in seen else f'{base}-{seen[base]}')
        seen[base] = seen.get(base, 0) + 1

    def numbered(path, number, text, within):
        # "section 3", "sections 1 to 3", "sections 1 and 2"
        pattern = r'\bsections? (\d+)(?:\s+(?:to|and)\s+(\d+))?' if within else \
            r'postgres\.md,?\s+sections? (\d+)(?:\s+(?:to|and)\s+(\d+))?'
        for m in re.finditer(pattern, text):
            for g in m.groups():
                if g and not 1 <= int(g) <= count:
                    faults.append(f'{path}:{number}: names section {g}; the guide has 1 to {count}')

    with open(guide, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            numbered(guide, number, line, True)
            for m in re.finditer(r'\]\(#([^)\s]+)\)', line):
                if m.group(1) not in anchors:
                    faults.append(f'{guide}:{number}: no heading for #{m.group(1)}')

    # Everything else in the repository that points into the guide.
    skip = {'.git', 'build', 'build-asan', 'build-fuzz'}
    kinds = ('.md', '.sh', '.cpp', '.h', '.sql', '.ini', '.cfg', '.txt', '.example', '.py', '.cmake')
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in skip and not d.startswith('.')]
        for name in files:
            path = os.path.join(top, name)
            if not name.endswith(kinds) or os.path.samefile(path, guide) or 'previous' in top.split(os.sep):
                continue
            try:
                with open(path, encoding='utf-8') as f:
                    text = f.read()
            except (UnicodeDecodeError, OSError):
                continue
            if 'postgres.md' not in text:
                continue
            for number, line in enumerate(text.split('\n'), 1):
                numbered(path, number, line, False)
                for m in re.finditer(r'postgres\.md#([^)\s>"\'`]+)', line):
                    if m.group(1) not in anchors:
                        faults.append(f'{path}:{number}: no heading of the guide for #{m.group(1)}')
                for m in re.finditer(r'postgres\.md, \\?"([^"\\]+)\\?"', line):
                    if m.group(1) not in headings:
                        faults.append(f'{path}:{number}: the guide has no heading "{m.group(1)}"')
    # A block the test cannot run (four machines) is still checked for the
    # options it gives setup.sh: those drift first.
    with open(os.path.join(root, 'postgres', 'setup.sh'), encoding='utf-8') as f:
        usage = next((line for line in f if line.startswith('usage()')), '')
    known = set(re.findall(r'--[a-z][a-z-]*', usage))
    if not known:
        faults.append('postgres/setup.sh: no usage line to check the guide against')
    for b in blocks:
        if b['lang'] not in ('sh', 'bash'):
            continue
        command = re.sub(r'\\\n\s*', ' ', b['text'])
        for line in command.split('\n'):
            if 'setup.sh' not in line:
                continue
            for option in re.findall(r'(?<![\w-])--[a-z][a-z-]*', line.split('setup.sh', 1)[1]):
                if option not in known:
                    faults.append(f'{guide}:{b["line"]}: setup.sh takes no {option}')
    for fault in faults:
        print(fault)
    return not faults


def script(guide):
    faults = []
    out = []
    sections, _, blocks = parse(guide)
    # Each section announces itself, so that the test may look in between.
    pending = [(line, n, title) for n, title, line in sections if n is not None]
    for b in blocks:
        while pending and pending[0][0] < b['line']:
            _, n, title = pending.pop(0)
            out.append(f'guide_section {n} "{title}"')
        if b['lang'] not in ('sh', 'bash'):
            continue
        m = MARK.match(b['mark'])
        where = f'{guide}:{b["line"]}'
        if not m:
            faults.append(f'{where}: a shell block without a mark (run, not run: why, site)')
            continue
        if m.group(1) == 'site':
            names = set(re.findall(r'^([A-Z_][A-Z0-9_]*)=', b['text'], re.M))
            if names != SITE:
                faults.append(f'{where}: the site block sets {sorted(names)}, the test fills in {sorted(SITE)}')
            continue
        if m.group(5) is not None:
            continue
        typed = (m.group(4) or '').split()
        out.append(f'echo "-- {where}"')
        if m.group(2):
            out.append('on_server new')
        out.append('{')
        out.append(b['text'])
        feed = '< <(printf \'%s\\n\' ' + ' '.join(f'"${n}"' for n in typed) + ')' if typed else '</dev/null'
        out.append('} ' + feed)
        if m.group(2):
            out.append('on_server first')
    out += [f'guide_section {n} "{title}"' for _, n, title in pending]
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return False
    print('\n'.join(out))
    return True


def ini(guide, number):
    """The first ini block of section NUMBER."""
    _, _, blocks = parse(guide)
    for b in blocks:
        if b['lang'] == 'ini' and b['section'] and b['section'][0] == number:
            print(b['text'])
            return True
    print(f'{guide}: section {number} has no ini block', file=sys.stderr)
    return False


if __name__ == '__main__':
    if len(sys.argv) == 4 and sys.argv[1] == 'check':
        sys.exit(0 if check(sys.argv[2], sys.argv[3]) else 1)
    if len(sys.argv) == 4 and sys.argv[1] == 'ini':
        sys.exit(0 if ini(sys.argv[2], int(sys.argv[3])) else 1)
    if len(sys.argv) == 3 and sys.argv[1] == 'script':
        sys.exit(0 if script(sys.argv[2]) else 1)
    sys.exit(__doc__)
