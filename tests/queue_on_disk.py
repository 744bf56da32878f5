"""What a local-lambda data folder's asynchronous queue holds, read from its files: the
events its log has accepted and not yet marked done, and the state and payload files of
events kept one by one. The log's layout is the one src/local/async/event_log.hpp gives."""
import os
import struct

HEAD = 5    # kind, body length
CHECK = 8


def logged_ids(data):
    """Ids of the events the queue's log holds and has not marked done."""
    log = os.path.join(data, "queue", "log")
    names = sorted(n for n in os.listdir(log) if n.endswith(".log")) if os.path.isdir(log) else []
    live = set()
    for name in names:
        with open(os.path.join(log, name), "rb") as f:
            data_bytes = f.read()
        pos = 0
        while len(data_bytes) - pos >= HEAD:
            kind = data_bytes[pos:pos + 1]
            (length,) = struct.unpack_from("<I", data_bytes, pos + 1)
            if len(data_bytes) - pos - HEAD < length + CHECK:
                break  # cut short by a crash
            event_id = data_bytes[pos + HEAD:pos + HEAD + 36].decode()
            if kind == b"A":
                live.add(event_id)
            elif kind == b"D":
                live.discard(event_id)
            pos += HEAD + length + CHECK
    return live


def state_files(data):
    """Names of the queue's state and payload files (each in the folder of its id's first
    hex digit)."""
    queue = os.path.join(data, "queue")
    found = []
    for folder, _, names in os.walk(queue):
        if os.path.basename(folder) != "log":
            found += [n for n in names if n.endswith((".state", ".payload", ".tmp"))]
    return found


def queued_ids(data):
    """Every event the queue holds: in its log or in files of its own."""
    return logged_ids(data) | {n.split(".")[0] for n in state_files(data)}
