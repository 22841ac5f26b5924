#!/usr/bin/python3
"""Reads a message (the raw bytes as sent over SMTP, CR LF line ends) and
prints what Python's email package (default policy) makes of it, one
"key=value" line per fact, with backslash, CR, LF and TAB escaped:
  h.<name>.<n>     the n-th header of that (lower-case) name, decoded
  p.<i>.type       content type of the i-th part of the walk
  p.<i>.charset    its charset parameter
  p.<i>.filename   its file name
  p.<i>.text       a text part's decoded text
  p.<i>.sha256     a non-text part's decoded bytes: hash and size
  p.<i>.size
  parts            the number of parts walked
  max_line         the longest line in bytes (without CR LF)
  defects          the parser's complaints, comma-separated
Usage: parse_mail.py FILE"""
import email, email.policy, hashlib, sys

def esc(s):
    return str(s).replace('\\', '\\\\').replace('\r', '\\r').replace('\n', '\\n').replace('\t', '\\t')

raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
lines = ['max_line=%d' % max((len(l) for l in raw.split(b'\r\n')), default=0)]
seen = {}
for k, v in msg.items():
    n = seen.get(k.lower(), 0); seen[k.lower()] = n + 1
    lines.append('h.%s.%d=%s' % (k.lower(), n, esc(v)))
defects = []
parts = list(msg.walk())
for i, part in enumerate(parts):
    defects += [type(d).__name__ for d in part.defects]
    lines.append('p.%d.type=%s' % (i, part.get_content_type()))
    if part.is_multipart():
        continue
    if part.get_content_charset():
        lines.append('p.%d.charset=%s' % (i, part.get_content_charset()))
    if part.get_filename():
        lines.append('p.%d.filename=%s' % (i, esc(part.get_filename())))
    payload = part.get_payload(decode=True) or b''
    if part.get_content_maintype() == 'text' and not part.get_filename():
        lines.append('p.%d.text=%s' % (i, esc(payload.decode(part.get_content_charset() or 'ascii', errors='replace'))))
    else:
        lines.append('p.%d.sha256=%s' % (i, hashlib.sha256(payload).hexdigest()))
        lines.append('p.%d.size=%d' % (i, len(payload)))
lines.append('parts=%d' % len(parts))
lines.append('defects=%s' % ','.join(defects))
sys.stdout.write('\n'.join(lines) + '\n')
