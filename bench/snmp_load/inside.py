"""Runs inside the sandbox for bench/snmp_load: GET latencies measured on
the wire, and managers walking the tree with the real client.

    python3 inside.py gets PEER COMMUNITY COUNT PAUSE OID...
        COUNT rounds; each round sends one SNMPv2c GET per OID and waits for
        its answer (no retry, 10 s at most), then pauses PAUSE seconds.
        Prints {"oid": [milliseconds or null for no answer], ...} as JSON.
    python3 inside.py managers COUNT SECONDS ROOT ARGV...
        COUNT threads, each running the client command ARGV ROOT (snmpwalk
        with its default timeout and retries) again and again for SECONDS.
        Prints every walk as JSON: start, end, exit status, whether the
        client gave up ("Timeout"), and the bindings it printed.

The wire client times the agent alone: no client program starts, no MIB is
read. It encodes only what a GET needs.
"""

import json
import socket
import subprocess
import sys
import threading
import time

ANSWER_TIMEOUT = 10.0
GET_REQUEST, RESPONSE = 0xA0, 0xA2


def tlv(tag, body):
    size = len(body)
    if size < 0x80:
        return bytes([tag, size]) + body
    octets = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(octets)]) + octets + body


def integer(value):
    return tlv(0x02, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def object_id(text):
    arcs = [int(a) for a in text.strip(".").split(".")]
    body = bytearray([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, bytes(body))


def get_request(community, request_id, oid):
    binding = tlv(0x30, object_id(oid) + b"\x05\x00")
    pdu = tlv(GET_REQUEST, integer(request_id) + integer(0) + integer(0) + tlv(0x30, binding))
    return tlv(0x30, integer(1) + tlv(0x04, community.encode()) + pdu)


def element(data, at):
    """(tag, body, offset after it) of the TLV at offset at."""
    tag, size = data[at], data[at + 1]
    at += 2
    if size & 0x80:
        count = size & 0x7F
        size = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, data[at:at + size], at + size


def answer(data):
    """(request id, error status, value tag) of a response."""
    _, message, _ = element(data, 0)
    _, _, at = element(message, 0)      # version
    _, _, at = element(message, at)     # community
    tag, pdu, _ = element(message, at)
    if tag != RESPONSE:
        return None
    _, request_id, at = element(pdu, 0)
    _, status, at = element(pdu, at)
    _, _, at = element(pdu, at)         # error index
    _, bindings, _ = element(pdu, at)
    _, binding, _ = element(bindings, 0)
    _, _, at = element(binding, 0)      # name
    value_tag, _, _ = element(binding, at)
    return int.from_bytes(request_id, "big", signed=True), int.from_bytes(status, "big"), value_tag


def timed_get(sock, peer, community, request_id, oid):
    """Milliseconds until the agent answered the GET with a value, or None."""
    start = time.perf_counter()
    sock.sendto(get_request(community, request_id, oid), peer)
    deadline = start + ANSWER_TIMEOUT
    while True:
        sock.settimeout(max(0.0, deadline - time.perf_counter()))
        try:
            data = sock.recv(65535)
        except socket.timeout:
            return None
        parsed = answer(data)
        if parsed is not None and parsed[0] == request_id:
            # 0x80-0x82: noSuchObject, noSuchInstance, endOfMibView.
            ok = parsed[1] == 0 and parsed[2] not in (0x80, 0x81, 0x82)
            return (time.perf_counter() - start) * 1000 if ok else None


def gets(peer, community, count, pause, oids):
    host, port = peer.rsplit(":", 1)
    address = (host.split(":")[-1], int(port))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    results = {oid: [] for oid in oids}
    request_id = 0
    for _ in range(count):
        for oid in oids:
            request_id += 1
            results[oid].append(timed_get(sock, address, community, request_id, oid))
        if pause:
            time.sleep(pause)
    print(json.dumps(results))


def managers(count, seconds, root, argv):
    walks = []
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def manager():
        while time.monotonic() < deadline:
            start = time.monotonic()
            done = subprocess.run(argv + [root], capture_output=True, text=True, check=False)
            with lock:
                walks.append({"start": start, "end": time.monotonic(), "status": done.returncode,
                              "timeout": "Timeout" in done.stderr,
                              "bindings": done.stdout.count(" = ")})

    threads = [threading.Thread(target=manager) for _ in range(count)]
    begun = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps({"begun": begun, "deadline": deadline, "walks": walks}))


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "gets":
        gets(args[0], args[1], int(args[2]), float(args[3]), args[4:])
    else:
        managers(int(args[0]), float(args[1]), args[2], args[3:])


if __name__ == "__main__":
    main()
