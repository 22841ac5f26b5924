#!/usr/bin/python3
"""smtp_peer.py - the SMTP server of the tests and the demo, on loopback.

A real SMTP server (Debian's python3-aiosmtpd) that keeps what it is sent.
Run it with /usr/bin/python3 (Debian's; a pyenv or venv python does not see
aiosmtpd).

  smtp_peer.py --port P --spool DIR [--host 127.0.0.1] [--users FILE]
               [--require-auth | --no-auth] [--cert C --key K]
               [--smtps-port P2] [--refuse-data-end] [--drop-in-data N]
               [--maildir-user NAME --maildir MAILDIR]

  --users FILE       accounts for AUTH PLAIN and AUTH LOGIN: 'user:password'
                     lines, or Dovecot passwd-file lines
                     'user:{PLAIN}password::::::' (so POP3 and SMTP can
                     share one file). Without it no login succeeds.
  --require-auth     MAIL and DATA need a login first (530 otherwise).
  --no-auth          a server without AUTH: EHLO does not offer it and the
                     AUTH command is unknown (500).
  --cert/--key       PEM certificate and key: STARTTLS on --port, and
                     implicit TLS on --smtps-port when given.
  --refuse-data-end  the final "." of every message gets 554; nothing kept.
  --drop-in-data N   the connection is closed in the middle of DATA, at
                     the end of the line that brings the data past N bytes;
                     nothing kept.
  --maildir-user NAME --maildir MAILDIR
                     also delivers every message that has a recipient
                     NAME@anything into the Maildir MAILDIR (new/, written
                     through tmp/), owned by the system user "mail" when
                     this runs as root, so that a Dovecot reading mail as
                     "mail" serves it.

Each message kept -> DIR/NNNNNN.json, then DIR/NNNNNN.eml renamed into
place last (so wait for *.eml):
  NNNNNN.eml   the DATA bytes as received: dot-unstuffed, CR LF kept
  NNNNNN.json  {"mail_from", "rcpt_tos", "auth_user" (null without a
               login), "helo", "tls" (the session was encrypted), "peer",
               "commands": every command line of the connection up to the
               DATA, as sent, in order; AUTH credentials (also those sent
               as answers to the server's challenges) read "***"}

Test aid: "NOOP <digits>" is answered with one 250 line carrying that many
characters after "250 " (at most 1,000,000), for long replies.

Writes its process id to DIR/smtp.pid and prints "listening ..." when ready.
SIGTERM or SIGINT stop it.
"""
import argparse
import asyncio
import itertools
import json
import logging
import os
import pwd
import signal
import socket
import ssl
import time
import warnings

logging.getLogger('mail.log').setLevel(logging.CRITICAL)
logging.getLogger('asyncio').setLevel(logging.CRITICAL)
warnings.simplefilter('ignore')

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword  # noqa: E402

LONG_NOOP_MAX = 1000000

ap = argparse.ArgumentParser(description='SMTP server of the tests and the demo')
ap.add_argument('--host', default='127.0.0.1')
ap.add_argument('--port', type=int, required=True)
ap.add_argument('--spool', required=True)
ap.add_argument('--users')
ap.add_argument('--require-auth', action='store_true')
ap.add_argument('--no-auth', action='store_true')
ap.add_argument('--cert')
ap.add_argument('--key')
ap.add_argument('--smtps-port', type=int)
ap.add_argument('--refuse-data-end', action='store_true')
ap.add_argument('--drop-in-data', type=int, metavar='N')
ap.add_argument('--maildir-user')
ap.add_argument('--maildir')
ap.add_argument('--server-name', default='smtp.test')
a = ap.parse_args()
if a.require_auth and a.no_auth:
    ap.error('--require-auth and --no-auth exclude each other')
if bool(a.maildir_user) != bool(a.maildir):
    ap.error('--maildir-user and --maildir go together')
if a.smtps_port and not a.cert:
    ap.error('--smtps-port needs --cert and --key')
os.makedirs(a.spool, exist_ok=True)

users = {}
if a.users:
    with open(a.users, encoding='utf-8', errors='surrogateescape') as f:
        for line in f:
            fields = line.rstrip('\r\n').split(':')
            if len(fields) >= 2 and fields[0]:
                pw = fields[1]
                users[fields[0]] = pw[len('{PLAIN}'):] if pw.startswith('{PLAIN}') else pw

seq = itertools.count(1)
maildir_seq = itertools.count(1)
try:
    mail_ids = (pwd.getpwnam('mail').pw_uid, pwd.getpwnam('mail').pw_gid)
except KeyError:
    mail_ids = None


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        user = auth_data.login.decode('utf-8', 'surrogateescape')
        password = auth_data.password.decode('utf-8', 'surrogateescape')
        if user in users and users[user] == password:
            return AuthResult(success=True, auth_data=user)
    return AuthResult(success=False, handled=False)


def deliver_maildir(envelope, raw):
    """A copy into the Maildir for a message addressed to the Maildir's user."""
    want = a.maildir_user.lower()
    rcpts = [r for r in envelope.rcpt_tos if r.rpartition('@')[0].lower() == want]
    if not rcpts:
        return
    for path in (a.maildir, *(os.path.join(a.maildir, sub) for sub in ('tmp', 'new', 'cur'))):
        if not os.path.isdir(path):
            os.makedirs(path, exist_ok=True)
            if os.geteuid() == 0 and mail_ids:
                os.chown(path, *mail_ids)
    now = time.time()
    name = '%d.M%dP%dQ%d.%s' % (int(now), int(now * 1e6) % 1000000, os.getpid(), next(maildir_seq),
                                socket.gethostname().replace('/', '_').replace(':', '_'))
    head = ('Return-Path: <%s>\r\nDelivered-To: %s\r\n' % (envelope.mail_from or '', rcpts[0])).encode(
        'utf-8', 'surrogateescape')
    tmp = os.path.join(a.maildir, 'tmp', name)
    with open(tmp, 'wb') as f:
        f.write(head + raw)
    os.chmod(tmp, 0o600)
    if os.geteuid() == 0 and mail_ids:
        os.chown(tmp, *mail_ids)
    os.rename(tmp, os.path.join(a.maildir, 'new', name))


class Spool:
    async def handle_DATA(self, server, session, envelope):
        if a.refuse_data_end:
            return '554 5.6.0 Message refused'
        raw = envelope.original_content
        n = next(seq)
        base = os.path.join(a.spool, '%06d' % n)
        with open(base + '.eml.tmp', 'wb') as f:
            f.write(raw)
        with open(base + '.json.tmp', 'w', encoding='utf-8') as f:
            json.dump({'mail_from': envelope.mail_from, 'rcpt_tos': envelope.rcpt_tos,
                       'auth_user': session.auth_data if session.authenticated else None,
                       'helo': session.host_name, 'tls': server.tls_on,
                       'peer': list(session.peer or []), 'commands': list(server.commands)}, f)
        os.rename(base + '.json.tmp', base + '.json')
        os.rename(base + '.eml.tmp', base + '.eml')
        if a.maildir:
            deliver_maildir(envelope, raw)
        return '250 2.0.0 OK queued as %06d' % n

    async def handle_NOOP(self, server, session, envelope, arg):
        if arg and arg.isdigit() and int(arg) <= LONG_NOOP_MAX:
            n = int(arg)
            text = ''.join(chr(ord('a') + i % 26) for i in range(n))
            return '250 ' + text
        return '250 OK'

    if a.no_auth:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            # A hook of this form must record the client's name itself.
            session.host_name = hostname
            return [r for r in responses if not r[4:].upper().startswith('AUTH')]


class PeerSMTP(SMTP):
    """Records the commands of a connection and plays the faults asked for."""

    def __init__(self, *args, implicit_tls=False, **kw):
        super().__init__(*args, **kw)
        self.commands = []
        self.implicit_tls = implicit_tls
        self._in_auth = False
        self._in_data = False
        self._data_bytes = 0
        self._line = b''
        if a.no_auth:
            self._smtp_methods.pop('AUTH', None)
        for name, method in list(self._smtp_methods.items()):
            self._smtp_methods[name] = self._recorded(name, method)

    @property
    def tls_on(self):
        return self.implicit_tls or self._tls_protocol is not None

    def _recorded(self, name, method):
        async def run(arg):
            line = self._line.rstrip(b'\r\n').decode('utf-8', 'surrogateescape')
            if name == 'AUTH':
                words = line.split()
                line = ' '.join(words[:2] + ['***'] * (len(words) > 2))
                self._in_auth = True
                if arg:
                    # Mechanism names are case-blind; aiosmtpd alone knows
                    # them only in capitals.
                    mech, _, rest = arg.partition(' ')
                    arg = mech.upper() + (' ' + rest if rest else '')
            self.commands.append(line)
            if name == 'DATA':
                self._in_data = True
                self._data_bytes = 0
            try:
                return await method(arg)
            finally:
                self._in_auth = False
                self._in_data = False
        return run

    def _count_data(self, n):
        """--drop-in-data: closes the connection once past the limit."""
        if self._in_data and a.drop_in_data is not None:
            self._data_bytes += n
            if self._data_bytes > a.drop_in_data:
                self.transport.close()
                raise asyncio.CancelledError()

    def _client_connected_cb(self, reader, writer):
        super()._client_connected_cb(reader, writer)
        # Every read of the connection passes here (aiosmtpd reads lines
        # with readuntil, and the rest of an over-long line with read).
        read_line = reader.readuntil
        read_bytes = reader.read

        async def readuntil(separator=b'\n'):
            line = await read_line(separator)
            self._line = line
            if self._in_auth:
                self.commands.append('***')
            self._count_data(len(line))
            return line

        async def read(n=-1):
            data = await read_bytes(n)
            self._count_data(len(data))
            return data
        reader.readuntil = readuntil
        reader.read = read


tls = None
if a.cert:
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(a.cert, a.key)

smtp_args = dict(authenticator=authenticator, auth_required=a.require_auth, auth_require_tls=False,
                 server_hostname=a.server_name, ident='ondral test ESMTP')


class PeerController(Controller):
    def __init__(self, *args, implicit_tls=False, **kw):
        self.implicit_tls = implicit_tls
        super().__init__(*args, **kw)

    def factory(self):
        return PeerSMTP(self.handler, implicit_tls=self.implicit_tls, **self.SMTP_kwargs)


controllers = [PeerController(Spool(), hostname=a.host, port=a.port, tls_context=tls, **smtp_args)]
if a.smtps_port:
    controllers.append(PeerController(Spool(), hostname=a.host, port=a.smtps_port, ssl_context=tls,
                                      implicit_tls=True, **smtp_args))
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
for c in controllers:
    c.start()
with open(os.path.join(a.spool, 'smtp.pid'), 'w') as f:
    f.write(str(os.getpid()))
print('listening', a.host, a.port, a.smtps_port or '', flush=True)
try:
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
finally:
    for c in controllers:
        c.stop()
