"""Login tickets: what a client gets from the account service and shows the gateway with its register.

Ticket text: "<expiry>:<mac>", expiry in Unix seconds (decimal, no leading
zero), mac = lowercase hex HMAC-SHA256(key, "<aid>|<pid>|<expiry>") with both
ids as unsigned decimals. The key is the gateway's Harbor.TicketKey (the
launcher's ticket_key), known only to the account service and the gateway.

The account service's ticket desk (clusterwire.account_service), forms URL-encoded:

    POST <url>account  name, password, aid, pid
        200 {"ret": 0}   created, or the same account again (same password and ids)
        409 {"ret": 1}   the name or the (aid, pid) belongs to another account
    POST <url>ticket   name, password
        200 {"ret": 0, "aid", "pid", "expiry", "ticket"}
        403 {"ret": 1}   wrong password
        404 {"ret": 2}   no such account

`TicketDesk(url, secret)` is a client of it for bots: each player id logs in
as the account "bot-<aid>-<pid>" with a password derived from `secret`, opened
at its first ticket.
"""

import hashlib
import hmac
import json
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass

__all__ = ["make_ticket", "TicketError", "request_ticket", "open_account", "TicketDesk"]


def make_ticket(key, aid, pid, expiry):
    """The ticket the holder of key issues for (aid, pid) until expiry (Unix seconds)."""
    expiry = int(expiry)
    text = "%d|%d|%d" % (aid & 0xFFFFFFFF, pid & 0xFFFFFFFF, expiry)
    return "%d:%s" % (expiry, hmac.new(key.encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest())


class TicketError(Exception):
    """The account service refused: `status` is the HTTP status (403 wrong password, 404 no account, 409 taken)."""

    def __init__(self, status, text):
        super().__init__("account service answered %d: %s" % (status, text))
        self.status = status


def _post(url, fields, timeout):
    data = urllib.parse.urlencode(fields).encode("ascii")
    request = urllib.request.Request(url, data=data, method="POST",
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.loads(answer.read().decode("utf-8"))
    except urllib.error.HTTPError as e:
        raise TicketError(e.code, e.read().decode("utf-8", "replace")) from None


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

    def account(self, aid, pid):
        name = "bot-%d-%d" % (aid, pid)
        password = hmac.new(self.secret.encode("utf-8"), name.encode("utf-8"), hashlib.sha256).hexdigest()[:24]
        return name, password

    def ticket(self, aid, pid, timeout=10.0):
        """A fresh ticket text for the player; opens its account at the first call."""
        name, password = self.account(aid, pid)
        try:
            return request_ticket(self.url, name, password, timeout)["ticket"]
        except TicketError as e:
            if e.status != 404:
                raise
        open_account(self.url, name, password, aid, pid, timeout)
        return request_ticket(self.url, name, password, timeout)["ticket"]
