#!/usr/bin/python3
"""python3-serial's RFC 2217 client against the simulated target's server:
reset the board through DTR, read its banner, select a bank.

usage: client_check.py PORT
Exits 0 when the board answered as a loader does.
"""
import sys
import time

import serial


def read_until(port, marker, seconds=3.0):
    end = time.time() + seconds
    data = b""
    while marker not in data and time.time() < end:
        data += port.read(port.in_waiting or 1)
    return data


def main():
    url = "rfc2217://127.0.0.1:%s" % sys.argv[1]
    port = serial.serial_for_url(url, baudrate=115200, timeout=0.1)
    port.dtr = True
    time.sleep(0.1)
    port.dtr = False
    time.sleep(0.1)
    port.write(b"\r")
    banner = read_until(port, b">")
    if not banner.startswith(b"\r\n\r\nDS"):
        print("no banner: %r" % banner)
        return 1
    port.reset_input_buffer()
    port.write(b"B40\r")
    reply = read_until(port, b">")
    if reply != b"B40\r\n40>":
        print("select reply: %r" % reply)
        return 1
    port.write(b"Z41\r")
    if b"?" not in read_until(port, b"?"):
        return 1
    port.write(b"\xff")  # a 0xFF data byte crosses escaped and cancels the erase
    if b"Cancelled" not in read_until(port, b">"):
        print("0xFF did not arrive as data")
        return 1
    port.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
