#!/usr/bin/python3
"""Reference aggregates over a history database, computed from the raw rows.

Usage: history_reference.py DB GIVEN_PATH FROM_S TO_S BUCKETS MAX_HOLD_S NOW_S
Prints one JSON object: {"database": [...], "timeWeighted": [...]}.
Both spellings of the path (as given, and with the provider upper-cased)
are read and merged; the given spelling comes first within a second.
"""
import json
import math
import sqlite3
import struct
import sys


def canonical(path):
    if len(path) >= 2 and path.startswith("[") and "]" in path:
        close = path.index("]")
        return "[" + path[1:close].upper() + path[close:]
    return path


def decode(text, exact_float):
    """The stored value. The database modes read a float's decimal text as a
    double (as SQL does); the time-weighted modes use the float itself."""
    prefix, _, rest = text.partition(":")
    if prefix == "b":
        return rest == "1"
    if prefix in ("i32", "i64"):
        return int(rest)
    if prefix == "f":
        value = float(rest)
        return struct.unpack("f", struct.pack("f", value))[0] if exact_float and math.isfinite(value) else value
    if prefix == "d":
        return float(rest)
    if prefix == "s":
        return rest
    raise ValueError(text)


def number(value):
    if isinstance(value, bool):
        return 1.0 if value else 0.0
    if isinstance(value, (int, float)):
        v = float(value)
        return v if math.isfinite(v) else None
    return None


def rows_of(db, paths, exact_float):
    out = []
    for rank, path in enumerate(paths):
        for rid, ts, value, quality in db.execute(
                "SELECT id, timestamp, value, quality FROM tag_history WHERE tag_path = ? ORDER BY timestamp, id",
                (path,)):
            out.append({"rank": rank, "id": rid, "t": ts, "num": number(decode(value, exact_float)), "good": quality == 0})
    return out


def layout(from_s, to_s, buckets):
    span = max(to_s - from_s, 1)
    b = max(buckets, 1)
    width = max((span + b - 1) // b, 1)
    return width


def database_buckets(rows, from_s, to_s, buckets):
    """Each spelling reports a bucket only when it holds a numeric value;
    the buckets of both spellings are then combined."""
    width = layout(from_s, to_s, buckets)
    groups = {}
    for r in rows:
        if from_s <= r["t"] <= to_s:
            groups.setdefault((r["t"] - from_s) // width, []).append(r)
    out = []
    for k in sorted(groups):
        reported = [r for r in groups[k]
                    if any(o["num"] is not None for o in groups[k] if o["rank"] == r["rank"])]
        if not reported:
            continue
        good = [r for r in reported if r["good"] and r["num"] is not None]
        b = {"timestamp": from_s + k * width, "count": len(good),
             "goodCount": sum(1 for r in reported if r["good"]),
             "badCount": sum(1 for r in reported if not r["good"])}
        if good:
            b["min"] = min(r["num"] for r in good)
            b["max"] = max(r["num"] for r in good)
            b["avg"] = sum(r["num"] for r in good) / len(good)
            b["first"] = min(good, key=lambda r: (r["t"], r["rank"], r["id"]))["num"]
            b["last"] = max(good, key=lambda r: (r["t"], -r["rank"], r["id"]))["num"]
        out.append(b)
    return out


def time_weighted(rows, from_s, to_s, buckets, hold, now_s):
    if from_s >= min(to_s, now_s):
        return []
    span = max(to_s - from_s, 1)
    b = max(buckets, 1)
    width = max((b + span - 1) // b, 1)
    count = (span + width - 1) // width
    end_all = min(to_s, now_s)
    slots = [dict(sum=0.0, cov=0.0, good=0, bad=0, goodnum=0, num=0) for _ in range(count)]
    before = [r for r in rows if r["t"] < from_s]
    preceding = None
    if before:
        newest = max(r["t"] for r in before)
        at = [r for r in before if r["t"] == newest]
        preceding = max(at, key=lambda r: (r["rank"], r["id"]))
    inside = sorted((r for r in rows if from_s <= r["t"]), key=lambda r: (r["t"], r["rank"], r["id"]))
    held = None  # (second, value) of a credited sample

    def credit(until):
        if held is None:
            return
        second, value = held
        end = min(until, end_all)
        if hold > 0:
            end = min(end, second + hold)
        start = max(from_s, second)
        for k in range(count):
            s = from_s + k * width
            overlap = min(end, s + width) - max(start, s)
            if overlap > 0:
                slots[k]["sum"] += overlap * value
                slots[k]["cov"] += overlap

    for r in ([preceding] if preceding else []) + inside:
        if r["t"] >= to_s:
            continue
        credit(r["t"])
        held = (r["t"], r["num"]) if (r["good"] and r["num"] is not None) else None
        if r["t"] < from_s:
            continue
        slot = slots[(r["t"] - from_s) // width]
        slot["good" if r["good"] else "bad"] += 1
        if r["num"] is not None:
            slot["num"] += 1
            if r["good"]:
                slot["goodnum"] += 1
    credit(end_all)
    out = []
    for k, slot in enumerate(slots):
        s = from_s + k * width
        b = {"timestamp": s, "count": slot["goodnum"], "goodCount": slot["good"], "badCount": slot["bad"]}
        if slot["cov"] > 0:
            b["timeWeightedAvg"] = slot["sum"] / slot["cov"]
            b["integral"] = slot["sum"] / 3600.0
            b["coveredSeconds"] = slot["cov"]
            elapsed = min(s + width, end_all) - s
            if elapsed > 0:
                b["coveredFraction"] = min(slot["cov"] / elapsed, 1.0)
        elif slot["num"] == 0:
            continue
        out.append(b)
    return out


def main():
    db_path, given, from_s, to_s, buckets, hold, now_s = sys.argv[1:8]
    from_s, to_s, buckets, hold, now_s = int(from_s), int(to_s), int(buckets), int(hold), int(now_s)
    db = sqlite3.connect(db_path)
    paths = [given] + ([canonical(given)] if canonical(given) != given else [])
    print(json.dumps({"database": database_buckets(rows_of(db, paths, False), from_s, to_s, buckets),
                      "timeWeighted": time_weighted(rows_of(db, paths, True), from_s, to_s, buckets, hold, now_s)}))


main()
