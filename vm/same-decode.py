#!/usr/bin/env python3
"""Compares zqn-decode's live output with its reading of candump's recording.

usage: same-decode.py LIVE.json RECORDED.json

Both are zqn-decode --json outputs of the same traffic: LIVE from the
interface (-i), RECORDED from the candump -L log of it. Every object (each
frame with its values, pairing and receive stamp, each request left
unanswered) must be in both; a live decoder may report a timeout at another
point of the stream, so the objects are compared as sets. Prints what it
compared and the first differences; exit status 0 only when they are equal.
"""
import json
import sys


def objects(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    live, recorded = objects(sys.argv[1]), objects(sys.argv[2])
    as_text = lambda objs: sorted(json.dumps(o, sort_keys=True) for o in objs)
    live_t, rec_t = as_text(live), as_text(recorded)
    frames = sum(1 for o in live if o.get("type") == "frame")
    print(f"same-decode: live {len(live)} objects ({frames} frames), "
          f"recorded {len(recorded)} objects")
    if live_t == rec_t:
        print("same-decode: equal in every field, receive stamps included")
        return 0
    only_live = sorted(set(live_t) - set(rec_t))
    only_rec = sorted(set(rec_t) - set(live_t))
    for line in only_live[:5]:
        print("same-decode: only live:     " + line)
    for line in only_rec[:5]:
        print("same-decode: only recorded: " + line)
    print(f"same-decode: DIFFER ({len(only_live)} only live, {len(only_rec)} only recorded)")
    return 1


if __name__ == "__main__":
    sys.exit(main())
