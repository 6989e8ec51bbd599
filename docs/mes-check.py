#!/usr/bin/env python3
"""A worked example of a plant's MES check for vesk-cli --ask and --tell.

    vesk-cli station --ask "python3 mes-check.py ask" --tell "python3 mes-check.py tell" ...

The station runs it without a shell; what it knows of the board is in its
environment (VESK_SERIAL, VESK_JOB, VESK_STATION, ...; docs/integration.md).
It asks the MES's HTTP interface at $MES_URL:

  ask:  GET  $MES_URL/units/<serial>/may-program?station=...&job=...&part=...
        answered {"ok": true} or {"ok": false, "reason": "..."}
  tell: POST $MES_URL/units/<serial>/results  with the board's result as JSON

Exit status 0 lets the board be programmed (ask) or says the MES has the
result (tell); anything else refuses the board, and the first line printed
is what the operator reads. Adapt the two requests to your MES.
"""
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

TIMEOUT = 5  # seconds; vesk-cli's own --mes-timeout ends a check that hangs


def env(name):
    return os.environ.get(name, "")


def unit_url(base, serial, what):
    return base.rstrip("/") + "/units/" + urllib.parse.quote(serial, safe="") + "/" + what


def ask(base):
    query = urllib.parse.urlencode({"station": env("VESK_STATION"), "port": env("VESK_PORT"), "job": env("VESK_JOB"),
                                    "revision": env("VESK_JOB_REVISION"), "part": env("VESK_PART")})
    with urllib.request.urlopen(unit_url(base, env("VESK_SERIAL"), "may-program") + "?" + query,
                                timeout=TIMEOUT) as reply:
        answer = json.load(reply)
    if answer.get("ok"):
        return 0
    print(answer.get("reason") or "the MES does not let this unit be programmed here")
    return 1


def tell(base):
    result = {name.lower(): env("VESK_" + name) for name in
              ("STATION", "PORT", "JOB", "JOB_REVISION", "PART", "RESULT", "FAILED_STEP", "MAC", "RECORD",
               "STARTED", "DURATION_MS", "IMAGE_SHA256", "UNIT_REPORT")}
    request = urllib.request.Request(unit_url(base, env("VESK_SERIAL"), "results"),
                                     data=json.dumps(result).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=TIMEOUT):
        return 0


def main():
    base = env("MES_URL")
    if len(sys.argv) != 2 or sys.argv[1] not in ("ask", "tell") or not base:
        print("usage: MES_URL=http://mes.plant/api mes-check.py ask|tell")
        return 2
    if not env("VESK_SERIAL"):
        print("the board has no serial number: scan its code (vesk-cli station --next key)")
        return 1
    try:
        return ask(base) if sys.argv[1] == "ask" else tell(base)
    except (urllib.error.URLError, OSError, ValueError) as e:
        print("the MES did not answer: %s" % (getattr(e, "reason", None) or e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
