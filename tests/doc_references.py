#!/usr/bin/env python3
"""doc_references.py [ROOT]: every reference that README.md, doc/*.md and
doc/phyx.8 make must lead somewhere. Checked:

- each markdown link [text](path#anchor): the path exists, relative to the
  document, and the anchor is the slug GitHub gives one of the target's
  headings (lower case, punctuation dropped, spaces to hyphens, "-1" after a
  repeat);
- a document named with a heading in quotes, `drivers.md, "Fixed links"`:
  that heading is in it;
- each path into the tree (app/, bench/, cmake/, doc/, tests/, .ci/, or a
  top-level file), in code or in prose: it exists; a path with a placeholder
  (NAME, ARCH, BOARD, ...) must match some file;
- each case, guest, device-tree edit and kernel fragment file named alone
  (fec.cases, mcimx7d-sabre-armhf.dtedit): it is under tests/system/;
- each installed document, /usr/share/doc/phyx/NAME.gz: the tree has it.

Prints one line per broken reference, FILE:LINE: what, and exits 1 if
there is one.
"""
import glob
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), '..'))
TOPS = ('app', 'bench', 'cmake', 'doc', 'tests', '.ci')
TOP_FILES = ('test.sh', 'CMakeLists.txt', 'CMakePresets.json', 'LICENSE', 'README.md')
# Words the documents write in a path in place of a part that varies.
PLACEHOLDERS = ('NAME', 'ARCH', 'BOARD', 'PRESET', 'TRIPLET', 'SERIES', 'SUITE',
                'TARGET', 'GUEST', 'FILE', 'TOOLCHAIN', 'KVER', 'FLAVOUR', 'VERSION')

errors = []


def bad(path, line, what):
    errors.append('%s:%d: %s' % (os.path.relpath(path, ROOT), line, what))


def slug(heading):
    # GitHub's: markup and punctuation go, letters, digits, '_' and '-' stay.
    text = re.sub(r'[`*]', '', heading).strip().lower()
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', text)
    text = re.sub(r'[^\w\- ]', '', text)
    return text.replace(' ', '-')


def headings(path):
    """The markdown headings of path, outside fenced blocks, and their slugs."""
    names, slugs, seen = [], set(), {}
    fenced = False
    with open(path, encoding='utf-8') as f:
        for line in f:
            if line.startswith('```'):
                fenced = not fenced
            elif not fenced and re.match(r'#{1,6} ', line):
                name = line.lstrip('#').strip()
                names.append(re.sub(r'[`*]', '', name))
                base = slug(name)
                n = seen.get(base, 0)
                seen[base] = n + 1
                slugs.add(base if n == 0 else '%s-%d' % (base, n))
    return names, slugs


def exists_or_matches(rel):
    rel = rel.rstrip('/')
    if os.path.exists(os.path.join(ROOT, rel)):
        return True
    pattern = rel
    for word in PLACEHOLDERS:
        pattern = re.sub(r'(?<![A-Za-z])%s(?![a-z])' % word, '*', pattern)
    pattern = pattern.replace('…', '*').replace('...', '*')
    if pattern == rel:
        return False
    return bool(glob.glob(os.path.join(ROOT, pattern)))


def placeholder(token):
    return any(re.search(r'(?<![A-Za-z])%s(?![a-z])' % w, token) for w in PLACEHOLDERS) \
        or '*' in token


def check(path):
    here = os.path.dirname(path)
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    # A document named with a heading may break across lines, and in the
    # page across a macro line (.IR drivers.md.gz , then "Warnings"): the
    # macros are blanked, and the match may span a line end.
    whole = '\n'.join(re.sub(r'^\.[A-Z]{1,2} ', lambda m: ' ' * len(m.group()), line)
                      for line in lines)
    for m in re.finditer(r'(\b[\w-]+\.md)(?:\.gz)?\s*,?\s*"([^"]+)"', whole):
        doc, heading = m.groups()
        dest = os.path.join(ROOT, doc) if doc == 'README.md' else os.path.join(ROOT, 'doc', doc)
        if os.path.exists(dest) and heading not in headings(dest)[0]:
            bad(path, whole.count('\n', 0, m.start()) + 1, '%s has no heading "%s"' % (doc, heading))
    for number, line in enumerate(lines, 1):
        text = line
        if path.endswith('.8'):
            # roff escapes that sit inside names: \- and \e.
            text = text.replace('\\-', '-').replace('\\e', '\\')
        for target in re.findall(r'\]\(([^)\s]+)\)', text):
            if re.match(r'[a-z]+:', target):
                bad(path, number, 'a link out of the tree: %s' % target)
                continue
            file, _, anchor = target.partition('#')
            dest = os.path.normpath(os.path.join(here, file)) if file else path
            if not os.path.exists(dest):
                bad(path, number, 'no such file: %s' % target)
            elif anchor and dest.endswith('.md') and anchor not in headings(dest)[1]:
                bad(path, number, 'no heading in %s gives the anchor #%s'
                    % (os.path.relpath(dest, ROOT), anchor))
        for rel in re.findall(r'(?<![\w/.~-])((?:%s)/[\w./…-]*[\w/])' % '|'.join(
                re.escape(t) for t in TOPS), text):
            if not exists_or_matches(rel):
                bad(path, number, 'no such path in the tree: %s' % rel)
        for name in re.findall(r'(?<![\w/.-])((?:%s))(?![\w/.-])' % '|'.join(
                re.escape(t) for t in TOP_FILES), text):
            if not os.path.exists(os.path.join(ROOT, name)):
                bad(path, number, 'no such file in the tree: %s' % name)
        for name, kind in re.findall(r'(?<![\w/.-])([\w.-]+\.(cases|guest|dtedit|config))\b', text):
            if placeholder(name) or name.startswith('.'):
                continue
            folder = 'cases' if kind == 'cases' else 'guests'
            if not os.path.exists(os.path.join(ROOT, 'tests', 'system', folder, name)):
                bad(path, number, 'no tests/system/%s/%s' % (folder, name))
        for name in re.findall(r'/usr/share/doc/phyx/([\w.-]+?)(?:\.gz)?(?![\w.-])', text):
            if not any(os.path.exists(os.path.join(ROOT, p))
                       for p in (name, 'doc/' + name, 'doc/%s.in' % name)):
                bad(path, number, 'installed, but not in the tree: /usr/share/doc/phyx/%s' % name)


documents = [os.path.join(ROOT, 'README.md'), os.path.join(ROOT, 'doc', 'phyx.8')]
documents += sorted(glob.glob(os.path.join(ROOT, 'doc', '*.md')))
for document in documents:
    check(document)
for error in errors:
    print(error)
if errors:
    sys.exit(1)
print('every reference of %d documents leads somewhere' % len(documents))
