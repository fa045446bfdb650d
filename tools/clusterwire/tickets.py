"""Login tickets: what a client gets from the account service and shows the gateway with its register.

Ticket text: "<expiry>:<mac>", expiry in Unix seconds (decimal, no leading
zero), mac = lowercase hex HMAC-SHA256(key, "<aid>|<pid>|<expiry>") with both
ids as unsigned decimals. The key is the gateway's Harbor.TicketKey (the
launcher's ticket_key), known only to the account service and the gateway.

The account service's ticket desk (clusterwire.account_service), forms URL-encoded:

    POST <url>account  name, password, aid, pid
        200 {"ret": 0}   created, or the same account again (same password and ids)
        409 {"ret": 1}   the name or the (aid, pid) belongs to another account, or the
                         player has a character and no account
        503 {"ret": 4}   the account store does not answer
    POST <url>ticket   name, password
        200 {"ret": 0, "aid", "pid", "expiry", "ticket"}
        403 {"ret": 1}   no such account or a wrong password (the same answer)
    either
        400 {"ret": 3}   a field missing or malformed
        429 {"ret": 5}   too many failed tries for this account or from this address,
                         or too many under way

`TicketDesk(url, secret)` is a client of it for bots: each player id logs in
as the account "bot-<aid>-<pid>" with a password derived from `secret`, opened
(again, which is no error) before the first ticket the desk takes for it. A
service that does not answer at all raises DeskUnreachable, one line naming
its URL.
"""

import hashlib
import hmac
import json
import socket
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from urllib.parse import urlsplit

__all__ = ["make_ticket", "TicketError", "DeskUnreachable", "request_ticket", "open_account", "TicketDesk"]


def make_ticket(key, aid, pid, expiry):
    """The ticket the holder of key issues for (aid, pid) until expiry (Unix seconds)."""
    expiry = int(expiry)
    text = "%d|%d|%d" % (aid & 0xFFFFFFFF, pid & 0xFFFFFFFF, expiry)
    return "%d:%s" % (expiry, hmac.new(key.encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest())


class TicketError(Exception):
    """The account service refused: `status` is the HTTP status (403 wrong account or password, 409 taken)."""

    def __init__(self, status, text):
        super().__init__("account service answered %d: %s" % (status, text))
        self.status = status


# Where to see whether a local cluster's account service runs.
LOCAL_STATUS = "scripts/run.sh status (or tools/cluster status)"


class DeskUnreachable(Exception):
    """Nothing answers at the account service's URL; `status` says where to see whether it runs."""

    def __init__(self, url, reason, status=LOCAL_STATUS):
        super().__init__("the account service at %s does not answer (%s); %s says whether it runs" % (
            url, reason, status))
        self.url, self.reason = url, reason


def _post(url, fields, timeout):
    data = urllib.parse.urlencode(fields).encode("ascii")
    request = urllib.request.Request(url, data=data, method="POST",
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read().decode("utf-8"))
    except urllib.error.HTTPError as e:
        raise TicketError(e.code, e.read().decode("utf-8", "replace")) from None
    except urllib.error.URLError as e:
        raise DeskUnreachable(url.rsplit("/", 1)[0] + "/", getattr(e.reason, "strerror", None) or e.reason) from None


def request_ticket(url, name, password, timeout=10.0):
    """The account service's answer for a ticket (a dict with aid, pid, expiry, ticket); TicketError when refused."""
    return _post(url.rstrip("/") + "/ticket", {"name": name, "password": password}, timeout)


def open_account(url, name, password, aid, pid, timeout=10.0):
    _post(url.rstrip("/") + "/account", {"name": name, "password": password, "aid": aid, "pid": pid}, timeout)


@dataclass
class TicketDesk:
    """Tickets for bots from the account service at `url` (plain data, so it travels to worker processes)."""
    url: str
    secret: str
    opened: set = field(default_factory=set, compare=False, repr=False)    # (aid, pid) opened by this desk
    status: str = LOCAL_STATUS      # where to see whether the service runs (a world's: its unit on its host)

    def account(self, aid, pid):
        name = "bot-%d-%d" % (aid, pid)
        password = hmac.new(self.secret.encode("utf-8"), name.encode("utf-8"), hashlib.sha256).hexdigest()[:24]
        return name, password

    def open(self, aid, pid, timeout=10.0):
        """Opens the player's account (before a time when the service cannot store a new one)."""
        # Opened first, never found missing by a refused ticket: a refusal counts against the address.
        if (aid, pid) not in self.opened:
            name, password = self.account(aid, pid)
            open_account(self.url, name, password, aid, pid, timeout)
            self.opened.add((aid, pid))

    def ticket(self, aid, pid, timeout=10.0):
        """A fresh ticket text for the player; opens its account at the first call."""
        try:
            self.open(aid, pid, timeout)
            name, password = self.account(aid, pid)
            return request_ticket(self.url, name, password, timeout)["ticket"]
        except DeskUnreachable as e:
            raise DeskUnreachable(e.url, e.reason, self.status) from None

    def check(self, timeout=5.0):
        """DeskUnreachable when nothing listens at the service's address."""
        where = urlsplit(self.url)
        try:
            socket.create_connection((where.hostname, where.port or 80), timeout).close()
        except OSError as e:
            raise DeskUnreachable(self.url, e.strerror or e, self.status) from None
