#!/usr/bin/python3
"""An RFC 2217 server built on python3-serial's port manager, in front of a
pseudo-terminal given on the command line. Serves one client, then exits.

usage: pty_server.py SLAVE_PATH
Prints "port N" once listening; DTR changes are printed as "dtr 0|1".
"""
import errno
import socket
import sys
import threading

import serial
import serial.rfc2217


class PtySerial(serial.Serial):
    """A pseudo-terminal has no modem lines: note DTR instead of setting it."""

    def _update_dtr_state(self):
        print("dtr %d" % int(self._dtr_state), flush=True)

    def _update_rts_state(self):
        pass

    # Modem status lines read as inactive.
    cts = property(lambda self: False)
    dsr = property(lambda self: False)
    ri = property(lambda self: False)
    cd = property(lambda self: False)


class Link:
    def __init__(self, port, sock):
        self.serial = port
        self.sock = sock
        self.manager = serial.rfc2217.PortManager(port, self)
        self.alive = True

    def write(self, data):
        self.sock.sendall(data)

    def serial_to_net(self):
        while self.alive:
            try:
                data = self.serial.read(self.serial.in_waiting or 1)
            except (OSError, serial.SerialException):
                break
            if data:
                self.write(b"".join(self.manager.escape(data)))

    def net_to_serial(self):
        while True:
            data = self.sock.recv(1024)
            if not data:
                break
            self.serial.write(b"".join(self.manager.filter(data)))
        self.alive = False


def main():
    port = PtySerial(sys.argv[1], baudrate=115200, timeout=0.05)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print("port %d" % srv.getsockname()[1], flush=True)
    srv.settimeout(30)
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    link = Link(port, conn)
    reader = threading.Thread(target=link.serial_to_net, daemon=True)
    reader.start()
    link.net_to_serial()
    conn.close()
    port.close()


if __name__ == "__main__":
    main()
