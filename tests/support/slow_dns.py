#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A DNS server for the tests that answers late, over UDP on loopback.

    slow_dns.py [--delay SECONDS] NAME=TYPE:ADDRESS ...

TYPE is A or AAAA; a name may be given several records, kept in order. A
name not given is answered NXDOMAIN, a known name without the asked type
with no records. Every answer waits DELAY seconds (each in its own thread,
so two questions take DELAY, not twice). Prints "port N" once it is
listening on 127.0.0.1 port N (a free one), then serves until killed.
"""

import argparse
import sys
import time

from dnslib import AAAA, QTYPE, RCODE, RR, A, DNSLabel
from dnslib.server import BaseResolver, DNSServer


class SlowResolver(BaseResolver):
    def __init__(self, delay, records):
        self.delay = delay
        self.records = records  # DNSLabel -> [(qtype, rdata)]

    def resolve(self, request, handler):
        time.sleep(self.delay)
        reply = request.reply()
        name = request.q.qname
        if name not in self.records:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply
        for qtype, rdata in self.records[name]:
            if qtype == request.q.qtype:
                reply.add_answer(RR(name, qtype, rdata=rdata, ttl=1))
        return reply


def parse_record(text):
    try:
        name, rest = text.split("=", 1)
        kind, address = rest.split(":", 1)
        kind = kind.upper()
        rdata = {"A": A, "AAAA": AAAA}[kind](address)
    except (ValueError, KeyError) as error:
        raise argparse.ArgumentTypeError(f"{text!r}: expected NAME=A:ADDRESS or NAME=AAAA:ADDRESS ({error})")
    return DNSLabel(name), getattr(QTYPE, kind), rdata


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay", type=float, default=2.0)
    parser.add_argument("records", nargs="*", type=parse_record)
    args = parser.parse_args()
    records = {}
    for name, qtype, rdata in args.records:
        records.setdefault(name, []).append((qtype, rdata))
    server = DNSServer(SlowResolver(args.delay, records), address="127.0.0.1", port=0,
                       logger=QuietLogger())
    print(f"port {server.server.server_address[1]}", flush=True)
    server.server.serve_forever()


class QuietLogger:
    def __getattr__(self, name):
        return lambda *args: None


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
