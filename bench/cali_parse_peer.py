"""Straightforward Python parser of a calibration file (csv module and dicts), the peer of
bench_cali_parse. Prints the best parse time in milliseconds.

usage: cali_parse_peer.py FILE BOARDS ICS CHANNELS [REPEATS]
"""

import csv
import sys
import time


def parse(path, num_board, num_ic, num_ch):
    table = {}
    with open(path) as f:
        for line in f:
            row = next(csv.reader([line.replace(" ", "")]), [])
            if not row:
                continue
            key = row[0]
            if key in ("VER", "REALVER", "SN", "FCENTER"):
                table.setdefault(key, row[1])
            elif key == "DR":
                dr = table.setdefault("DR", {})
                dr["RX"] = [float(row[1]), float(row[2])]
                dr["TX"] = [float(row[3]), float(row[4])]
            elif key in ("OFFSET_TX", "OFFSET_RX"):
                mode = key.split("_")[1]
                i = 1
                for b in range(1, num_board + 1):
                    m = table.setdefault("BOARD_%d" % b, {}).setdefault(mode, {})
                    for j in range(1, num_ic + 1):
                        chip = m.setdefault("OFFSET_CHIP_%d" % j, {})
                        for k in range(1, num_ch + 1):
                            chip["CHANNEL_%d" % k] = int(row[i])
                            i += 1
            elif key in ("COMDR", "ELEDR"):
                m = table.setdefault("BOARD_" + row[3], {}).setdefault(row[1], {})
                m[key] = [float(v) for v in row[5:] if v != ""]
            elif key == "TEMPADC":
                b = table["BOARD_" + row[2]]
                b["TX"]["TEMPADC"] = row[4]
                b["RX"]["TEMPADC"] = row[4]
            elif key == "TC":
                b = table["BOARD_" + row[2]]
                b["TX"]["TC"] = [row[4], row[5]]
                b["RX"]["TC"] = [row[6], row[7]]
            elif key == "COMSTEPDR":
                m = table["BOARD_" + row[3]][row[1]]
                m.setdefault("COMSTEPDR", {})["COM_" + row[6]] = [row[8], row[10]]
            elif key == "DATA":
                m = table["BOARD_" + row[3]][row[1]]
                step = m.setdefault("DATA_CHIP_" + row[5], {}).setdefault("COM_" + row[14], {})
                entry = "%s_%d_%d" % (row[7], int(float(row[10]) * 10.0), int(row[12]))
                step[entry] = [int(row[16]), int(row[17]), float(row[19]), float(row[20])]
    return table


def main():
    path, boards, ics, chans = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    repeats = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    best = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        parse(path, boards, ics, chans)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    print("%.3f" % (best * 1000.0))


if __name__ == "__main__":
    main()
