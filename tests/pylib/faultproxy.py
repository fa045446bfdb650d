"""A TCP proxy for fault tests: put it between two programs, then break the link on purpose.

    proxy = FaultProxy(target_port).start()     # listens on 127.0.0.1:proxy.port
    proxy.cut()          # close every open link on both sides with FIN
    proxy.reset()        # close every open link on both sides with RST
    proxy.hold()         # refuse new connections (the listener is closed)
    proxy.stall()        # stop passing on the target's bytes (they wait, unread)
                         # until the next cut or reset, which loses them
    proxy.stall(up=True) # the same for the client's bytes
    proxy.flow()         # pass on what a stall held, and go on passing (up=False: the target's only)
    proxy.release()      # accept again, on the same port
    proxy.bytes_up, proxy.bytes_down      # forwarded bytes: client->target, target->client
    proxy.bytes_held_up, .bytes_held_down # bytes read while stalled
    proxy.accepted, proxy.open_links()    # links made so far, links open now
    proxy.stop()

Every byte read from one side is written to the other, or the link is closed
on both sides: the proxy never drops traffic and keeps the link up. An end of
stream from one side is passed on as a half close (FIN) to the other. One
thread pumps each direction of each link.
"""

import select
import socket
import struct
import threading

from clusterwire.proc import free_port

__all__ = ["FaultProxy"]

_LINGER_RESET = struct.pack("ii", 1, 0)


class _Link:
    def __init__(self, proxy, client, target):
        self.proxy = proxy
        self.client, self.target = client, target
        self.lock = threading.Lock()
        self.closed = False
        self.half_closed = 0        # directions that ended with an end of stream

    def pump(self, src, dst, up):
        flows = self.proxy._up_flows if up else self.proxy._down_flows
        held = []                   # read while stalled, unsent: the cut that ends the stall loses it
        try:
            while True:
                if held and flows.is_set():
                    if self.closed:
                        break
                    for data in held:
                        dst.sendall(data)
                        self.proxy._count(up, len(data))
                    held = []
                # While stalled, reading goes on (what is held is counted) and looks at the stall now and then.
                if not flows.is_set() and not select.select([src], [], [], 0.05)[0]:
                    continue
                data = src.recv(65536)
                if not data:
                    break
                if not flows.is_set() or held:
                    held.append(data)
                    self.proxy._count_held(up, len(data))
                    continue
                dst.sendall(data)
                self.proxy._count(up, len(data))
        except (OSError, ValueError):
            self.close(reset=False)
            return
        # End of stream: pass it on; once both directions ended the link is done.
        with self.lock:
            if self.closed:
                return
            self.half_closed += 1
            both = self.half_closed == 2
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        if both:
            self.close(reset=False)

    def close(self, reset):
        with self.lock:
            if self.closed:
                return
            self.closed = True
            for s in (self.client, self.target):
                try:
                    # SHUT_RD wakes a pump blocked in recv without telling the peer anything;
                    # SHUT_WR sends the FIN of an orderly cut.
                    s.shutdown(socket.SHUT_RD if reset else socket.SHUT_RDWR)
                except OSError:
                    pass
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, _LINGER_RESET)
                s.close()
        self.proxy._forget(self)


class FaultProxy:
    def __init__(self, target_port, target_host="127.0.0.1", port=0, host="127.0.0.1"):
        self.target = (target_host, target_port)
        # release() binds the port again after a hold: never one of the range outgoing connections take their
        # local ports from (bind to port 0), which any connection may hold by then.
        self.host, self.port = host, port or free_port(host)
        self.bytes_up = 0           # client -> target
        self.bytes_down = 0         # target -> client
        self.accepted = 0
        self._lock = threading.Lock()
        self._links = []
        self._listener = None
        self._accepting = None
        self._stopped = False
        self._down_flows = threading.Event()    # cleared by stall(): the target's bytes wait, unread
        self._down_flows.set()
        self._up_flows = threading.Event()      # the same for the client's bytes
        self._up_flows.set()
        self.bytes_held_up = 0      # client -> target, read while stalled
        self.bytes_held_down = 0

    # --- listening ---------------------------------------------------------------------------------------------

    def start(self):
        self._listen()
        return self

    def _listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(64)
        self.port = s.getsockname()[1]
        self._listener = s
        self._accepting = threading.Thread(target=self._accept_loop, args=(s,), daemon=True,
                                           name="faultproxy-accept")
        self._accepting.start()

    def _accept_loop(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return          # the listener was closed (hold or stop)
            try:
                target = socket.create_connection(self.target, timeout=5.0)
                target.settimeout(None)
            except OSError:
                # The target is down: the client sees its connection closed, as if refused late.
                client.close()
                continue
            for s in (client, target):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            link = _Link(self, client, target)
            with self._lock:
                self._links.append(link)
                self.accepted += 1
            threading.Thread(target=link.pump, args=(client, target, True), daemon=True,
                             name="faultproxy-up").start()
            threading.Thread(target=link.pump, args=(target, client, False), daemon=True,
                             name="faultproxy-down").start()

    def _close_listener(self):
        listener, self._listener = self._listener, None
        if listener is not None:
            # shutdown wakes the accept thread; close alone would leave it blocked.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
            self._accepting.join(5.0)

    def hold(self):
        """New connections are refused until release(); open links stay."""
        self._close_listener()

    def release(self):
        if self._listener is None and not self._stopped:
            self._listen()

    # --- breaking links ----------------------------------------------------------------------------------------

    def open_links(self):
        with self._lock:
            return len(self._links)

    def cut(self):
        """Closes every open link on both sides with FIN; answers how many."""
        return self._close_all(reset=False)

    def reset(self):
        """Closes every open link on both sides with RST; answers how many."""
        return self._close_all(reset=True)

    def stall(self, up=False):
        """The target's bytes (up: the client's) on the open links stop being passed on; the next cut or reset
        loses them (what a link that drops takes with it) and lets the next links flow."""
        (self._up_flows if up else self._down_flows).clear()

    def flow(self, up=True):
        """What the stalls held is passed on, and what comes after it (up=False: the client's bytes stay
        stalled)."""
        self._down_flows.set()
        if up:
            self._up_flows.set()

    def _close_all(self, reset):
        with self._lock:
            links = list(self._links)
        for link in links:
            link.close(reset)
        self.flow()
        return len(links)

    def stop(self):
        self._stopped = True
        self._close_listener()
        self.cut()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- bookkeeping -------------------------------------------------------------------------------------------

    def _count(self, up, n):
        with self._lock:
            if up:
                self.bytes_up += n
            else:
                self.bytes_down += n

    def _count_held(self, up, n):
        with self._lock:
            if up:
                self.bytes_held_up += n
            else:
                self.bytes_held_down += n

    def _forget(self, link):
        with self._lock:
            if link in self._links:
                self._links.remove(link)
